#pragma once

#include "device/DeviceLocations.h"

#include <functional>
#include <memory>

//==============================================================================
/**
    Says that something the device's waits look at may have changed, and no more: which
    change, and whether it matters, is for the wait to find out by looking again.

    It watches from its creation until it is destroyed, and calls onChange on a thread of its
    own: at once for a change after a quiet spell, and at most once every few milliseconds
    however fast changes come (those of that time come as one call at its end). onChange must
    be quick and must not destroy the watcher.

    Linux: the mount table (a boot drive mounted or gone, udisks' mounts among them), the
    device nodes in /dev (serial ports and block devices coming and going, as devtmpfs and udev
    make them) and sysfs' list of tty devices (where it tells of new entries, as a tmpfs does).
    macOS: nothing is watched; the waits' own polls see every change there.
*/
class DeviceChangeWatcher
{
public:
    virtual ~DeviceChangeWatcher() = default;

    /** Starts this system's watcher over the given places. Nothing (nullptr) when none of them
        can be watched: the caller's polls are then all there is.
    */
    static std::unique_ptr<DeviceChangeWatcher> startForThisSystem (const DeviceLocations& locations,
                                                                    std::function<void()> onChange);
};
