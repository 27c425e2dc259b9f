#include "FirmwareUpdater.h"
#include "update/DeviceSelection.h"
#include "update/DeviceUpdate.h"
#include "update/UpdateTexts.h"
#include "device/BootDriveMounter.h"
#include "device/DevicePlatform.h"
#include "device/PicobootInterface.h"

#include <algorithm>

namespace
{
    juce::String deviceErrorText (DeviceUpdate::Outcome outcome, const std::string& devicePath, int deviceNumber, int deviceCount,
                                  const std::vector<int>& notRestartedBefore, const juce::String& imageNotValid)
    {
        const auto& text = outcome == DeviceUpdate::Outcome::signalFailed      ? UpdateTexts::signalFailed (DevicePlatform::isSerialPortRefusedToThisUser (devicePath))
                         : outcome == DeviceUpdate::Outcome::noBootDrive       ? UpdateTexts::noBootDrive()
                         : outcome == DeviceUpdate::Outcome::bootLoaderRefused ? UpdateTexts::bootLoaderRefused()
                         : outcome == DeviceUpdate::Outcome::imageNotWritable  ? imageNotValid
                                                                               : UpdateTexts::notCompleted();
        return UpdateTexts::withDevicePosition (text, deviceNumber, deviceCount, notRestartedBefore);
    }
}

//==============================================================================
FirmwareUpdater::FirmwareUpdater (ProgressCallback progressCallback, FinishedCallback finishedCallback)
    : FirmwareUpdater (std::move (progressCallback), std::move (finishedCallback), UpdaterSettings())
{
}

FirmwareUpdater::FirmwareUpdater (ProgressCallback progressCallback, FinishedCallback finishedCallback,
                                  UpdaterSettings updaterSettings)
    : juce::Thread ("Firmware updater"),
      onProgress (std::move (progressCallback)),
      onFinished (std::move (finishedCallback)),
      settings (std::move (updaterSettings)),
      search (settings.deviceLocations),
      download (settings.firmwareAddress),
      host { [this] (UpdateTexts::Stage stage, double progress) { reportDeviceStage (stage, progress); },
             [this] (std::function<bool()> condition, int timeoutMs) { return waitForDeviceChange (std::move (condition), timeoutMs); },
             [this] (const std::string& usbPort) { setDeviceUsbPort (usbPort); },
             [this] { delivered = true; } },
      startChangeWatcher ([this] (std::function<void()> onChange)
                          {
                              return DeviceChangeWatcher::startForThisSystem (settings.deviceLocations, std::move (onChange));
                          })
{
}

FirmwareUpdater::~FirmwareUpdater()
{
    // Once the owner goes, no run may start on the device; one that has already claimed it
    // is waited for.
    auto expected = DeviceState::free;
    deviceState.compare_exchange_strong (expected, DeviceState::quitting);
    download.cancel();

    stopThread (30000);
}

void FirmwareUpdater::updateOnly (const std::string& serialNumber)
{
    selectedSerialNumber = serialNumber;
}

void FirmwareUpdater::updateFromFile (const std::string& path)
{
    firmwareFile = path.empty() ? nullptr : std::make_unique<FirmwareFile> (path, FirmwareImageChecker::largestImageSize);
}

//==============================================================================
bool FirmwareUpdater::acceptQuit()
{
    auto expected = DeviceState::free;

    if (! deviceState.compare_exchange_strong (expected, DeviceState::quitting)
          && expected != DeviceState::quitting)
        return false;

    download.cancel();

    // A wait for the serial port to come back (the device is free again by then) ends now.
    notify();
    return true;
}

bool FirmwareUpdater::isStuckAfterQuit (int graceMs)
{
    if (! quitRequested())
        return false;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, graceMs);
    const auto remainingMs = [deadline] { return juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounter())); };

    if (! waitForThreadToExit (remainingMs()))
        return true;

    return ! download.waitForCancellation (remainingMs());
}

bool FirmwareUpdater::claimDevice()
{
    auto expected = DeviceState::free;
    return deviceState.compare_exchange_strong (expected, DeviceState::busy);
}

void FirmwareUpdater::releaseDevice()
{
    auto expected = DeviceState::busy;
    deviceState.compare_exchange_strong (expected, DeviceState::free);
}

bool FirmwareUpdater::quitRequested() const noexcept
{
    return deviceState.load() == DeviceState::quitting;
}

bool FirmwareUpdater::stopRequested() const
{
    return threadShouldExit() || quitRequested();
}

