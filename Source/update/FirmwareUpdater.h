#pragma once

#include "device/DeviceChangeWatcher.h"
#include "device/DevicePlatform.h"
#include "update/DeviceIdentity.h"
#include "update/DeviceSearch.h"
#include "update/DeviceSelection.h"
#include "update/FirmwareDownloader.h"
#include "update/FirmwareFile.h"
#include "update/FirmwareImageChecker.h"
#include "update/UpdateHost.h"
#include "update/UpdaterSettings.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BootDriveMounter;
class DeviceUpdate;

//==============================================================================
/**
    The background thread that performs one firmware update per start: it finds the
    device, downloads and checks the image, and then updates each device in turn (sends it
    into its boot loader, copies the image onto its boot drive and watches it come back).

    It shows nothing itself: every status change goes out through onProgress, and the
    end of a run through onFinished, both called on this thread.
*/
class FirmwareUpdater final : public juce::Thread
{
public:
    using ProgressCallback = std::function<void (const juce::String& message, double progress)>;
    using FinishedCallback = std::function<void (bool success, const juce::String& message)>;

    FirmwareUpdater (ProgressCallback onProgress, FinishedCallback onFinished);

    /** Reaches the device, the volumes and the web server through the given settings. */
    FirmwareUpdater (ProgressCallback onProgress, FinishedCallback onFinished, UpdaterSettings settings);

    ~FirmwareUpdater() override;

    /** One complete update, from the first search to the final report. */
    void run() override;

    /** True when the image is a whole UF2 image for the flash of the device's chip, every block
        of which the device's boot loader takes.
    */
    static bool isValidFirmware (const juce::MemoryBlock& image)    { return FirmwareImageChecker::isValid (image); }

    /** The volume directory of the first mounted boot drive, or juce::File() when none is mounted. */
    juce::File findBootDrive() const                                { return search.findBootDrive(); }

    /** What is connected now: the TW38s' serial ports in a stable order (by USB port), and the
        mounted boot drives. A boot drive may be a TW38 in its boot loader only when no TW38
        serial port is there; beside one, it is another board's.
    */
    using ConnectedDevices = DeviceSearch::ConnectedDevices;
    ConnectedDevices findConnectedDevices() const                   { return search.findConnectedDevices(); }

    /** Which devices a run would update now, or why it would update none: the one decision
        that the run takes, for the command's list.
    */
    DeviceSelection selectDevices() const;

    /** Makes the next runs update only the TW38 with this USB serial number (in its normal
        mode); empty, the default, updates every one. Called before the thread is started.
    */
    void updateOnly (const std::string& serialNumber);

    /** Makes the next runs take the image from the owner's file at this path ("-" for standard
        input) where they would download it, with no request to the network; empty, the default,
        downloads it from the maker's server. Called before the thread is started.
    */
    void updateFromFile (const std::string& path);

    //==============================================================================
    static constexpr int deviceVendorId = DeviceIdentity::vendorId;
    static constexpr int deviceProductId = DeviceIdentity::productId;
    static constexpr const char* deviceName = DeviceIdentity::name;

    /** The name of the file written into the boot drive's root. */
    static constexpr const char* firmwareFileName = DeviceIdentity::firmwareFileName;

    /** The final text of a run whose image went in but whose device did not come back in
        time; it comes with success true, and asks for the device to be turned off and on.
    */
    static const juce::String& notRestartedText()                       { return UpdateTexts::notRestarted(); }

    /** True for every text of a run that ended with a device copied but not back in time (with
        several devices, the text names which).
    */
    static bool isNotRestartedText (const juce::String& finalText)      { return UpdateTexts::isNotRestarted (finalText); }

    /** True when, in the latest run, a device whose image went in did not come back in time,
        although the run may have gone on and ended otherwise. Set before the final report.
    */
    bool aDeviceDidNotRestart() const noexcept      { return deviceNotRestarted.load(); }

    /** The USB port of the device that the latest run reached last (named as by
        DevicePlatform::findSerialPortUsbPort): where its serial port was at the first search, or,
        for a device found in its boot loader, where its drive is. Empty before a run, or when the
        system could not tell. Set before the run's final report, from which it may be read.
    */
    std::string deviceUsbPort() const;

