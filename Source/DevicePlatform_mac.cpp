#include "DevicePlatform.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/serial/IOSerialKeys.h>

#include <dirent.h>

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

    bool hasUsbIds (io_service_t service, int vendorId, int productId)
    {
        // Looked up one by one, so the two ids may come from different ancestors.
        return findUsbId (service, CFSTR ("idVendor")) == vendorId
            && findUsbId (service, CFSTR ("idProduct")) == productId;
    }

    /** The service's own call-out device path, or an empty string when it has none that fits. */
    std::string calloutDevicePath (io_service_t service)
    {
        const auto property = IORegistryEntryCreateCFProperty (service, CFSTR (kIOCalloutDeviceKey), kCFAllocatorDefault, 0);

        if (property == nullptr)
            return {};

        std::string path;

        if (CFGetTypeID (property) == CFStringGetTypeID())
        {
            char buffer[pathBufferSize] = {};

            if (CFStringGetCString (static_cast<CFStringRef> (property), buffer, pathBufferSize, kCFStringEncodingUTF8))
                path = buffer;
        }

        CFRelease (property);
        return path;
    }

    std::string childPath (const std::string& directory, const std::string& name)
    {
        return ! directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
    }
}

//==============================================================================
std::string DevicePlatform::findSerialPort (int vendorId, int productId, const DeviceLocations&)
{
    const auto matching = IOServiceMatching (kIOSerialBSDServiceValue);

    if (matching == nullptr)
        return {};

    // The call takes the dictionary over, whatever its result.
    io_iterator_t services = IO_OBJECT_NULL;

    if (IOServiceGetMatchingServices (defaultMainPort, matching, &services) != KERN_SUCCESS)
        return {};

    std::string result;

    while (const auto service = IOIteratorNext (services))
    {
        // The first match wins, but every service is still taken so that each is released.
        if (result.empty() && hasUsbIds (service, vendorId, productId))
            result = calloutDevicePath (service);

        IOObjectRelease (service);
    }

    IOObjectRelease (services);
    return result;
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
