#include "FirmwareUpdater.h"
#include "device/BootDriveMounter.h"
#include "device/DevicePlatform.h"
#include "update/RedirectPolicy.h"
#include "device/WritableFile.h"

#include <set>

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
    }

    constexpr int pollIntervalMs = 200;
    constexpr int fileOpenTimeoutMs = 3000;
    constexpr size_t copyChunkSize = 32768;
    constexpr size_t maximumMarkerSize = 4096;   // the boot loader's own is about a hundred bytes
}

namespace
{
    constexpr int udisksListLimitMs = 3000;
    constexpr size_t uf2BlockSize = 512;

    const juce::String& bootModeFailureText (const std::string& devicePath)
    {
        return DevicePlatform::isSerialPortRefusedToThisUser (devicePath) ? Texts::error4PortRefused : Texts::error4;
    }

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
FirmwareUpdater::FirmwareUpdater (ProgressCallback progressCallback, FinishedCallback finishedCallback)
    : FirmwareUpdater (std::move (progressCallback), std::move (finishedCallback), UpdaterSettings())
{
}

FirmwareUpdater::FirmwareUpdater (ProgressCallback progressCallback, FinishedCallback finishedCallback,
                                  UpdaterSettings updaterSettings)
    : juce::Thread ("Firmware updater"),
      onProgress (std::move (progressCallback)),
      onFinished (std::move (finishedCallback)),
      settings (std::move (updaterSettings))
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

//==============================================================================
bool FirmwareUpdater::acceptQuit()
{
    auto expected = DeviceState::free;

    if (! deviceState.compare_exchange_strong (expected, DeviceState::quitting)
          && expected != DeviceState::quitting)
        return false;

    cancelDownload();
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

    auto finish = [this, &mounter, &writtenDrive] (bool success, const juce::String& message)
    {
        mounter.unmountDrivesNotWritten (writtenDrive.getFullPathName().toStdString());
        releaseDevice();
        onFinished (success, message);
    };

    delivered = false;
    onProgress (Texts::lookingForDevice, -1.0);

    const auto devicePath = findDeviceSerialPort();
    const auto driveAtFirstSearch = findBootDrive();
    const auto deviceInNormalMode = ! devicePath.empty();

    // The USB port of the device that is signalled: its serial port going and coming back, and its
    // boot drive, are looked for there alone, since a second TW38 may sit on another port. Where
    // the system cannot tell the port, any port with the device's ids counts, as any drive does.
    auto usbPort = deviceInNormalMode ? DevicePlatform::findSerialPortUsbPort (deviceVendorId, deviceProductId, devicePath,
                                                                               settings.deviceLocations)
                                      : std::string();
    setDeviceUsbPort (usbPort);

    // Without the serial port, a boot drive is the device waiting in its boot loader (after an
    // interrupted update, say), mounted or, labelled exactly as the boot loader labels it, not
    // yet. With it, the device is signalled whatever else is there: a boot drive there now is
    // another board's.
    auto bootDrive = deviceInNormalMode ? juce::File() : driveAtFirstSearch;
    const auto bootDriveUnmounted = ! deviceInNormalMode && bootDrive == juce::File()
                                     && mounter.findsUnmountedBootDrive (udisksListLimitMs);

    if (! deviceInNormalMode && bootDrive == juce::File() && ! bootDriveUnmounted)
        return finish (false, Texts::error1);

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
    // the image is in) keeps the device untouched, and one asked for after it is refused
    // until the drive has gone.
    if (beforeClaimingDevice != nullptr)
        beforeClaimingDevice();

    if (threadShouldExit() || ! claimDevice())
        return;

    onProgress (Texts::preparing, -1.0);

    // The success text needs the device's serial port to have gone (into the boot loader) and come back.
    auto serialPortWentAway = ! deviceInNormalMode;
    const auto serialPortPresent = [this, &serialPortWentAway, &usbPort]
    {
        const auto present = ! DevicePlatform::findSerialPortOnUsbPort (deviceVendorId, deviceProductId, usbPort,
                                                                        settings.deviceLocations).empty();
        serialPortWentAway = serialPortWentAway || ! present;
        return present;
    };

    if (bootDrive == juce::File())
    {
        // Everything from here to the drive, udisks' calls included, shares one time limit.
        const TimeBudget budget { settings.bootDriveTimeoutMs };
        std::set<std::string> drivesBeforeSignal;

        if (deviceInNormalMode)
        {
            drivesBeforeSignal = listMountedBootDriveKeys();
            mounter.leaveAloneDrivesPresentNow (juce::jmin (udisksListLimitMs, budget.msLeft()));

            // The port of the device that is signalled, as it is now: moved to another USB port
            // since the first search (during the download, say), it goes into its boot loader there.
            usbPort = DevicePlatform::findSerialPortUsbPort (deviceVendorId, deviceProductId, devicePath, settings.deviceLocations);
            setDeviceUsbPort (usbPort);

            if (! DevicePlatform::enterBootMode (devicePath))
                return finish (false, bootModeFailureText (devicePath));
        }

        const auto bootDriveAppeared = waitFor ([&]
                                                {
                                                    bootDrive = findBootDriveNotAmong (drivesBeforeSignal, usbPort);

                                                    if (bootDrive == juce::File() && mounter.mountOverdueDrives (budget.msLeft()))
                                                        bootDrive = findBootDriveNotAmong (drivesBeforeSignal, usbPort);

                                                    serialPortPresent();
                                                    return bootDrive != juce::File();
                                                },
                                                budget.msLeft());

        if (! bootDriveAppeared)
            return finish (false, Texts::error5);
    }

    const auto writtenDriveKey = mountedDriveKey (bootDrive);
    writtenDrive = bootDrive;

    // A device found in its boot loader comes back on the port of its drive.
    if (usbPort.empty() && ! deviceInNormalMode)
    {
        usbPort = DevicePlatform::findVolumeUsbPort (bootDrive.getFullPathName().toStdString(), settings.deviceLocations);
        setDeviceUsbPort (usbPort);
    }

    // A copy that stopped short never gave the boot loader a whole image, whatever the
    // drive does next (a person may pull the cable and plug it in again).
    if (copyFirmware (image, bootDrive) != CopyOutcome::delivered)
        return finish (false, Texts::error6);

    delivered = true;

    onProgress (Texts::restarting, -1.0);

    // The drive that was written, not any boot drive: another board's may stay mounted.
    const auto bootDriveGone = waitFor ([&]
                                        {
                                            serialPortPresent();
                                            return ! bootDrive.isDirectory() || mountedDriveKey (bootDrive) != writtenDriveKey;
                                        },
                                        settings.driveGoneTimeoutMs);

    if (! bootDriveGone)
        return finish (false, Texts::error6);

    releaseDevice();

    const auto serialPortBack = waitFor ([&] { return serialPortPresent() && serialPortWentAway; },
                                         settings.serialPortTimeoutMs);

    finish (true, serialPortBack ? Texts::success : Texts::notRestarted);
}

//==============================================================================
bool FirmwareUpdater::waitFor (std::function<bool()> condition, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();

    for (;;)
    {
        if (condition())
            return true;

        if (stopRequested())
            return false;

        const auto elapsed = static_cast<juce::uint32> (juce::Time::getMillisecondCounter() - start);

        if (elapsed >= static_cast<juce::uint32> (juce::jmax (0, timeoutMs)))
            return false;

        wait (pollIntervalMs);
    }
}

std::string FirmwareUpdater::findDeviceSerialPort() const
{
    return DevicePlatform::findSerialPort (deviceVendorId, deviceProductId, settings.deviceLocations);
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

    if (! juce::Thread::launch (cancel))
        cancel();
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

    char piece[downloadPieceSize];

    while (! stream->isExhausted())
    {
        if (stopRequested())
            return false;

        // The size_t form keeps reading until the piece is full or the body ends.
        const auto bytesRead = stream->read (piece, downloadPieceSize);

        if (bytesRead < 0)
            return false;

        if (bytesRead == 0)
            break;

        image.append (piece, (size_t) bytesRead);

        if (image.getSize() > maximumImageSize)
            return false;

        if (lengthAnnounced)
            onProgress (Texts::downloading, (double) image.getSize() / (double) announcedLength);
    }

    // The framework's read() gives no negative count: a connection that breaks mid-body,
    // or a chunked body that stops short, shows only as the stream's error flag.
    if (stream->isError())
        return false;

    return ! lengthAnnounced || (juce::int64) image.getSize() == announcedLength;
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

        onProgress (Texts::updating, (double) (offset + length) / (double) size);
    }