//==============================================================================
void FirmwareUpdater::run()
{
    mounter = std::make_unique<BootDriveMounter> ([this] { return threadShouldExit(); });
    writtenDrive = juce::File();
    notRestarted.clear();
    stepReached = Step::findingDevices;
    finalReportMade = false;
    bootDriveLeftAlone = false;

    try
    {
        runSteps();
    }
    catch (...)
    {
        // A failure that no step foresaw still ends the run as a known one does, with the device
        // released and a final report: a front end waits for that report.
        if (! finalReportMade)
            finish (false, unforeseenFailureText());
    }

    mounter.reset();
}

void FirmwareUpdater::runSteps()
{
    deviceNotRestarted = false;
    deviceNumber = deviceCount = 1;
    delivered = false;
    onProgress (UpdateTexts::lookingForDevice(), -1.0);
    setDeviceUsbPort ({});

    auto choice = chooseDevices();

    if (choice.devices.empty())
        return finish (false, choice.refusal);

    stepReached = Step::fetchingImage;
    juce::MemoryBlock image;
    const auto failure = obtainFirmware (image);

    if (failure.isNotEmpty())
    {
        if (stopRequested())
            return;

        return finish (false, failure);
    }

    if (! isValidFirmware (image))
        return finish (false, imageNotValidText());

    stepReached = Step::changingDevices;

    // One atomic step against acceptQuit(): a quit accepted before this point (even once
    // the image is in) keeps the devices untouched, and one asked for after it is refused
    // until the last device's drive has gone.
    if (beforeClaimingDevice != nullptr)
        beforeClaimingDevice();

    if (threadShouldExit() || ! claimDevice())
        return;

    deviceCount = (int) choice.devices.size();

    for (deviceNumber = 1; deviceNumber <= deviceCount; ++deviceNumber)
    {
        auto& device = *choice.devices[(size_t) deviceNumber - 1];
        const auto isLast = deviceNumber == deviceCount;

        // What a quit after this point may report is about this device: an earlier one's image
        // says nothing of whether this one's went in.
        delivered = false;
        const auto outcome = device.run (image, [this, isLast]
                                         {
                                             if (isLast)
                                                 releaseDevice();
                                         });

        if (device.writtenDrive() != juce::File())
            writtenDrive = device.writtenDrive();

        if (outcome == DeviceUpdate::Outcome::notRestarted)
        {
            deviceNotRestarted = true;
            notRestarted.push_back (deviceNumber);
        }
        else if (outcome != DeviceUpdate::Outcome::updated)
        {
            return finish (false, deviceErrorText (outcome, device.serialPortPath(), deviceNumber, deviceCount, notRestarted,
                                                   imageNotValidText()));
        }

        // Only the owner's destruction stops a run here: no further device is begun then.
        if (! isLast && threadShouldExit())
        {
            deviceNotRestarted = true;
            return finish (true, UpdateTexts::notRestarted());
        }
    }

    finish (true, notRestarted.empty() ? UpdateTexts::success (deviceCount) : UpdateTexts::notRestarted (notRestarted, deviceCount));
}

void FirmwareUpdater::finish (bool success, const juce::String& message)
{
    finalReportMade = true;
    mounter->unmountDrivesNotWritten (writtenDrive.getFullPathName().toStdString());
    releaseDevice();
    onFinished (success, bootDriveLeftAlone ? message + "\n" + UpdateTexts::bootDriveLeftAlone() : message);
}

/*  The error of the step that was under way. Once the image is in, a device may be in its boot
    loader, and Error 6 says to retry without disconnecting it.
*/
juce::String FirmwareUpdater::unforeseenFailureText() const
{
    switch (stepReached)
    {
        case Step::findingDevices:  return UpdateTexts::deviceNotFound();
        case Step::fetchingImage:   return firmwareFile != nullptr ? firmwareFile->failureText ({ FirmwareFile::Problem::unreadable })
                                                                   : UpdateTexts::downloadFailed();
        case Step::changingDevices: break;
    }

    return UpdateTexts::withDevicePosition (UpdateTexts::notCompleted(), juce::jmin (deviceNumber, deviceCount), deviceCount, notRestarted);
}

