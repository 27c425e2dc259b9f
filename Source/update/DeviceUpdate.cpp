#include "DeviceUpdate.h"
#include "update/DeviceIdentity.h"
#include "update/DeviceSearch.h"
#include "update/FirmwareCopier.h"
#include "update/FirmwareUsbWriter.h"
#include "device/BootDriveMounter.h"
#include "device/DevicePlatform.h"
#include "device/PicobootInterface.h"

#include <algorithm>

namespace
{
    /** Counts down the time that a stage may take in all, for the calls made within it. */
    class TimeBudget
    {
    public:
        explicit TimeBudget (int totalMs) : start (juce::Time::getMillisecondCounter()), total (juce::jmax (0, totalMs)) {}

        int msLeft() const
        {
            const auto elapsed = static_cast<juce::uint32> (juce::Time::getMillisecondCounter() - start);
            return elapsed >= (juce::uint32) total ? 0 : total - (int) elapsed;
        }

    private:
        const juce::uint32 start;
        const int total;
    };
}

//==============================================================================
DeviceUpdate::DeviceUpdate (const UpdateHost& updateHost, const UpdaterSettings& updaterSettings, BootDriveMounter& driveMounter,
                            DevicePlatform::UsbSerialPort listedPort, juce::File driveAtStart)
    : host (updateHost),
      settings (updaterSettings),
      mounter (driveMounter),
      listed (std::move (listedPort)),
      devicePath (listed.devicePath),
      inNormalMode (! devicePath.empty()),
      bootDrive (std::move (driveAtStart)),
      serialPortWentAway (! inNormalMode)
{
    // Found in its boot loader: nothing has mounted its drive since the run's first search.
    if (! inNormalMode && ! listed.usbPort.empty())
        bootLoaderSeenSince = juce::Time::getMillisecondCounter();
}

DeviceUpdate::Outcome DeviceUpdate::run (const juce::MemoryBlock& image, const std::function<void()>& onDriveGone)
{
    // The USB port of the device that is signalled: its serial port going and coming back, and its
    // boot drive, are looked for there alone, since another TW38 may sit on another port. Where
    // the system cannot tell the port, any port with the device's ids counts, as any drive does.
    usbPort = inNormalMode ? DevicePlatform::findSerialPortUsbPort (DeviceIdentity::vendorId, DeviceIdentity::productId,
                                                                    devicePath, settings.deviceLocations)
                           : listed.usbPort;
    host.deviceUsbPortFound (usbPort);

    host.reportStage (UpdateTexts::Stage::preparingDevice, -1.0);

    if (bootDrive == juce::File())
    {
        // Everything from here to the drive, udisks' calls included, shares one time limit.
        const TimeBudget budget { settings.bootDriveTimeoutMs };
        std::set<std::string> drivesBeforeSignal;

        if (inNormalMode)
        {
            drivesBeforeSignal = listMountedBootDriveKeys();
            mounter.leaveAloneDrivesPresentNow (juce::jmin (UpdaterSettings::udisksListLimitMs, budget.msLeft()));

            // The listed device as it is now: unplugged since the list was made, it is not there to
            // signal, whatever now has its serial port's name.
            if (! findListedDeviceAgain())
                return Outcome::signalFailed;

            if (! DevicePlatform::enterBootMode (devicePath))
                return Outcome::signalFailed;
        }

        // Where nothing mounts the drive, the image goes in through the boot loader's USB interface;
        // where that cannot be opened either, the drive is waited for until the time is up.
        for (;;)
        {
            auto throughUsb = false;
            const auto bootLoaderReady = host.waitFor ([&]
                                                       {
                                                           bootDrive = findBootDriveNotAmong (drivesBeforeSignal);

                                                           if (bootDrive == juce::File() && mounter.mountOverdueDrives (budget.msLeft()))
                                                               bootDrive = findBootDriveNotAmong (drivesBeforeSignal);

                                                           throughUsb = bootDrive == juce::File() && nothingWillMountTheDrive();

                                                           if (bootDrive == juce::File() && ! throughUsb)
                                                               return false;

                                                           // A device shows its boot loader only once its serial port has
                                                           // gone, so the look that finds it tells whether the port went.
                                                           // Looking at every poll of a wait that can run its whole
                                                           // limit cost more than all the rest of the look.
                                                           serialPortPresent();
                                                           return true;
                                                       },
                                                       budget.msLeft());

            if (! bootLoaderReady)
                return Outcome::noBootDrive;

            if (! throughUsb)
                break;

            if (const auto written = writeThroughUsb (image, onDriveGone))
                return *written;
        }
    }

    const auto writtenDriveKey = mountedDriveKey (bootDrive);
    const auto writtenBlockDevice = DevicePlatform::findMountedBlockDevice (bootDrive.getFullPathName().toStdString(),
                                                                            settings.deviceLocations);
    drive = bootDrive;

    // A device found in its boot loader comes back on the port of its drive.
    if (usbPort.empty() && ! inNormalMode)
    {
        usbPort = DevicePlatform::findVolumeUsbPort (bootDrive.getFullPathName().toStdString(), settings.deviceLocations);
        host.deviceUsbPortFound (usbPort);
    }

    // A copy that stopped short never gave the boot loader a whole image, whatever the
    // drive does next (a person may pull the cable and plug it in again).
    if (FirmwareCopier::copy (image, bootDrive, host) != FirmwareCopier::Outcome::delivered)
        return Outcome::notCompleted;

    host.imageReachedDevice();

    host.reportStage (UpdateTexts::Stage::restartingDevice, -1.0);

    // The drive that was written, not any boot drive: another board's may stay mounted. A drive
    // mounted by hand stays mounted after its device has gone: its block device tells then.
    return waitForRestart ([&]
                           {
                               return ! bootDrive.isDirectory() || mountedDriveKey (bootDrive) != writtenDriveKey
                                   || ! DevicePlatform::isBlockDevicePresent (writtenBlockDevice, settings.deviceLocations);
                           },
                           onDriveGone);
}

