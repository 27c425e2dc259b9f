#include "FirmwareUpdater.h"
#include "update/DeviceUpdate.h"
#include "device/BootDriveMounter.h"
#include "device/DevicePlatform.h"
#include "update/RedirectPolicy.h"
#include "device/WritableFile.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace
{
    namespace Texts
    {
        const juce::String lookingForDevice { "Looking for the device..." };
        const juce::String downloading      { "Downloading the firmware..." };
        const juce::String preparing        { "Preparing the device..." };
        const juce::String updating         { "Updating the firmware. Do not disconnect the device..." };
        const juce::String restarting       { "Restarting the device..." };

        const juce::String error1 = juce::String ("Error 1: device not found.\nMake sure your ")
                                        + FirmwareUpdater::deviceName + " is connected to this computer.";
        const juce::String error2 { "Error 2: unable to download the firmware.\nCheck your internet connection and retry." };
        const juce::String error3 { "Error 3: the downloaded firmware is not valid.\nYour device has not been changed." };
        const juce::String error4 { "Error 4: unable to talk to the device.\nClose any other application that may be using it, "
                                    "disconnect and reconnect it, then retry." };
        const juce::String error4PortRefused { "Error 4: unable to talk to the device.\nThis user may not open the device's serial port: "
                                               "install the updater's udev rule or join the group that owns the port, "
                                               "then disconnect and reconnect the device and retry." };
       #if JUCE_MAC
        const juce::String error5 { "Error 5: the device did not respond.\nIf macOS asked to access a removable volume, "
                                    "allow it in System Settings > Privacy & Security > Files & Folders, then retry." };
       #else
        const juce::String error5 { "Error 5: the device did not respond.\nIf its RPI-RP2 drive was not mounted automatically, "
                                    "mount it from your file manager, then retry." };
       #endif
        const juce::String error6 { "Error 6: the update did not complete.\nDo not disconnect the device, and retry." };
        const juce::String notRestarted { "The firmware has been copied, but the device did not restart as expected.\n"
                                          "Turn it off and on again. If it does not work, contact support." };
        const juce::String success = juce::String ("Your ") + FirmwareUpdater::deviceName + " has been updated.";
        const juce::String error1SeveralBootDrives = juce::String ("Error 1: several RPI-RP2 drives are connected, and nothing tells which is your ")
                                                        + FirmwareUpdater::deviceName + ".\n"
                                                        "Leave connected only the board to update, then retry.";

        // With several devices: {n} is the device's number (or numbers), {m} how many there are.
        const juce::String preparingOneOfSeveral  { "Preparing device {n} of {m}..." };
        const juce::String updatingOneOfSeveral   { "Updating the firmware of device {n} of {m}. Do not disconnect the devices..." };
        const juce::String restartingOneOfSeveral { "Restarting device {n} of {m}..." };
        const juce::String successSeveral = juce::String ("All {m} of your ") + FirmwareUpdater::deviceName + "s have been updated.";
        const juce::String notRestartedOneOfSeveral { "The firmware has been copied to all {m} devices, but device {n} did not restart as expected.\n"
                                                      "Turn it off and on again. If it does not work, contact support." };
        const juce::String notRestartedSomeOfSeveral { "The firmware has been copied to all {m} devices, but devices {n} did not restart as expected.\n"
                                                       "Turn them off and on again. If it does not work, contact support." };
    }

    constexpr int fileOpenTimeoutMs = 3000;
    constexpr size_t copyChunkSize = 32768;
    constexpr size_t maximumMarkerSize = 4096;   // the boot loader's own is about a hundred bytes
}

namespace
{
    constexpr size_t uf2BlockSize = 512;

    const juce::String& bootModeFailureText (const std::string& devicePath)
    {
        return DevicePlatform::isSerialPortRefusedToThisUser (devicePath) ? Texts::error4PortRefused : Texts::error4;
    }

    juce::String fillIn (const juce::String& text, const juce::String& numbers, int deviceCount)
    {
        return text.replace ("{n}", numbers).replace ("{m}", juce::String (deviceCount));
    }

