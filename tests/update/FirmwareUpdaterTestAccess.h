#pragma once

#include "update/FirmwareCopier.h"
#include "update/FirmwareUpdater.h"

//==============================================================================
/**
    Lets tests call the updater's private stages directly, on an updater whose thread
    is not running: threadShouldExit() and wait() work on it all the same, and a stop
    request is simulated with signalThreadShouldExit().
*/
struct FirmwareUpdaterTestAccess
{
    static bool downloadFirmware (FirmwareUpdater& updater, juce::MemoryBlock& image)
    {
        return updater.downloadFirmware (image);
    }

    /** True when the copy put every block before the final one on the drive and sent the final one. */
    static bool copyFirmware (FirmwareUpdater& updater, const juce::MemoryBlock& image, const juce::File& bootDrive)
    {
        return FirmwareCopier::copy (image, bootDrive, updater.host) == FirmwareCopier::Outcome::delivered;
    }

    static FirmwareUpdater::ProgressCallback progressCallback (FirmwareUpdater& updater)
    {
        return updater.onProgress;
    }

    static FirmwareUpdater::FinishedCallback finishedCallback (FirmwareUpdater& updater)
    {
        return updater.onFinished;
    }

    /** Runs the hook on the update thread just before it claims the device. */
    static void setBeforeClaimingDevice (FirmwareUpdater& updater, std::function<void()> hook)
    {
        updater.beforeClaimingDevice = std::move (hook);
    }

    /** Puts a stand-in where each wait starts this system's watcher of device changes. */
    static void setChangeWatcherStarter (FirmwareUpdater& updater, FirmwareUpdater::ChangeWatcherStarter starter)
    {
        updater.startChangeWatcher = std::move (starter);
    }

    static bool waitFor (FirmwareUpdater& updater, std::function<bool()> condition, int timeoutMs)
    {
        return updater.waitForDeviceChange (std::move (condition), timeoutMs);
    }
};