/*  The boot loader's going ends the device's change, as the written drive's going does; then its
    serial port comes back.
*/
DeviceUpdate::Outcome DeviceUpdate::waitForRestart (const std::function<bool()>& bootLoaderGone, const std::function<void()>& onDriveGone)
{
    const auto gone = host.waitFor ([&]
                                    {
                                        serialPortPresent();
                                        return bootLoaderGone();
                                    },
                                    settings.driveGoneTimeoutMs);

    if (! gone)
        return Outcome::notCompleted;

    onDriveGone();

    const auto serialPortBack = host.waitFor ([&] { return serialPortPresent() && serialPortWentAway; },
                                              settings.serialPortTimeoutMs);

    return serialPortBack ? Outcome::updated : Outcome::notRestarted;
}

//==============================================================================
/*  The boot loader's USB device is on the device's own port, and nothing will mount its drive:
    nothing did within the grace that a desktop's automounter gets, and udisks cannot be reached,
    lists no drive that it may still mount, or was refused. Without the device's port, any boot
    loader could be another board's: never then.
*/
bool DeviceUpdate::nothingWillMountTheDrive()
{
    if (usbPort.empty() || ! PicobootInterface::isBootLoaderOnUsbPort (usbPort, settings.deviceLocations))
    {
        bootLoaderSeenSince.reset();
        return false;
    }

    const auto now = juce::Time::getMillisecondCounter();

    if (! bootLoaderSeenSince.has_value())
        bootLoaderSeenSince = now;

    return ! usbInterfaceUnavailable
        && now - *bootLoaderSeenSince >= (juce::uint32) BootDriveMounter::defaultGraceMs
        && ! mounter.mayStillMount();
}

/*  Nothing when there is no interface to write through (disabled, or held by another program):
    nothing was sent then, and the drive is waited for as before.
*/
std::optional<DeviceUpdate::Outcome> DeviceUpdate::writeThroughUsb (const juce::MemoryBlock& image, const std::function<void()>& onDriveGone)
{
    switch (FirmwareUsbWriter::write (image, usbPort, host))
    {
        case FirmwareUsbWriter::Outcome::unavailable:
            usbInterfaceUnavailable = true;
            return std::nullopt;

        case FirmwareUsbWriter::Outcome::noAccess:           return Outcome::bootLoaderRefused;
        case FirmwareUsbWriter::Outcome::imageNotWritable:   return Outcome::imageNotWritable;
        case FirmwareUsbWriter::Outcome::stoppedShort:       return Outcome::notCompleted;
        case FirmwareUsbWriter::Outcome::rebooted:           break;
    }

    host.imageReachedDevice();
    host.reportStage (UpdateTexts::Stage::restartingDevice, -1.0);

    return waitForRestart ([this] { return ! PicobootInterface::isBootLoaderOnUsbPort (usbPort, settings.deviceLocations); },
                           onDriveGone);
}

