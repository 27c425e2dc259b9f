#include "DevicePlatform.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/serial/IOSerialKeys.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#if ! defined (__APPLE__)
 #include <sys/sysmacros.h>    // major() and minor(), for the tests' build against the stand-in
#endif

#include <cstdio>
#include <functional>
#include <optional>

namespace
{
    // The default main port, given as its value: the constant's name changed between SDKs.
    constexpr mach_port_t defaultMainPort = 0;

    // The service itself first, then its parents upwards: the nearest entry with the key wins.
    constexpr IOOptionBits searchServiceThenParents = kIORegistryIterateRecursively | kIORegistryIterateParents;

    // Room for a 255-byte path and its terminating zero; a longer path counts as unusable.
    constexpr CFIndex pathBufferSize = 256;

    /** Nothing when no entry carries the key; -1 when the nearest one holds no number. */
    std::optional<int> findUsbId (io_service_t service, CFStringRef key)
    {
        const auto property = IORegistryEntrySearchCFProperty (service, kIOServicePlane, key,
                                                               kCFAllocatorDefault, searchServiceThenParents);

        if (property == nullptr)
            return std::nullopt;

        int value = -1;

        if (CFGetTypeID (property) == CFNumberGetTypeID())
            CFNumberGetValue (static_cast<CFNumberRef> (property), kCFNumberIntType, &value);

        CFRelease (property);
        return value;
    }

    /** The entry's own number property; nothing when it has none or it is no number. */
    std::optional<int> readOwnNumber (io_registry_entry_t entry, CFStringRef key)
    {
        const auto property = IORegistryEntryCreateCFProperty (entry, key, kCFAllocatorDefault, 0);

        if (property == nullptr)
            return std::nullopt;

        std::optional<int> result;
        int value = -1;

        if (CFGetTypeID (property) == CFNumberGetTypeID()
             && CFNumberGetValue (static_cast<CFNumberRef> (property), kCFNumberIntType, &value))
            result = value;

        CFRelease (property);
        return result;
    }

    bool hasUsbIds (io_service_t service, int vendorId, int productId)
    {
        // Looked up one by one, so the two ids may come from different ancestors.
        return findUsbId (service, CFSTR ("idVendor")) == vendorId
            && findUsbId (service, CFSTR ("idProduct")) == productId;
    }

    /** The text of a property that the registry handed over, which is released here; empty when
        it is missing, not a string, or does not fit.
    */
    std::string takeString (CFTypeRef property)
    {
        if (property == nullptr)
            return {};

        std::string text;

        if (CFGetTypeID (property) == CFStringGetTypeID())
        {
            char buffer[pathBufferSize] = {};

            if (CFStringGetCString (static_cast<CFStringRef> (property), buffer, pathBufferSize, kCFStringEncodingUTF8))
                text = buffer;
        }

        CFRelease (property);
        return text;
    }

    /** The service's own call-out device path, or an empty string when it has none that fits. */
    std::string calloutDevicePath (io_service_t service)
    {
        return takeString (IORegistryEntryCreateCFProperty (service, CFSTR (kIOCalloutDeviceKey), kCFAllocatorDefault, 0));
    }

    /** The USB location id of the nearest USB device at or above the entry, in hex: the same
        for every device plugged into the same port. Empty when none carries a number.
    */
    std::string findUsbLocation (io_registry_entry_t entry)
    {
        const auto location = findUsbId (entry, CFSTR ("locationID"));

        if (! location.has_value() || *location == -1)
            return {};

        char text[16] = {};
        std::snprintf (text, sizeof (text), "%08x", static_cast<unsigned int> (*location));
        return text;
    }

    /** The nearest string property of that name at or above the entry; empty when none. */
    std::string findUsbString (io_registry_entry_t entry, CFStringRef key)
    {
        return takeString (IORegistryEntrySearchCFProperty (entry, kIOServicePlane, key,
                                                            kCFAllocatorDefault, searchServiceThenParents));
    }

    struct SerialPortFacts
    {
        std::string devicePath, usbPort, serialNumber;
    };

    /** The first serial port whose USB device has both ids, that has a call-out path and
        that `accept` takes; its USB port is looked up only when asked for.
    */
    SerialPortFacts findFirstSerialPort (int vendorId, int productId, bool withUsbPort,
                                         const std::function<bool (const SerialPortFacts&)>& accept)
    {
        const auto matching = IOServiceMatching (kIOSerialBSDServiceValue);

        if (matching == nullptr)
            return {};

        // The call takes the dictionary over, whatever its result.
        io_iterator_t services = IO_OBJECT_NULL;

        if (IOServiceGetMatchingServices (defaultMainPort, matching, &services) != KERN_SUCCESS)
            return {};

        SerialPortFacts result;

        while (const auto service = IOIteratorNext (services))
        {
            // The first match wins, but every service is still taken so that each is released.
            if (result.devicePath.empty() && hasUsbIds (service, vendorId, productId))
            {
                SerialPortFacts facts;
                facts.devicePath = calloutDevicePath (service);

                if (withUsbPort && ! facts.devicePath.empty())
                {
                    facts.usbPort = findUsbLocation (service);
                    facts.serialNumber = findUsbString (service, CFSTR ("USB Serial Number"));
                }

                if (! facts.devicePath.empty() && accept (facts))
                    result = facts;
            }

            IOObjectRelease (service);
        }

        IOObjectRelease (services);
        return result;
    }

