#pragma once

#include "device/DeviceLocations.h"

#include <string>

//==============================================================================
/**
    The device node of the device's own boot drive when it looks like the boot loader's
    and nobody has mounted it, for a person who has to mount it by hand.
*/
class UnmountedBootDrive final
{
public:
    UnmountedBootDrive() = delete;

    /** The node ("/dev/sdb1") of such a drive on the given USB port (named as by
        DevicePlatform::findSerialPortUsbPort), as udisks knows it. Another board's drive on
        another port is never named: empty when no USB port is given, when the drive's port
        cannot be told, when udisks knows no such drive there, or when it cannot be reached.
    */
    static std::string findDeviceNode (const std::string& usbPort, const DeviceLocations& locations = {});
};