/*  The serial port's name follows whichever device the system gave it last: another TW38 plugged
    in after the list was made may have it. A device with a serial number is found by that number
    on the USB port where it was listed, or, moved since, on the one port that has that number:
    serial numbers are not unique in the field (a batch flashed with one image), and a TW38 with
    the same number that has already been updated must never be taken for it. One without a
    serial number is followed by its port's name, as the system shows it. On success devicePath
    and usbPort are the device's now.
*/
bool DeviceUpdate::findListedDeviceAgain()
{
    const auto& locations = settings.deviceLocations;

    if (listed.serialNumber.empty())
    {
        usbPort = DevicePlatform::findSerialPortUsbPort (DeviceIdentity::vendorId, DeviceIdentity::productId,
                                                         devicePath, locations);
        host.deviceUsbPortFound (usbPort);
        return true;
    }

    std::vector<DevicePlatform::UsbSerialPort> sameSerialNumber;

    for (const auto& port : DevicePlatform::listSerialPorts (DeviceIdentity::vendorId, DeviceIdentity::productId, locations))
        if (port.serialNumber == listed.serialNumber)
            sameSerialNumber.push_back (port);

    const auto onListedPort = std::find_if (sameSerialNumber.begin(), sameSerialNumber.end(),
                                            [this] (const auto& port) { return ! listed.usbPort.empty() && port.usbPort == listed.usbPort; });

    if (onListedPort == sameSerialNumber.end() && sameSerialNumber.size() != 1)
        return false;

    const auto& found = onListedPort != sameSerialNumber.end() ? *onListedPort : sameSerialNumber.front();
    devicePath = found.devicePath;
    usbPort = found.usbPort;
    host.deviceUsbPortFound (usbPort);
    return true;
}

bool DeviceUpdate::serialPortPresent()
{
    const auto present = ! DevicePlatform::findSerialPortOnUsbPort (DeviceIdentity::vendorId, DeviceIdentity::productId,
                                                                    usbPort, settings.deviceLocations).empty();
    serialPortWentAway = serialPortWentAway || ! present;
    return present;
}

//==============================================================================
std::string DeviceUpdate::mountedDriveKey (const juce::File& mountedDrive) const
{
    const auto path = mountedDrive.getFullPathName().toStdString();
    return path + "\n" + DevicePlatform::mountIdentity (path, settings.deviceLocations);
}

std::set<std::string> DeviceUpdate::listMountedBootDriveKeys() const
{
    std::set<std::string> keys;

    for (const auto& candidate : DevicePlatform::listBootDriveCandidates (settings.deviceLocations))
        keys.insert (mountedDriveKey (juce::File (juce::String::fromUTF8 (candidate.c_str()))));

    return keys;
}

/*  Where the system can tell, the drive on the USB port where the device's serial port was
    is the device's own; a drive on another port is another board's, and one whose port
    cannot be told is taken only when no drive on the device's port is there.
*/
juce::File DeviceUpdate::findBootDriveNotAmong (const std::set<std::string>& earlierDrives) const
{
    const auto& locations = settings.deviceLocations;
    juce::File onUnknownPort;

    for (const auto& candidate : DevicePlatform::listBootDriveCandidates (locations))
    {
        const auto candidateDrive = juce::File (juce::String::fromUTF8 (candidate.c_str()));

        if (earlierDrives.count (mountedDriveKey (candidateDrive)) != 0 || ! DeviceSearch::isBootDrive (candidateDrive))
            continue;

        const auto drivePort = usbPort.empty() ? std::string() : DevicePlatform::findVolumeUsbPort (candidate, locations);

        if (drivePort == usbPort)
            return candidateDrive;

        if (drivePort.empty() && onUnknownPort == juce::File())
            onUnknownPort = candidateDrive;
    }

    return onUnknownPort;
}