    if (finalBlockStart < size && file->write (data + finalBlockStart, size - finalBlockStart))
    {
        [[maybe_unused]] const auto synced = file->sync();
        onProgress (Texts::updating, 1.0);
    }

    return CopyOutcome::delivered;
}

//==============================================================================
std::string FirmwareUpdater::mountedDriveKey (const juce::File& drive) const
{
    const auto path = drive.getFullPathName().toStdString();
    return path + "\n" + DevicePlatform::mountIdentity (path, settings.deviceLocations);
}

std::set<std::string> FirmwareUpdater::listMountedBootDriveKeys() const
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
juce::File FirmwareUpdater::findBootDriveNotAmong (const std::set<std::string>& earlierDrives, const std::string& usbPort) const
{
    juce::File onUnknownPort;

    for (const auto& candidate : DevicePlatform::listBootDriveCandidates (settings.deviceLocations))
    {
        const auto drive = juce::File (juce::String::fromUTF8 (candidate.c_str()));

        if (earlierDrives.count (mountedDriveKey (drive)) != 0 || ! isBootDrive (drive))
            continue;

        const auto drivePort = usbPort.empty() ? std::string() : DevicePlatform::findVolumeUsbPort (candidate, settings.deviceLocations);

        if (drivePort == usbPort)
            return drive;

        if (drivePort.empty() && onUnknownPort == juce::File())
            onUnknownPort = drive;
    }

    return onUnknownPort;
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