    //==============================================================================
    /** True while a run is changing the device: from just before it is first touched
        until its boot drive has gone away after the copy. Quit requests are refused meanwhile.
    */
    bool deviceBusy() const noexcept    { return deviceState.load() == DeviceState::busy; }

    /** True from the moment the latest run delivered the whole image to the device it is
        changing (the last one it reached); false before, and for a run whose last device did not
        get it (an error before or during its copy).
    */
    bool imageDelivered() const noexcept    { return delivered.load(); }

    /** Decides a request to quit, in one atomic step against the update thread's claim on
        the device: either the device is not being changed, and then no run touches it any
        more (a download in progress is cancelled, so the thread ends soon), or it is, and
        the request is refused. Returns true when the application may quit.

        Never waits: the download is cancelled on a thread of its own, since cancelling waits
        for the network library, and a name lookup that a silent name server keeps may hold
        it for many seconds.
    */
    bool acceptQuit();

    /** For the owner's shutdown, once acceptQuit() returned true: waits up to graceMs for the
        update thread to end. True when it still has not, held inside the network library by a
        lookup that does not give up. The device has not been touched then and no run can touch
        it any more, so the owner may end its process at once instead of destroying this
        object, whose destructor would wait for the thread.
    */
    bool isStuckAfterQuit (int graceMs);

private:
    //==============================================================================
    ProgressCallback onProgress;
    FinishedCallback onFinished;

    enum class DeviceState { free, busy, quitting };

    const UpdaterSettings settings;
    const DeviceSearch search;
    FirmwareDownloader download;
    std::atomic<DeviceState> deviceState { DeviceState::free };
    std::atomic<bool> delivered { false };

    // Called on the update thread just before the claim; set by tests only, to place a quit
    // request exactly there.
    std::function<void()> beforeClaimingDevice;

    bool claimDevice();
    void releaseDevice();
    bool quitRequested() const noexcept;
    bool stopRequested() const;

    // The devices that a run updates, in order; none, with the final text why.
    struct DeviceChoice
    {
        std::vector<std::unique_ptr<DeviceUpdate>> devices;
        juce::String refusal;
    };

    void runSteps();
    DeviceChoice chooseDevices();
    DeviceSelection selectDevices (BootDriveMounter& driveMounter) const;
    bool downloadFirmware (juce::MemoryBlock& image);
    void finish (bool success, const juce::String& message);
    juce::String unforeseenFailureText() const;

    // What the run in progress has done, for its final report; the update thread's own.
    enum class Step { findingDevices, fetchingImage, changingDevices };
    std::unique_ptr<BootDriveMounter> mounter;
    juce::File writtenDrive;
    std::vector<int> notRestarted;
    Step stepReached = Step::findingDevices;
    bool finalReportMade = false;
    bool bootDriveLeftAlone = false;

    // The owner's file that the image comes from, or nothing for the maker's server.
    std::unique_ptr<FirmwareFile> firmwareFile;

    /** Downloads the image or reads it from the owner's file; the final text when it fails. */
    juce::String obtainFirmware (juce::MemoryBlock& image);

    /** Error 3, naming the owner's file where the image came from one. */
    juce::String imageNotValidText() const;

    //==============================================================================
    // What each device's update is handed: its reports, its waits.
    const UpdateHost host;

    void reportDeviceStage (UpdateTexts::Stage stage, double progress);
    bool waitForDeviceChange (std::function<bool()> condition, int timeoutMs);
    void setDeviceUsbPort (const std::string& usbPort);

    // Starts, for each wait, what wakes it when the device or its drive may have changed (this
    // system's watcher; tests put a stand-in here). Nothing started leaves the wait to its polls.
    using ChangeWatcherStarter = std::function<std::unique_ptr<DeviceChangeWatcher> (std::function<void()> onChange)>;
    ChangeWatcherStarter startChangeWatcher;
    std::unique_ptr<DeviceChangeWatcher> startChangeWatcherIfPossible();

    mutable std::mutex usbPortLock;
    std::string lastDeviceUsbPort;

    // Which device of how many the run is at: the stage texts say so when there are several.
    int deviceNumber = 1, deviceCount = 1;
    std::string selectedSerialNumber;
    std::atomic<bool> deviceNotRestarted { false };

    friend struct FirmwareUpdaterTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpdater)
};
