#include "UnmountedBootDrive.h"
#include "device/DevicePlatform.h"
#include "device/UdisksClient_linux.h"

#include <algorithm>
#include <cctype>

namespace
{
    constexpr const char* blockDevicesPath = "/org/freedesktop/UDisks2/block_devices/";

    /** udisks names a block device's object after its kernel name, which for a USB drive
        ("sda1") is letters and digits only; any other name is not guessed at.
    */
    std::string kernelNameOf (const std::string& objectPath)
    {
        const std::string prefix (blockDevicesPath);

        if (objectPath.compare (0, prefix.size(), prefix) != 0)
            return {};

        const auto name = objectPath.substr (prefix.size());
        const auto plain = ! name.empty() && std::all_of (name.begin(), name.end(),
                                                          [] (unsigned char c) { return std::isalnum (c) != 0; });
        return plain ? name : std::string();
    }
}

std::string UnmountedBootDrive::findDeviceNode (const std::string& usbPort, const DeviceLocations& locations)
{
    // Without the device's port, any such drive may be another board's.
    if (usbPort.empty())
        return {};

    UdisksClient udisks;

    for (const auto& volume : udisks.listBootVolumes())
    {
        const auto name = kernelNameOf (volume.objectPath);

        if (volume.mountPoints.empty() && ! name.empty()
             && DevicePlatform::findBlockDeviceUsbPort (name, locations) == usbPort)
            return "/dev/" + name;
    }

    return {};
}