    /** The medium that the system lists with the given device numbers, searched from there
        for its USB location; empty when there is none.
    */
    std::string findMediaUsbLocation (int deviceMajor, int deviceMinor)
    {
        const auto matching = IOServiceMatching ("IOMedia");

        if (matching == nullptr)
            return {};

        io_iterator_t media = IO_OBJECT_NULL;

        if (IOServiceGetMatchingServices (defaultMainPort, matching, &media) != KERN_SUCCESS)
            return {};

        std::string result;
        auto found = false;

        while (const auto medium = IOIteratorNext (media))
        {
            if (! found && readOwnNumber (medium, CFSTR ("BSD Major")) == deviceMajor
                        && readOwnNumber (medium, CFSTR ("BSD Minor")) == deviceMinor)
            {
                found = true;
                result = findUsbLocation (medium);
            }

            IOObjectRelease (medium);
        }

        IOObjectRelease (media);
        return result;
    }

    std::string childPath (const std::string& directory, const std::string& name)
    {
        return ! directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
    }
}

//==============================================================================
std::string DevicePlatform::findSerialPort (int vendorId, int productId, const DeviceLocations& locations)
{
    return findSerialPortOnUsbPort (vendorId, productId, {}, locations);
}

std::vector<DevicePlatform::UsbSerialPort> DevicePlatform::listSerialPorts (int vendorId, int productId,
                                                                            const DeviceLocations&)
{
    std::vector<UsbSerialPort> ports;

    findFirstSerialPort (vendorId, productId, true, [&ports] (const SerialPortFacts& port)
    {
        ports.push_back ({ port.devicePath, port.usbPort, port.serialNumber });
        return false;
    });

    sortByUsbPort (ports);
    return ports;
}

// Every user may open the serial port of a USB device on macOS.
bool DevicePlatform::isSerialPortRefusedToThisUser (const std::string&)
{
    return false;
}

std::string DevicePlatform::findSerialPortUsbPort (int vendorId, int productId, const std::string& devicePath,
                                                   const DeviceLocations&)
{
    return findFirstSerialPort (vendorId, productId, true,
                                [&devicePath] (const SerialPortFacts& port) { return port.devicePath == devicePath; }).usbPort;
}

// A second device with the same ids sits on another port: its location id differs.
std::string DevicePlatform::findSerialPortOnUsbPort (int vendorId, int productId, const std::string& usbPort,
                                                     const DeviceLocations&)
{
    return findFirstSerialPort (vendorId, productId, ! usbPort.empty(),
                                [&usbPort] (const SerialPortFacts& port) { return usbPort.empty() || port.usbPort == usbPort; }).devicePath;
}

std::string DevicePlatform::findVolumeUsbPort (const std::string& mountPoint, const DeviceLocations& locations)
{
    if (mountIdentity (mountPoint, locations).empty())
        return {};

    struct stat volume;

    if (stat (mountPoint.c_str(), &volume) != 0)
        return {};

    return findMediaUsbLocation ((int) major (volume.st_dev), (int) minor (volume.st_dev));
}

// macOS mounts every new volume itself: no drive is ever named for a person to mount.
std::string DevicePlatform::findBlockDeviceUsbPort (const std::string&, const DeviceLocations&)
{
    return {};
}

// macOS unmounts a volume whose device has gone: the volume's going shows there.
DevicePlatform::BlockDevice DevicePlatform::findMountedBlockDevice (const std::string&, const DeviceLocations&)
{
    return {};
}

bool DevicePlatform::isBlockDevicePresent (const BlockDevice&, const DeviceLocations&)
{
    return true;
}

// A mounted volume's directory lies on another device than the directory that holds it.
std::string DevicePlatform::mountIdentity (const std::string& mountPoint, const DeviceLocations&)
{
    const auto slash = mountPoint.find_last_of ('/');

    if (slash == std::string::npos)
        return {};

    const auto holderPath = slash == 0 ? std::string ("/") : mountPoint.substr (0, slash);
    struct stat volume, holder;

    if (stat (mountPoint.c_str(), &volume) != 0 || stat (holderPath.c_str(), &holder) != 0 || volume.st_dev == holder.st_dev)
        return {};

    return std::to_string ((unsigned long long) volume.st_dev);
}

std::vector<std::string> DevicePlatform::listBootDriveCandidates (const DeviceLocations& locations)
{
    std::vector<std::string> candidates;
    auto* directory = opendir (locations.volumesDirectory.c_str());

    if (directory == nullptr)
        return candidates;

    // An error while reading ends the listing as its end does.
    while (const auto* entry = readdir (directory))
    {
        const std::string name (entry->d_name);

        if (hasBootVolumePrefix (name))
            candidates.push_back (childPath (locations.volumesDirectory, name));
    }

    closedir (directory);
    return candidates;
}
