#pragma once

#include "device/DevicePlatform.h"
#include "update/UpdateHost.h"
#include "update/UpdaterSettings.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

class BootDriveMounter;

//==============================================================================
/**
    The part of an update that belongs to one device, once the image is in and checked: the
    boot-mode signal, its own boot drive on its own USB port, the copy, and its serial port going
    and coming back. Where nothing mounts that drive, the image goes in through the boot loader's
    USB interface on the same port instead. The updater runs one for each device it updates, one after another, on its
    own thread, with the device already claimed; it reports and waits through its host.
*/
class DeviceUpdate final
{
public:
    enum class Outcome
    {
        updated,        // the drive went and the serial port came back
        notRestarted,   // the drive went, but the serial port did not come back in time
        signalFailed,       // Error 4
        noBootDrive,        // Error 5
        bootLoaderRefused,  // Error 5: nothing mounts the drive, and this user may not open the boot loader's USB interface
        imageNotWritable,   // Error 3: the image cannot go in through the USB interface (no page at the flash's start)
        notCompleted        // Error 6
    };

    /** listedPort is the device's serial port as listed at the run's start, or one with an empty
        path for a device found in its boot loader, whose drive is bootDrive (or not mounted yet,
        then juce::File()), and whose USB port is the listed one's when its boot loader was found
        there.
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

    bool nothingWillMountTheDrive();
    std::optional<Outcome> writeThroughUsb (const juce::MemoryBlock& image, const std::function<void()>& onDriveGone);
    Outcome waitForRestart (const std::function<bool()>& bootLoaderGone, const std::function<void()>& onDriveGone);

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

    // Since when the boot loader's USB device has been on the device's port; whether its interface
    // was found not to be there to write through.
    std::optional<juce::uint32> bootLoaderSeenSince;
    bool usbInterfaceUnavailable = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceUpdate)
};
