#pragma once

#include <string>

//==============================================================================
/**
    The device node of a drive that looks like the boot loader's and that nobody has
    mounted, for a person who has to mount it by hand.
*/
class UnmountedBootDrive final
{
public:
    UnmountedBootDrive() = delete;

    /** The node ("/dev/sda1") as udisks knows it; empty when udisks knows no such drive
        or cannot be reached.
    */
    static std::string findDeviceNode();
};