FirmwareUpdater::DeviceChoice FirmwareUpdater::chooseDevices()
{
    const auto selection = selectDevices (*mounter);
    DeviceChoice choice;
    choice.refusal = selection.refusal;
    bootDriveLeftAlone = selection.bootDriveLeftAlone;

    if (selection.updatesNothing())
        return choice;

    for (const auto& port : selection.serialPorts)
        choice.devices.push_back (std::make_unique<DeviceUpdate> (host, settings, *mounter, port, juce::File()));

    // A drive not mounted yet is looked for on the boot loader's port, and where nothing mounts it,
    // the image goes in through the boot loader's USB interface there.
    if (selection.serialPorts.empty())
    {
        DevicePlatform::UsbSerialPort inBootLoader;
        inBootLoader.usbPort = selection.bootLoaderUsbPort;
        choice.devices.push_back (std::make_unique<DeviceUpdate> (host, settings, *mounter, inBootLoader, selection.bootDrive));
    }

    return choice;
}

juce::String FirmwareUpdater::imageNotValidText() const
{
    return firmwareFile != nullptr ? firmwareFile->notValidText() : UpdateTexts::imageNotValid();
}

juce::String FirmwareUpdater::obtainFirmware (juce::MemoryBlock& image)
{
    if (firmwareFile == nullptr)
        return downloadFirmware (image) ? juce::String() : UpdateTexts::downloadFailed();

    const auto reading = firmwareFile->readingText();
    onProgress (reading, -1.0);

    const auto outcome = firmwareFile->read (image,
                                             [this] { return stopRequested(); },
                                             [this, &reading] (double fraction) { onProgress (reading, fraction); });

    return outcome.succeeded() ? juce::String() : firmwareFile->failureText (outcome);
}

DeviceSelection FirmwareUpdater::selectDevices() const
{
    BootDriveMounter lister { [] { return false; } };
    return selectDevices (lister);
}

DeviceSelection FirmwareUpdater::selectDevices (BootDriveMounter& driveMounter) const
{
    return DeviceSelection::choose (findConnectedDevices(), selectedSerialNumber,
                                    [&driveMounter] { return driveMounter.countUnmountedBootDrives (UpdaterSettings::udisksListLimitMs); },
                                    [this] { return PicobootInterface::listBootLoaderUsbPorts (settings.deviceLocations); });
}

bool FirmwareUpdater::downloadFirmware (juce::MemoryBlock& image)
{
    onProgress (UpdateTexts::downloading(), -1.0);

    return download.fetch (image,
                           [this] (double fraction) { onProgress (UpdateTexts::downloading(), fraction); },
                           [this] { return stopRequested(); });
}

//==============================================================================
void FirmwareUpdater::reportDeviceStage (UpdateTexts::Stage stage, double progress)
{
    onProgress (UpdateTexts::stage (stage, deviceNumber, deviceCount), progress);
}

/*  The watcher only saves time: where it cannot be had (no thread can be made under a process
    or memory limit), the polls see every change, and the wait goes on without it.
*/
std::unique_ptr<DeviceChangeWatcher> FirmwareUpdater::startChangeWatcherIfPossible()
{
    if (startChangeWatcher == nullptr)
        return nullptr;

    try
    {
        return startChangeWatcher ([this] { notify(); });
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

/*  A change that the watcher reports wakes the wait at once, so the condition is looked at as
    soon as the device or its drive may have changed; the polls remain for whatever no watcher
    reports, and for a system where none could start. The watcher starts before the first look,
    so that no change falls between that look and the watching.
*/
bool FirmwareUpdater::waitForDeviceChange (std::function<bool()> condition, int timeoutMs)
{
    const auto watcher = startChangeWatcherIfPossible();
    const auto start = juce::Time::getMillisecondCounter();

    // A change reported before this wait (late in an earlier one) is seen by the first look; a
    // stop request is read from its flag. Neither needs the wake-up left over from it.
    wait (0);

    for (;;)
    {
        if (condition())
            return true;

        if (stopRequested())
            return false;

        const auto elapsed = static_cast<juce::uint32> (juce::Time::getMillisecondCounter() - start);

        if (elapsed >= static_cast<juce::uint32> (juce::jmax (0, timeoutMs)))
            return false;

        wait (settings.pollIntervalMs);
    }
}

std::string FirmwareUpdater::deviceUsbPort() const
{
    const std::lock_guard<std::mutex> guard (usbPortLock);
    return lastDeviceUsbPort;
}

void FirmwareUpdater::setDeviceUsbPort (const std::string& usbPort)
{
    const std::lock_guard<std::mutex> guard (usbPortLock);
    lastDeviceUsbPort = usbPort;
}
