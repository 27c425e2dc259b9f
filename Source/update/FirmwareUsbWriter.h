#pragma once

#include "update/UpdateHost.h"
#include "device/DeviceLocations.h"

#include <juce_core/juce_core.h>

#include <string>

//==============================================================================
/**
    Writes the checked image into the flash of a device in its boot loader through the boot
    loader's USB interface, where nothing mounts its drive, and reboots it; the share written is
    reported as the stage's progress, as the copy onto the drive reports it.

    Only the boot loader on the given USB port is opened: any other on the desk is another board.
*/
class FirmwareUsbWriter final
{
public:
    FirmwareUsbWriter() = delete;

    enum class Outcome
    {
        rebooted,           // written, read back alike, and rebooting into it
        unavailable,        // no boot loader's interface there to open: nothing was sent
        noAccess,           // this user may not open it: nothing was sent
        imageNotWritable,   // the image has no page at the flash's start: nothing was sent
        stoppedShort        // a command failed, or the device went: it stays in its boot loader
    };

    static Outcome write (const juce::MemoryBlock& image, const std::string& usbPort, const UpdateHost& host);
};