    /** "a", "a and b", "a, b and c". */
    juce::String listInWords (const juce::StringArray& items)
    {
        juce::String list;

        for (int i = 0; i < items.size(); ++i)
            list << (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") << items[i];

        return list;
    }

    /** Several TW38s with the serial number asked for: nothing tells which one is meant, and
        updating all would change one that the person did not name.
    */
    juce::String sameSerialNumberText (const std::string& serialNumber, const std::vector<DevicePlatform::UsbSerialPort>& ports)
    {
        juce::StringArray where;

        for (const auto& port : ports)
            where.add (port.usbPort.empty() ? "a USB port that cannot be told (" + juce::String (port.devicePath) + ")"
                                            : juce::String (port.usbPort));

        return juce::String ("Error 1: several ") + FirmwareUpdater::deviceName + "s have the serial number "
             + juce::String (serialNumber) + ", on USB ports " + listInWords (where) + ", and nothing tells which one to update.\n"
             + "Leave connected only the one to update, then retry.";
    }

    /** The serial number asked for is none of those connected: a mistyped number is told apart
        from a device not connected at all.
    */
    juce::String serialNumberNotFoundText (const std::string& serialNumber)
    {
        return juce::String ("Error 1: no ") + FirmwareUpdater::deviceName + " with the serial number " + juce::String (serialNumber)
             + " is connected.\n--list shows the serial numbers of the " + FirmwareUpdater::deviceName + "s connected.";
    }

    juce::String successText (int deviceCount)
    {
        return deviceCount <= 1 ? Texts::success : fillIn (Texts::successSeveral, {}, deviceCount);
    }

    /** The warning, naming the devices that did not come back when there are several. */
    juce::String notRestartedEnding (const std::vector<int>& deviceNumbers, int deviceCount)
    {
        if (deviceCount <= 1)
            return Texts::notRestarted;

        return fillIn (deviceNumbers.size() == 1 ? Texts::notRestartedOneOfSeveral : Texts::notRestartedSomeOfSeveral,
                       FirmwareUpdater::listNumbers (deviceNumbers), deviceCount);
    }

    /** The warning's sentence for devices before a failed one that took the firmware but did not
        come back: a person told only of the failure would leave them unusable.
    */
    juce::String notRestartedBeforeSentence (const std::vector<int>& deviceNumbers)
    {
        if (deviceNumbers.empty())
            return {};

        const auto one = deviceNumbers.size() == 1;
        return juce::String ("\nThe firmware has been copied to device") + (one ? " " : "s ") + FirmwareUpdater::listNumbers (deviceNumbers)
             + (one ? ", but it did not restart as expected: turn it off and on again."
                    : ", but they did not restart as expected: turn them off and on again.")
             + " If it does not work, contact support.";
    }

    /** The device's place among several, and how many before it were updated (came back), added
        to the first line of an error text; those before it that did not come back are named after.
    */
    juce::String withDevicePosition (const juce::String& errorText, int deviceNumber, int deviceCount,
                                     const std::vector<int>& notRestartedBefore)
    {
        if (deviceCount <= 1)
            return errorText;

        const auto updatedBefore = deviceNumber - 1 - (int) notRestartedBefore.size();
        const auto position = juce::String (" (device ") + juce::String (deviceNumber) + " of " + juce::String (deviceCount) + "; "
                            + (updatedBefore == 0 ? juce::String ("none has been updated")
                                : updatedBefore == 1 ? juce::String ("the one before it has been updated")
                                                     : "the " + juce::String (updatedBefore) + " before it have been updated")
                            + ")";

        const auto firstLine = errorText.upToFirstOccurrenceOf ("\n", false, false);
        const auto rest = errorText.fromFirstOccurrenceOf ("\n", true, false);
        return firstLine.trimCharactersAtEnd (".") + position + "." + rest + notRestartedBeforeSentence (notRestartedBefore);
    }

    juce::String deviceErrorText (DeviceUpdate::Outcome outcome, const std::string& devicePath, int deviceNumber, int deviceCount,
                                  const std::vector<int>& notRestartedBefore)
    {
        const auto& text = outcome == DeviceUpdate::Outcome::signalFailed ? bootModeFailureText (devicePath)
                         : outcome == DeviceUpdate::Outcome::noBootDrive  ? Texts::error5
                                                                          : Texts::error6;
        return withDevicePosition (text, deviceNumber, deviceCount, notRestartedBefore);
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
    cancelDownload();

    stopThread (30000);
}

const juce::String& FirmwareUpdater::notRestartedText()
{
    return Texts::notRestarted;
}

bool FirmwareUpdater::isNotRestartedText (const juce::String& finalText)
{
    return finalText == Texts::notRestarted
        || finalText.startsWith (Texts::notRestartedOneOfSeveral.upToFirstOccurrenceOf ("{m}", false, false));
}

juce::String FirmwareUpdater::listNumbers (const std::vector<int>& numbers)
{
    juce::StringArray items;

    for (const auto number : numbers)
        items.add (juce::String (number));

    return listInWords (items);
}

void FirmwareUpdater::updateOnly (const std::string& serialNumber)
{
    selectedSerialNumber = serialNumber;
}

void FirmwareUpdater::reportStage (Stage stage, double progress)
{
    const auto& single = stage == Stage::preparingDevice ? Texts::preparing
                       : stage == Stage::copyingImage  ? Texts::updating
                                                   : Texts::restarting;

    if (deviceCount <= 1)
        return onProgress (single, progress);

    const auto& several = stage == Stage::preparingDevice ? Texts::preparingOneOfSeveral
                        : stage == Stage::copyingImage  ? Texts::updatingOneOfSeveral
                                                    : Texts::restartingOneOfSeveral;
    onProgress (fillIn (several, juce::String (deviceNumber), deviceCount), progress);
}

//==============================================================================
bool FirmwareUpdater::acceptQuit()
{
    auto expected = DeviceState::free;

    if (! deviceState.compare_exchange_strong (expected, DeviceState::quitting)
          && expected != DeviceState::quitting)
        return false;

    cancelDownload();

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

    std::shared_ptr<juce::WaitableEvent> cancellation;

    {
        const std::lock_guard<std::mutex> guard (downloadLock);
        cancellation = cancellationDone;
    }

    return cancellation != nullptr && ! cancellation->wait ((double) remainingMs());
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
    BootDriveMounter mounter { [this] { return threadShouldExit(); } };
    juce::File writtenDrive;
    deviceNotRestarted = false;
    deviceNumber = deviceCount = 1;

    auto finish = [this, &mounter, &writtenDrive] (bool success, const juce::String& message)
    {
        mounter.unmountDrivesNotWritten (writtenDrive.getFullPathName().toStdString());
        releaseDevice();
        onFinished (success, message);
    };

    delivered = false;
    onProgress (Texts::lookingForDevice, -1.0);
    setDeviceUsbPort ({});

    auto found = findConnectedDevices();

    if (! selectedSerialNumber.empty())
    {
        // A device in its boot loader shows no serial number: only the one asked for counts.
        std::vector<DevicePlatform::UsbSerialPort> selected;

        for (const auto& port : found.serialPorts)
            if (port.serialNumber == selectedSerialNumber)
                selected.push_back (port);

        if (selected.empty())
            return finish (false, found.serialPorts.empty() ? Texts::error1 : serialNumberNotFoundText (selectedSerialNumber));

        if (selected.size() > 1)
            return finish (false, sameSerialNumberText (selectedSerialNumber, selected));

        found = { selected, {} };
    }

    // Beside a TW38 in its normal mode, a boot drive is another board's. Without one, nothing tells
    // which of several boot drives, mounted or not yet, is a TW38's, and writing another board's
    // would replace its firmware.
    if (! found.serialPorts.empty())
        found.bootDrives.clear();

    const auto unmountedBootDrives = found.serialPorts.empty() && found.bootDrives.size() < 2
                                         ? mounter.countUnmountedBootDrives (udisksListLimitMs) : 0;

    if (found.bootDrives.size() + (size_t) unmountedBootDrives > 1)
        return finish (false, Texts::error1SeveralBootDrives);

    // Without a serial port, a boot drive is the device waiting in its boot loader (after an
    // interrupted update, say), mounted or, labelled exactly as the boot loader labels it, not
    // yet. With one, every TW38 is signalled whatever else is there: a boot drive there now is
    // another board's.
    std::vector<std::unique_ptr<DeviceUpdate>> devices;

    for (const auto& port : found.serialPorts)
        devices.push_back (std::make_unique<DeviceUpdate> (*this, mounter, port, juce::File()));

    if (devices.empty())
    {
        const auto bootDrive = found.bootDrives.empty() ? juce::File() : found.bootDrives.front();

        if (bootDrive == juce::File() && unmountedBootDrives == 0)
            return finish (false, Texts::error1);

        devices.push_back (std::make_unique<DeviceUpdate> (*this, mounter, DevicePlatform::UsbSerialPort(), bootDrive));
    }

    juce::MemoryBlock image;

    if (! downloadFirmware (image))
    {
        if (stopRequested())
            return;

        return finish (false, Texts::error2);
    }

    if (! isValidFirmware (image))
        return finish (false, Texts::error3);

    // One atomic step against acceptQuit(): a quit accepted before this point (even once
    // the image is in) keeps the devices untouched, and one asked for after it is refused
    // until the last device's drive has gone.
    if (beforeClaimingDevice != nullptr)
        beforeClaimingDevice();

    if (threadShouldExit() || ! claimDevice())
        return;

    deviceCount = (int) devices.size();
    std::vector<int> notRestarted;

    for (deviceNumber = 1; deviceNumber <= deviceCount; ++deviceNumber)
    {
        auto& device = *devices[(size_t) deviceNumber - 1];
        const auto isLast = deviceNumber == deviceCount;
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
            return finish (false, deviceErrorText (outcome, device.serialPortPath(), deviceNumber, deviceCount, notRestarted));
        }

        // Only the owner's destruction stops a run here: no further device is begun then.
        if (! isLast && threadShouldExit())
        {
            deviceNotRestarted = true;
            return finish (true, Texts::notRestarted);
        }
    }

    finish (true, notRestarted.empty() ? successText (deviceCount) : notRestartedEnding (notRestarted, deviceCount));
}

//==============================================================================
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
bool FirmwareUpdater::waitFor (std::function<bool()> condition, int timeoutMs)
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

//==============================================================================
namespace
{
    constexpr int connectionTimeoutMs = 15000;
    constexpr int maximumRedirects = 5;
    constexpr size_t downloadPieceSize = 8192;
    constexpr size_t maximumImageSize = 16 * 1024 * 1024;

