#pragma once

#include "update/FirmwareUpdater.h"

#include <juce_core/juce_core.h>

//==============================================================================
/**
    What the window application does when its display goes away (an ssh -X link dropped, a
    logout, the X server ended): Xlib then ends the process from inside its I/O error
    handler, which would cut a copy onto the boot drive short.

    While an object of this class lives, the X connection's I/O error handler is one that
    first waits for the updater to let the device go (the copy and the wait for the drive to
    go have ended), then ends the process with lostDisplayStatus; before the device was
    claimed it ends the process at once, and no run touches the device any more. Made once
    the window system has started, which installs the framework's handler.
*/
class DisplayLossGuard final
{
public:
    explicit DisplayLossGuard (FirmwareUpdater& updaterToWaitFor);

    /** From here on a lost display ends the process at once: the updater is going. */
    ~DisplayLossGuard();

    /** The exit status after the display was lost, as Xlib itself ends the process. */
    static constexpr int lostDisplayStatus = 1;

private:
    juce::DynamicLibrary x11 { "libX11.so.6" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DisplayLossGuard)
};
