#pragma once

#include <string>

//==============================================================================
/**
    Why a serial port may not be opened, where the reason helps the user.
*/
class SerialPortAccess final
{
public:
    SerialPortAccess() = delete;

    /** True when the port is there but this process's user may not open it for reading
        and writing: no udev rule gives it to the user, and the user is not in its group.
    */
    static bool isRefusedToThisUser (const std::string& devicePath);
};
