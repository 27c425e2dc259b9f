#include "SerialPortAccess_linux.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool SerialPortAccess::isRefusedToThisUser (const std::string& devicePath)
{
    struct stat info;

    // Anything but a device node failed for another reason than its permissions.
    if (devicePath.empty() || stat (devicePath.c_str(), &info) != 0 || ! S_ISCHR (info.st_mode))
        return false;

    // Judged with the effective ids, as open() judges; the port is not opened again for it,
    // since opening a serial port raises its modem lines.
    if (faccessat (AT_FDCWD, devicePath.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
        return false;

    return errno == EACCES || errno == EPERM;
}