    bool isRedirect (int statusCode)
    {
        return statusCode == 301 || statusCode == 302 || statusCode == 303
            || statusCode == 307 || statusCode == 308;
    }

    // A download reads at most one piece past the size limit.
    constexpr size_t largestImageStorage = maximumImageSize + downloadPieceSize;

    // The announced length and the piece that finds the body's end, or a start that doubles.
    size_t initialImageStorage (juce::int64 announcedLength)
    {
        if (announcedLength <= 0)
            return 64 * 1024;

        return (size_t) std::min ((juce::int64) maximumImageSize, announcedLength) + downloadPieceSize;
    }

    /*  The image grows in few steps, never once per piece: an allocator that moves the block when
        it grows (the sanitizers' always do) would otherwise copy the whole image again for every
        8 KiB that arrive, up to 2000 times for a 16 MiB image.
    */
    void makeRoomForPiece (juce::MemoryBlock& storage, size_t used)
    {
        if (storage.getSize() - used >= downloadPieceSize)
            return;

        storage.setSize (std::min (std::max (used + downloadPieceSize, 2 * storage.getSize()), largestImageStorage));
    }
}

//==============================================================================
juce::WebInputStream* FirmwareUpdater::startRequest (const juce::String& address)
{
    // Requested exactly as given: the framework's parser would rebuild the query ('+' as
    // "%20", "a=" as "a"), and a signed address must reach its server byte for byte.
    auto stream = std::make_shared<juce::WebInputStream> (juce::URL::createWithoutParsing (address), false);
    stream->withExtraHeaders ("Cache-Control: no-cache\r\n")
           .withConnectionTimeout (connectionTimeoutMs)
           .withNumRedirectsToFollow (0);

    const std::lock_guard<std::mutex> guard (downloadLock);

    if (quitRequested())
        return nullptr;

    activeDownload = std::move (stream);
    activeDownloadCancelled = false;
    return activeDownload.get();
}

void FirmwareUpdater::endRequest()
{
    std::shared_ptr<juce::WebInputStream> ended;

    {
        const std::lock_guard<std::mutex> guard (downloadLock);
        ended = std::move (activeDownload);
    }

    // Released outside the lock: when this is the last reference, the stream's destructor
    // waits for the network library.
    ended.reset();
}

/*  Cancelling a request waits for the network library to let go of it, and while a name lookup
    runs, that is until the lookup gives up (as long as resolv.conf's timeouts allow when the name
    server does not answer). So the cancel runs on a thread of its own, holding the stream; the
    caller, the message thread among others, never waits. The update thread's read or connect
    returns once the cancel has gone through.
*/
void FirmwareUpdater::cancelDownload()
{
    std::shared_ptr<juce::WebInputStream> stream;
    auto done = std::make_shared<juce::WaitableEvent> (true);

    {
        const std::lock_guard<std::mutex> guard (downloadLock);

        if (activeDownload == nullptr || activeDownloadCancelled)
            return;

        activeDownloadCancelled = true;
        stream = activeDownload;
        cancellationDone = done;
    }

    auto cancel = [stream, done]() mutable
    {
        stream->cancel();
        stream.reset();
        done->signal();
    };

    // A std::thread rather than the framework's Thread::launch(), whose thread deletes itself
    // when the function ends and may do so while startThread() on this side still releases the
    // lock inside that same object.
    try
    {
        std::thread (cancel).detach();
    }
    catch (const std::system_error&)
    {
        cancel();
    }
}

/*  Requests the firmware address and follows its redirects one hop at a time, at most five
    of them. The framework would follow them unseen and to any scheme, so each hop is
    requested with redirects off and its Location is judged by RedirectPolicy before it is
    requested. Returns the connected stream of the last response (held in activeDownload),
    or nothing; statusCode is that response's.
*/
juce::WebInputStream* FirmwareUpdater::openFollowingRedirects (int& statusCode)
{
    const auto& firstAddress = settings.firmwareAddress;
    statusCode = 0;

    if (! RedirectPolicy::isAllowedFirstAddress (firstAddress))
        return nullptr;

    auto address = firstAddress;

    for (int redirects = 0;; ++redirects)
    {
        statusCode = 0;
        auto* stream = startRequest (address);

        if (stream == nullptr || ! stream->connect (nullptr))
            return nullptr;

        statusCode = stream->getStatusCode();
        const auto location = stream->getResponseHeaders()["Location"];

        if (! isRedirect (statusCode) || location.isEmpty())
            return stream;

        endRequest();

        if (redirects == maximumRedirects)
            return nullptr;

        address = RedirectPolicy::resolveLocation (address, location);

        if (! RedirectPolicy::isAllowedRedirect (firstAddress, address))
            return nullptr;
    }
}

bool FirmwareUpdater::downloadFirmware (juce::MemoryBlock& image)
{
    onProgress (Texts::downloading, -1.0);

    const juce::ErasedScopeGuard endOfRequest { [this] { endRequest(); } };

    int statusCode = 0;
    auto* stream = openFollowingRedirects (statusCode);

    if (stream == nullptr || statusCode != 200)
        return false;

    const auto announcedLength = stream->getTotalLength();
    const auto lengthAnnounced = announcedLength > 0;

    // The pieces are read straight into the image's storage, which is cut to what arrived.
    size_t received = 0;
    image.setSize (initialImageStorage (announcedLength));
    const juce::ErasedScopeGuard keepWhatArrived { [&] { image.setSize (received); } };

    while (! stream->isExhausted())
    {
        if (stopRequested())
            return false;

        makeRoomForPiece (image, received);

        // The size_t form keeps reading until the piece is full or the body ends.
        const auto bytesRead = stream->read (static_cast<char*> (image.getData()) + received, downloadPieceSize);

        if (bytesRead < 0)
            return false;

        if (bytesRead == 0)
            break;

        received += (size_t) bytesRead;

        if (received > maximumImageSize)
            return false;

        if (lengthAnnounced)
            onProgress (Texts::downloading, (double) received / (double) announcedLength);
    }

    // The framework's read() gives no negative count: a connection that breaks mid-body,
    // or a chunked body that stops short, shows only as the stream's error flag.
    if (stream->isError())
        return false;

    return ! lengthAnnounced || (juce::int64) received == announcedLength;
}

//==============================================================================
/*  Only what the device's boot loader takes: it ignores a block that breaks any of its rules
    (a "not main flash" block among them), and an ignored block never counts toward the image,
    so the device would wait for it in its boot loader. Such an image ends here, with the device
    untouched. Whole images only: the blocks are numbered 0 to N - 1 and each says N.
*/
bool FirmwareUpdater::isValidFirmware (const juce::MemoryBlock& image)
{
    constexpr size_t blockSize = 512;
    constexpr juce::uint32 magicStart0 = 0x0A324655, magicStart1 = 0x9E5D5157, magicEnd = 0x0AB16F30;
    constexpr juce::uint32 familyIdPresent = 0x00002000, notMainFlash = 0x00000001, rp2040FamilyId = 0xE48BFF56;
    constexpr juce::uint32 payloadSize = 256;
    constexpr juce::uint64 flashStart = 0x10000000, flashEnd = 0x11000000;

    const auto size = image.getSize();

    if (size == 0 || size % blockSize != 0)
        return false;

    const auto numBlocks = size / blockSize;
    const auto* bytes = static_cast<const juce::uint8*> (image.getData());

    for (size_t index = 0; index < numBlocks; ++index)
    {
        const auto* block = bytes + index * blockSize;
        const auto word = [block] (size_t offset) { return juce::ByteOrder::littleEndianInt (block + offset); };

        // Widened first, so that an address near the top of the 32-bit range cannot wrap past the window's end.
        const juce::uint64 targetAddress = word (12);

        const auto blockValid = word (0) == magicStart0
                             && word (4) == magicStart1
                             && word (508) == magicEnd
                             && (word (8) & familyIdPresent) != 0
                             && (word (8) & notMainFlash) == 0
                             && word (28) == rp2040FamilyId
                             && word (16) == payloadSize
                             && targetAddress >= flashStart
                             && targetAddress + payloadSize <= flashEnd
                             && targetAddress % payloadSize == 0
                             && word (20) == index
                             && word (24) == numBlocks;

        if (! blockValid)
            return false;
    }

    return true;
}

//==============================================================================
/*  Everything before the image's final block is written and synced piece by piece, so that
    a failure there (the drive full, the cable pulled) ends the copy. The boot loader restarts
    as the final block lands, so that block's write or sync may fail without that meaning
    anything: whether the image went in shows when the drive goes away.
*/
FirmwareUpdater::CopyOutcome FirmwareUpdater::copyFirmware (const juce::MemoryBlock& image, const juce::File& bootDrive)
{
    const auto target = bootDrive.getChildFile (firmwareFileName).getFullPathName().toStdString();
    std::unique_ptr<WritableFile> file;

    waitFor ([&]
             {
                 file = std::make_unique<WritableFile> (target);
                 return file->isOpen();
             },
             fileOpenTimeoutMs);

    if (file == nullptr || ! file->isOpen())
        return CopyOutcome::stoppedShort;

    const auto* data = static_cast<const char*> (image.getData());
    const auto size = image.getSize();
    const auto finalBlockStart = size - juce::jmin (size, uf2BlockSize);

    for (size_t offset = 0; offset < finalBlockStart; offset += copyChunkSize)
    {
        const auto length = juce::jmin (copyChunkSize, finalBlockStart - offset);

        if (! file->write (data + offset, length) || ! file->sync())
            return CopyOutcome::stoppedShort;

        reportStage (Stage::copyingImage, (double) (offset + length) / (double) size);
    }

    if (finalBlockStart < size && file->write (data + finalBlockStart, size - finalBlockStart))
    {
        [[maybe_unused]] const auto synced = file->sync();
        reportStage (Stage::copyingImage, 1.0);
    }

    return CopyOutcome::delivered;
}

//==============================================================================
FirmwareUpdater::ConnectedDevices FirmwareUpdater::findConnectedDevices() const
{
    ConnectedDevices found;
    found.serialPorts = DevicePlatform::listSerialPorts (deviceVendorId, deviceProductId, settings.deviceLocations);
    found.bootDrives = findBootDrives();

    return found;
}

std::vector<juce::File> FirmwareUpdater::findBootDrives() const
{
    std::vector<juce::File> drives;

    for (const auto& candidate : DevicePlatform::listBootDriveCandidates (settings.deviceLocations))
    {
        const auto drive = juce::File (juce::String::fromUTF8 (candidate.c_str()));

        // A mount point listed twice (one mount over another) is one drive.
        if (isBootDrive (drive) && std::find (drives.begin(), drives.end(), drive) == drives.end())
            drives.push_back (drive);
    }

    return drives;
}

juce::File FirmwareUpdater::findBootDrive() const
{
    for (const auto& candidate : DevicePlatform::listBootDriveCandidates (settings.deviceLocations))
    {
        const auto drive = juce::File (juce::String::fromUTF8 (candidate.c_str()));

        if (isBootDrive (drive))
            return drive;
    }

    return {};
}

bool FirmwareUpdater::isBootDrive (const juce::File& drive)
{
    // Any stick can carry the boot drive's name: its marker is read only if it is a small
    // plain file, so that a pipe, a device node or a link cannot stall or flood the search.
    const auto marker = DevicePlatform::readSmallPlainFile (drive.getChildFile ("INFO_UF2.TXT").getFullPathName().toStdString(),
                                                            maximumMarkerSize);

    if (! marker.has_value())
        return false;

    const auto text = juce::String::fromUTF8 (marker->data(), (int) marker->size());

    return text.indexOfIgnoreCase ("Raspberry Pi") >= 0
        || text.indexOfIgnoreCase ("RP2") >= 0;
}
