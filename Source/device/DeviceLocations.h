#pragma once

#include <string>

//==============================================================================
/**
    Where the device layer looks for the device's serial port and for mounted volumes.

    The defaults are the operating system's own places, and the application never
    changes them; the tests point them at fixtures of their own.
*/
struct DeviceLocations
{
    /** Linux: the root of the sysfs tree that lists tty devices and their USB parents. */
    std::string sysfsRoot { "/sys" };

    /** Linux: the mount table whose mount points are searched for the boot drive. */
    std::string mountTable { "/proc/self/mountinfo" };

    /** Linux: the directory of device nodes, watched for serial ports and drives coming and going. */
    std::string deviceDirectory { "/dev" };

    /** macOS: the directory under which removable volumes are mounted. */
    std::string volumesDirectory { "/Volumes" };
};
