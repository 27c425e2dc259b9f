#include "DisplayLossGuard.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

struct _XDisplay;

namespace
{
    using IOErrorHandler = int (*) (_XDisplay*);
    using SetIOErrorHandler = IOErrorHandler (*) (IOErrorHandler);

    std::atomic<FirmwareUpdater*> guardedUpdater { nullptr };

    /** Xlib calls exit() when this returns, so it never does: it ends the process itself once
        the device may be left. It runs on the thread whose X call failed, the message thread;
        the update thread does not need that thread to finish.
    */
    int endOnceTheDeviceIsLeft (_XDisplay*)
    {
        if (auto* updater = guardedUpdater.load())
            while (! updater->acceptQuit())
                std::this_thread::sleep_for (std::chrono::milliseconds (50));

        std::_Exit (DisplayLossGuard::lostDisplayStatus);
    }

    void setHandler (juce::DynamicLibrary& x11, IOErrorHandler handler)
    {
        // The framework loads libX11 at run time: the same library, found by the same name.
        if (auto* set = reinterpret_cast<SetIOErrorHandler> (x11.getFunction ("XSetIOErrorHandler")))
            set (handler);
    }
}

DisplayLossGuard::DisplayLossGuard (FirmwareUpdater& updaterToWaitFor)
{
    guardedUpdater = &updaterToWaitFor;
    setHandler (x11, endOnceTheDeviceIsLeft);
}

DisplayLossGuard::~DisplayLossGuard()
{
    // The handler stays: the framework's would still return into Xlib's exit() while the
    // window goes.
    guardedUpdater = nullptr;
}
