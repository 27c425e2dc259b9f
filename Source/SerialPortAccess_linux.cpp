#include "SerialPortAccess_linux.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool SerialPortAccess::isRefusedToThisUser (const std::string& devicePath)
{
    // Judged with the effective ids, as open() judges; the port is not opened again for it,
    // since opening a serial port raises its modem lines. A port that has gone gives ENOENT.
    if (devicePath.empty() || faccessat (AT_FDCWD, devicePath.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
        return false;

    return errno == EACCES || errno == EPERM;
}
