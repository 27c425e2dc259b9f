#include "DevicePlatform.h"
#include "device/MountTable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{
    // sysfs attributes are at most a page long.
    constexpr size_t maximumAttributeSize = 4096;

    std::optional<std::string> readAttribute (const std::string& path)
    {
        const auto descriptor = open (path.c_str(), O_RDONLY | O_CLOEXEC);

        if (descriptor < 0)
            return std::nullopt;

        std::string text;
        char buffer[maximumAttributeSize];

        while (text.size() < maximumAttributeSize)
        {
            const auto wanted = maximumAttributeSize - text.size();
            const auto bytesRead = read (descriptor, buffer, wanted);

            if (bytesRead < 0 && errno == EINTR)
                continue;

            if (bytesRead <= 0)
                break;

            text.append (buffer, static_cast<size_t> (bytesRead));

            // sysfs hands an attribute over whole in one read, and a plain file gives less than
            // asked only at its end: a read that comes back short needs no second one to say so.
            if (static_cast<size_t> (bytesRead) < wanted)
                break;
        }

        close (descriptor);
        return text;
    }

    /** The kernel writes a USB id as four hex digits and a line feed; anything else gives -1,
        which matches no id.
    */
    int parseUsbId (const std::string& text)
    {
        auto digits = text;

        if (! digits.empty() && digits.back() == '\n')
            digits.pop_back();

        if (digits.size() != 4)
            return -1;

        int value = 0;

        for (const auto c : digits)
        {
            int digit = 0;

            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return -1;

            value = value * 16 + digit;
        }

        return value;
    }

    std::string resolvedByLinks (const std::string& path)
    {
        auto* resolved = realpath (path.c_str(), nullptr);

        if (resolved == nullptr)
            return {};

        std::string result (resolved);
        std::free (resolved);
        return result;
    }

    /** The path without links, as realpath() gives it. realpath() reads every component as a
        link (nine calls for a tty's device); the kernel names what one open reached instead, in
        three calls, which is cheaper from three components on ("/sys" takes realpath() one).
        Where /proc is not there, realpath() does it.
    */
    std::string canonicalPath (const std::string& path)
    {
        if (std::count (path.begin(), path.end(), '/') < 3)
            return resolvedByLinks (path);

        const auto descriptor = open (path.c_str(), O_PATH | O_CLOEXEC);

        if (descriptor < 0)
            return {};

        char name[PATH_MAX];
        const auto length = readlink (("/proc/self/fd/" + std::to_string (descriptor)).c_str(), name, sizeof (name));
        close (descriptor);

        if (length <= 0 || (size_t) length >= sizeof (name) || name[0] != '/')
            return resolvedByLinks (path);

        // What was removed meanwhile (a device unplugged) is gone, as realpath() would find it.
        static constexpr std::string_view removed = " (deleted)";
        const std::string_view resolved (name, (size_t) length);

        if (resolved.size() > removed.size() && resolved.substr (resolved.size() - removed.size()) == removed)
            return {};

        return std::string (resolved);
    }

    std::string parentDirectory (const std::string& path)
    {
        const auto slash = path.find_last_of ('/');
        return slash == 0 || slash == std::string::npos ? std::string ("/") : path.substr (0, slash);
    }

    bool isStrictlyInside (const std::string& path, const std::string& directory)
    {
        const auto prefix = directory.back() == '/' ? directory : directory + "/";
        return path.size() > prefix.size() && path.compare (0, prefix.size(), prefix) == 0;
    }

    /** The entries' names, shorter ones first and then in alphabetical order (ttyACM2 before
        ttyACM10): the order in which a directory lists them depends on its file system, and "the
        first port found" must be the same on every computer.
    */
    std::vector<std::string> listDirectory (const std::string& path)
    {
        std::vector<std::string> names;
        auto* directory = opendir (path.c_str());

        if (directory == nullptr)
            return names;

        while (const auto* entry = readdir (directory))
        {
            const std::string name (entry->d_name);

            if (name != "." && name != "..")
                names.push_back (name);
        }

        closedir (directory);

        std::sort (names.begin(), names.end(), [] (const std::string& a, const std::string& b)
                   {
                       return a.size() != b.size() ? a.size() < b.size() : a < b;
                   });

        return names;
    }

    struct UsbDevice
    {
        std::string directory;
        int vendorId = -1, productId = -1;
    };

    /** A tty's device is a USB interface or a port below one, a disk's a SCSI device below
        one; the ids sit on the USB device above it. Only the real tree is walked, and never
        above the sysfs root.
    */
    std::optional<UsbDevice> findUsbDeviceAbove (const std::string& deviceDirectory, const std::string& sysfsRoot)
    {
        for (auto directory = deviceDirectory; isStrictlyInside (directory, sysfsRoot); directory = parentDirectory (directory))
        {
            const auto vendor = readAttribute (directory + "/idVendor");

            if (! vendor.has_value())
                continue;

            if (const auto product = readAttribute (directory + "/idProduct"))
                return UsbDevice { directory, parseUsbId (*vendor), parseUsbId (*product) };
        }

        return std::nullopt;
    }

    /** The node's name under /dev: the DEVNAME of the tty's uevent, which can place it in a
        subdirectory, or else the tty's own name.
    */
    std::string deviceNodeName (const std::string& ttyEntry, const std::string& ttyName)
    {
        static constexpr std::string_view key = "DEVNAME=";

        if (const auto uevent = readAttribute (ttyEntry + "/uevent"))
        {
            size_t lineStart = 0;

            while (lineStart < uevent->size())
            {
                const auto lineEnd = std::min (uevent->find ('\n', lineStart), uevent->size());
                const auto line = std::string_view (*uevent).substr (lineStart, lineEnd - lineStart);

                if (line.size() > key.size() && line.substr (0, key.size()) == key)
                    return std::string (line.substr (key.size()));

                lineStart = lineEnd + 1;
            }
        }

        return ttyName;
    }

    std::string lastPathComponent (const std::string& path)
    {
        const auto slash = path.find_last_of ('/');
        return slash == std::string::npos ? path : path.substr (slash + 1);
    }

    bool isUsbBusName (std::string_view name)
    {
        static constexpr std::string_view prefix = "usb";

        if (name.size() <= prefix.size() || name.substr (0, prefix.size()) != prefix)
            return false;

        const auto number = name.substr (prefix.size());
        return std::all_of (number.begin(), number.end(), [] (char c) { return c >= '0' && c <= '9'; });
    }

    /** True when the tty's class entry shows that it sits on no USB bus, so that no USB device
        can be above it. The kernel links a class entry into the device tree ("../../devices/
        platform/serial8250/tty/ttyS0"), and every USB device sits below its bus's root hub,
        "usb1"; one readlink tells it, where the device link and the walk up to the root would
        take several calls for each of the computer's many virtual and built-in ports. Anything
        that cannot be told so (no link, a link of another form) is walked as usual.
    */
    bool liesOnNoUsbBus (const std::string& classEntry)
    {
        static constexpr std::string_view intoDeviceTree = "../../devices/";
        char target[PATH_MAX];
        const auto length = readlink (classEntry.c_str(), target, sizeof (target));

        if (length <= 0 || (size_t) length >= sizeof (target))
            return false;

        auto rest = std::string_view (target, (size_t) length);

        if (rest.substr (0, intoDeviceTree.size()) != intoDeviceTree)
            return false;

        rest.remove_prefix (intoDeviceTree.size());

        while (! rest.empty())
        {
            const auto slash = std::min (rest.find ('/'), rest.size());
            const auto component = rest.substr (0, slash);

            if (isUsbBusName (component) || component == "..")
                return false;

            rest.remove_prefix (std::min (slash + 1, rest.size()));
        }

        return true;
    }

    struct SerialPort
    {
        std::string devicePath, usbPort, usbDeviceDirectory;
    };

    /** The first serial port, in the tty class's order, whose USB device has both ids and
        that `accept` takes.
    */
    std::optional<SerialPort> findUsbSerialPort (int vendorId, int productId, const DeviceLocations& locations,
                                                 const std::function<bool (const SerialPort&)>& accept)
    {
        const auto sysfsRoot = canonicalPath (locations.sysfsRoot);

        if (sysfsRoot.empty())
            return std::nullopt;

        const auto ttyClass = sysfsRoot + "/class/tty";

        for (const auto& ttyName : listDirectory (ttyClass))
        {
            const auto ttyEntry = ttyClass + "/" + ttyName;

            if (liesOnNoUsbBus (ttyEntry))
                continue;

            // Virtual terminals and pseudo-terminals have no device link.
            const auto deviceDirectory = canonicalPath (ttyEntry + "/device");

            if (deviceDirectory.empty())
                continue;

            const auto usbDevice = findUsbDeviceAbove (deviceDirectory, sysfsRoot);

            if (! usbDevice.has_value() || usbDevice->vendorId != vendorId || usbDevice->productId != productId)
                continue;

            const SerialPort port { "/dev/" + deviceNodeName (ttyEntry, ttyName), lastPathComponent (usbDevice->directory),
                                    usbDevice->directory };

            if (accept (port))
                return port;
        }

        return std::nullopt;
    }

    /** The USB device's serial number as the kernel gives it, without its line feed. */
    std::string readSerialNumber (const std::string& usbDeviceDirectory)
    {
        auto text = readAttribute (usbDeviceDirectory + "/serial").value_or (std::string());

        while (! text.empty() && (text.back() == '\n' || text.back() == '\0'))
            text.pop_back();

        return text;
    }

    /** The USB port of the device above a block device's or a tty's own entry in sysfs. */
    std::string findUsbPortAbove (const std::string& entry, const std::string& sysfsRoot)
    {
        const auto device = canonicalPath (entry);

        if (device.empty())
            return {};

        const auto usbDevice = findUsbDeviceAbove (device, sysfsRoot);
        return usbDevice.has_value() ? lastPathComponent (usbDevice->directory) : std::string();
    }

    /** True when the text is a device's numbers as the mount table gives them, "MAJOR:MINOR". */
    bool areDeviceNumbers (const std::string& text)
    {
        const auto colon = text.find (':');
        const auto isNumber = [] (std::string_view digits)
        {
            return ! digits.empty() && digits.size() <= 10
                && std::all_of (digits.begin(), digits.end(), [] (char c) { return c >= '0' && c <= '9'; });
        };

        return colon != std::string::npos && isNumber (std::string_view (text).substr (0, colon))
            && isNumber (std::string_view (text).substr (colon + 1));
    }

    /** The block device's own directory in sysfs, found by its numbers; empty for none. */
    std::string blockDeviceEntry (const std::string& numbers, const std::string& sysfsRoot)
    {
        if (! areDeviceNumbers (numbers) || sysfsRoot.empty())
            return {};

        const auto entry = canonicalPath (sysfsRoot + "/dev/block/" + numbers);
        return isStrictlyInside (entry, sysfsRoot) ? entry : std::string();
    }

    bool isBlockNodeWithNumbers (const std::string& path, const std::string& numbers)
    {
        struct stat node {};
        return ::stat (path.c_str(), &node) == 0 && S_ISBLK (node.st_mode)
            && std::to_string (major (node.st_rdev)) + ":" + std::to_string (minor (node.st_rdev)) == numbers;
    }

    /** The mount that is seen at mountPoint: the table's last one there. */
    std::optional<MountTable::Mount> findTopMount (const std::string& mountPoint, const DeviceLocations& locations)
    {
        std::optional<MountTable::Mount> found;

        for (auto& mount : MountTable::readMounts (locations.mountTable))
            if (mount.mountPoint == mountPoint)
                found = std::move (mount);

        return found;
    }
}

