#include "FirmwareUpdater.h"
#include "DevicePlatform.h"
#include "RedirectPolicy.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#if VELMIR_LINUX_DESKTOP
 #include "BootDriveMounter_linux.h"
 #include "SerialPortAccess_linux.h"
#endif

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

#if ! VELMIR_LINUX_DESKTOP
namespace
{
    /** Where the system mounts every new drive by itself there is nothing to add. */
    struct BootDriveMounter
    {
        explicit BootDriveMounter (std::function<bool()>) {}
        bool findsUnmountedBootDrive()   { return false; }
        bool mountOverdueDrives()        { return false; }
    };
}
#endif

namespace
{
    const juce::String& bootModeFailureText ([[maybe_unused]] const std::string& devicePath)
    {
       #if VELMIR_LINUX_DESKTOP
        if (SerialPortAccess::isRefusedToThisUser (devicePath))
            return Texts::error4PortRefused;
       #endif

        return Texts::error4;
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
    auto finish = [this] (bool success, const juce::String& message)
    {
        releaseDevice();
        onFinished (success, message);
    };

    onProgress (Texts::lookingForDevice, -1.0);

    BootDriveMounter mounter { [this] { return threadShouldExit(); } };

    const auto devicePath = findDeviceSerialPort();
    auto bootDrive = findBootDrive();

    // Without a serial port, a boot loader's drive that nobody has mounted is the device all
    // the same: it is mounted before the copy. With one, the device is signalled as usual, and
    // an unmounted drive labelled alike (someone's stick) cannot take its place.
    const auto nothingFound = devicePath.empty() && bootDrive == juce::File();
    const auto bootDriveUnmounted = nothingFound && mounter.findsUnmountedBootDrive();

    if (nothingFound && ! bootDriveUnmounted)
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

    if (bootDrive == juce::File())
    {
        if (! bootDriveUnmounted && ! DevicePlatform::enterBootMode (devicePath))
            return finish (false, bootModeFailureText (devicePath));

        const auto bootDriveAppeared = waitFor ([this, &bootDrive, &mounter]
                                                {
                                                    bootDrive = findBootDrive();

                                                    if (bootDrive == juce::File() && mounter.mountOverdueDrives())
                                                        bootDrive = findBootDrive();

                                                    return bootDrive != juce::File();
                                                },
                                                settings.bootDriveTimeoutMs);

        if (! bootDriveAppeared)
            return finish (false, Texts::error5);
    }

    // A copy that stopped short never gave the boot loader a whole image, whatever the
    // drive does next (a person may pull the cable and plug it in again).
    if (copyFirmware (image, bootDrive) != CopyOutcome::everyByteWritten)
        return finish (false, Texts::error6);

    onProgress (Texts::restarting, -1.0);

    const auto bootDriveGone = waitFor ([this]
                                        {
                                            const auto drive = findBootDrive();
                                            return drive == juce::File()
                                                || access (drive.getFullPathName().toRawUTF8(), F_OK) != 0;
                                        },
                                        settings.driveGoneTimeoutMs);

    if (! bootDriveGone)
        return finish (false, Texts::error6);

    releaseDevice();

    const auto serialPortBack = waitFor ([this] { return ! findDeviceSerialPort().empty(); },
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
    auto stream = std::make_unique<juce::WebInputStream> (juce::URL::createWithoutParsing (address), false);
    stream->withExtraHeaders ("Cache-Control: no-cache\r\n")
           .withConnectionTimeout (connectionTimeoutMs)
           .withNumRedirectsToFollow (0);

    const std::lock_guard<std::mutex> guard (downloadLock);

    if (quitRequested())
        return nullptr;

    activeDownload = std::move (stream);
    return activeDownload.get();
}

void FirmwareUpdater::endRequest()
{
    const std::lock_guard<std::mutex> guard (downloadLock);
    activeDownload.reset();
}

void FirmwareUpdater::cancelDownload()
{
    const std::lock_guard<std::mutex> guard (downloadLock);

    if (activeDownload != nullptr)
        activeDownload->cancel();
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
bool FirmwareUpdater::isValidFirmware (const juce::MemoryBlock& image)
{
    constexpr size_t blockSize = 512;
    constexpr juce::uint32 magicStart0 = 0x0A324655, magicStart1 = 0x9E5D5157, magicEnd = 0x0AB16F30;
    constexpr juce::uint32 familyIdPresent = 0x00002000, rp2040FamilyId = 0xE48BFF56;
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
namespace
{
    struct ScopedDescriptor
    {
        ~ScopedDescriptor()
        {
            if (descriptor >= 0)
                close (descriptor);
        }

        const int descriptor;
    };

    bool writeWhole (int descriptor, const char* data, size_t length)
    {
        while (length > 0)
        {
            const auto written = write (descriptor, data, length);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
                return false;

            data += written;
            length -= (size_t) written;
        }

        return true;
    }
}

FirmwareUpdater::CopyOutcome FirmwareUpdater::copyFirmware (const juce::MemoryBlock& image, const juce::File& bootDrive)
{
    const auto target = bootDrive.getChildFile (firmwareFileName);
    int descriptor = -1;

    waitFor ([&]
             {
                 // Never through a link or into a device node that a look-alike volume
                 // carries under this name; close-on-exec, so that a program started
                 // meanwhile (the browser, from the link) does not inherit it.
                 descriptor = DevicePlatform::openPlainFile (target.getFullPathName().toStdString(), O_WRONLY | O_CREAT);
                 return descriptor >= 0;
             },
             fileOpenTimeoutMs);

    if (descriptor < 0)
        return CopyOutcome::stoppedShort;

    // The file is not truncated: writing starts at its beginning.
    const ScopedDescriptor file { descriptor };

    const auto* data = static_cast<const char*> (image.getData());
    const auto size = image.getSize();
    size_t written = 0;

    for (size_t offset = 0; offset < size; offset += copyChunkSize)
    {
        const auto length = juce::jmin (copyChunkSize, size - offset);

        if (! writeWhole (file.descriptor, data + offset, length))
            break;

        written = offset + length;

        // The boot loader may restart the moment the last block lands, so a failure to
        // sync after every byte went out does not count against the copy.
        if (fsync (file.descriptor) != 0)
            break;

        onProgress (Texts::updating, (double) written / (double) size);
    }

    return written == size ? CopyOutcome::everyByteWritten : CopyOutcome::stoppedShort;
}

//==============================================================================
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
