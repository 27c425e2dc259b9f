#pragma once

#include "device/DevicePlatform.h"
#include "update/UpdateHost.h"
#include "update/UpdaterSettings.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <set>
#include <string>

class BootDriveMounter;

//==============================================================================
/**
    The part of an update that belongs to one device, once the image is in and checked: the
    boot-mode signal, its own boot drive on its own USB port, the copy, and its serial port going
    and coming back. The updater runs one for each device it updates, one after another, on its
    own thread, with the device already claimed; it reports and waits through its host.
*/
class DeviceUpdate final
{
public:
    enum class Outcome
    {
        updated,        // the drive went and the serial port came back
        notRestarted,   // the drive went, but the serial port did not come back in time
        signalFailed,   // Error 4
        noBootDrive,    // Error 5
        notCompleted    // Error 6
    };

    /** listedPort is the device's serial port as listed at the run's start, or one with an empty
        path for a device found in its boot loader, whose drive is bootDrive (or not mounted yet,
        then juce::File()).
    */
    DeviceUpdate (const UpdateHost& host, const UpdaterSettings& settings, BootDriveMounter& mounter,
                  DevicePlatform::UsbSerialPort listedPort, juce::File bootDrive);

    /** Updates the device with the image; onDriveGone is called once its written drive has gone. */
    Outcome run (const juce::MemoryBlock& image, const std::function<void()>& onDriveGone);

    /** The drive that the copy went to; juce::File() before the copy. */
    const juce::File& writtenDrive() const noexcept     { return drive; }

    const std::string& serialPortPath() const noexcept  { return devicePath; }

private:
    bool findListedDeviceAgain();
    bool serialPortPresent();

    std::string mountedDriveKey (const juce::File& drive) const;
    std::set<std::string> listMountedBootDriveKeys() const;
    juce::File findBootDriveNotAmong (const std::set<std::string>& earlierDrives) const;

    const UpdateHost& host;
    const UpdaterSettings& settings;
    BootDriveMounter& mounter;
    const DevicePlatform::UsbSerialPort listed;
    std::string devicePath;
    const bool inNormalMode;
    std::string usbPort;
    juce::File bootDrive, drive;

    // The success needs the device's serial port to have gone (into the boot loader) and come back.
    bool serialPortWentAway;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceUpdate)
};