//==============================================================================
std::string DevicePlatform::findSerialPort (int vendorId, int productId, const DeviceLocations& locations)
{
    return findSerialPortOnUsbPort (vendorId, productId, {}, locations);
}

std::vector<DevicePlatform::UsbSerialPort> DevicePlatform::listSerialPorts (int vendorId, int productId,
                                                                            const DeviceLocations& locations)
{
    std::vector<UsbSerialPort> ports;

    findUsbSerialPort (vendorId, productId, locations, [&ports] (const SerialPort& port)
    {
        ports.push_back ({ port.devicePath, port.usbPort, readSerialNumber (port.usbDeviceDirectory) });
        return false;
    });

    sortByUsbPort (ports);
    return ports;
}

bool DevicePlatform::isSerialPortRefusedToThisUser (const std::string& devicePath)
{
    // Judged with the effective ids, as open() judges; the port is not opened again for it,
    // since opening a serial port raises its modem lines. A port that has gone gives ENOENT.
    if (devicePath.empty() || faccessat (AT_FDCWD, devicePath.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
        return false;

    return errno == EACCES || errno == EPERM;
}

// A USB device's name in sysfs is its bus and port path ("1-2", "3-1.4"): the boot loader's
// drive comes back under the same name as the serial port had, on the same port, and so does the
// serial port when the device restarts.
std::string DevicePlatform::findSerialPortUsbPort (int vendorId, int productId, const std::string& devicePath,
                                                   const DeviceLocations& locations)
{
    const auto port = findUsbSerialPort (vendorId, productId, locations,
                                         [&devicePath] (const SerialPort& p) { return p.devicePath == devicePath; });
    return port.has_value() ? port->usbPort : std::string();
}

std::string DevicePlatform::findSerialPortOnUsbPort (int vendorId, int productId, const std::string& usbPort,
                                                     const DeviceLocations& locations)
{
    const auto port = findUsbSerialPort (vendorId, productId, locations,
                                         [&usbPort] (const SerialPort& p) { return usbPort.empty() || p.usbPort == usbPort; });
    return port.has_value() ? port->devicePath : std::string();
}

std::string DevicePlatform::findVolumeUsbPort (const std::string& mountPoint, const DeviceLocations& locations)
{
    const auto mount = findTopMount (mountPoint, locations);
    const auto sysfsRoot = canonicalPath (locations.sysfsRoot);

    if (! mount.has_value() || sysfsRoot.empty())
        return {};

    // Only a block device has an entry here; a file system of no device (FUSE, tmpfs) has none.
    return findUsbPortAbove (sysfsRoot + "/dev/block/" + mount->device, sysfsRoot);
}

std::string DevicePlatform::findBlockDeviceUsbPort (const std::string& kernelName, const DeviceLocations& locations)
{
    const auto sysfsRoot = canonicalPath (locations.sysfsRoot);

    if (kernelName.empty() || kernelName.find ('/') != std::string::npos || kernelName[0] == '.' || sysfsRoot.empty())
        return {};

    return findUsbPortAbove (sysfsRoot + "/class/block/" + kernelName, sysfsRoot);
}

/*  The kernel removes a block device's node and its entry in sysfs as the device goes, whether or
    not a mount still holds it; the node goes first, and only its removal is reported to a watcher
    of /dev, so either one gone counts.
*/
DevicePlatform::BlockDevice DevicePlatform::findMountedBlockDevice (const std::string& mountPoint, const DeviceLocations& locations)
{
    const auto mount = findTopMount (mountPoint, locations);

    if (! mount.has_value())
        return {};

    BlockDevice blockDevice { blockDeviceEntry (mount->device, canonicalPath (locations.sysfsRoot)), {}, mount->device };

    if (blockDevice.sysfsEntry.empty())
        return {};

    const auto node = locations.deviceDirectory + "/" + lastPathComponent (blockDevice.sysfsEntry);

    if (isBlockNodeWithNumbers (node, blockDevice.numbers))
        blockDevice.node = node;

    return blockDevice;
}

bool DevicePlatform::isBlockDevicePresent (const BlockDevice& blockDevice, const DeviceLocations& locations)
{
    if (blockDevice.sysfsEntry.empty())
        return true;

    return blockDeviceEntry (blockDevice.numbers, canonicalPath (locations.sysfsRoot)) == blockDevice.sysfsEntry
        && (blockDevice.node.empty() || isBlockNodeWithNumbers (blockDevice.node, blockDevice.numbers));
}

std::string DevicePlatform::mountIdentity (const std::string& mountPoint, const DeviceLocations& locations)
{
    const auto mount = findTopMount (mountPoint, locations);
    return mount.has_value() ? mount->id + " " + mount->device : std::string();
}

std::vector<std::string> DevicePlatform::listBootDriveCandidates (const DeviceLocations& locations)
{
    std::vector<std::string> candidates;

    for (auto& mountPoint : MountTable::readMountPoints (locations.mountTable))
    {
        if (hasBootVolumePrefix (lastPathComponent (mountPoint)))
            candidates.push_back (std::move (mountPoint));
    }

    return candidates;
}
