#include "ExpectedReports.h"
#include "FillingDrive.h"
#include "FirmwareUpdaterTestAccess.h"
#include "LocalHttpServer.h"
#include "SimulatedDevice.h"
#include "Uf2TestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace
{
    constexpr int anHourMs = 60 * 60 * 1000;

    struct Report
    {
        bool isFinal = false;
        juce::String message;
        double progress = 0.0;
        bool success = false;
        bool deviceBusy = false;
    };

    //==============================================================================
    /** One updater wired to a simulated device and the tests' web server, recording
        every report with the state of deviceBusy at that moment.
    */
    class UpdateRun
    {
    public:
        UpdateRun (const DeviceLocations& locations, const std::string& firmwareAddress,
             std::function<void (FirmwareUpdater&, const Report&)> onReport = {},
             std::function<void (UpdaterSettings&)> adjustSettings = {})
            : reportHook (std::move (onReport))
        {
            UpdaterSettings settings;
            settings.deviceLocations = locations;
            settings.firmwareAddress = firmwareAddress;
            settings.bootDriveTimeoutMs = 1500;
            settings.driveGoneTimeoutMs = 1500;
            settings.serialPortTimeoutMs = 1000;

            if (adjustSettings)
                adjustSettings (settings);

            updater = std::make_unique<FirmwareUpdater> ([this] (const juce::String& m, double p) { record ({ false, m, p, false }); },
                                                         [this] (bool s, const juce::String& m) { record ({ true, m, 0.0, s }); },
                                                         settings);
        }

        /** Starts a run and waits for the thread to end. */
        void runToEnd()
        {
            updater->startThread();
            waitForEnd();
        }

        void waitForEnd()
        {
            for (int i = 0; i < 2000 && updater->isThreadRunning(); ++i)
                juce::Thread::sleep (5);

            ASSERT_FALSE (updater->isThreadRunning());
        }

        std::vector<Report> reports() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            return recorded;
        }

        std::vector<juce::String> messages() const
        {
            std::vector<juce::String> result;

            for (const auto& r : reports())
                if (result.empty() || result.back() != r.message)
                    result.push_back (r.message);

            return result;
        }

        int finalReports() const
        {
            int count = 0;

            for (const auto& r : reports())
                count += r.isFinal ? 1 : 0;

            return count;
        }

        Report last() const   { return reports().back(); }

        bool wasEverBusy() const
        {
            for (const auto& r : reports())
                if (r.deviceBusy)
                    return true;

            return false;
        }

        std::unique_ptr<FirmwareUpdater> updater;

    private:
        void record (Report report)
        {
            report.deviceBusy = updater->deviceBusy();

            {
                const std::lock_guard<std::mutex> guard (lock);
                recorded.push_back (report);
            }

            if (reportHook)
                reportHook (*updater, report);
        }

        std::function<void (FirmwareUpdater&, const Report&)> reportHook;
        mutable std::mutex lock;
        std::vector<Report> recorded;
    };

    std::string imageBody (int blocks)
    {
        const auto image = Uf2TestImage::make (blocks);
        return { static_cast<const char*> (image.getData()), image.getSize() };
    }

    bool portSetTo1200Baud (const std::string& path)
    {
        const auto fd = open (path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        termios settings {};
        const auto ok = fd >= 0 && tcgetattr (fd, &settings) == 0;

        if (fd >= 0)
            close (fd);

        return ok && cfgetospeed (&settings) == B1200;
    }

    DeviceLocations nothingConnected (const juce::File& directory)
    {
        DeviceLocations locations;
        locations.sysfsRoot = directory.getFullPathName().toStdString();
        locations.mountTable = directory.getChildFile ("mountinfo").getFullPathName().toStdString();
        locations.volumesDirectory = locations.sysfsRoot;
        return locations;
    }
}

//==============================================================================
TEST (UpdateSequence, NothingConnectedEndsWithError1BeforeAnyDownload)
{
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (4)));
    juce::TemporaryFile empty;
    empty.getFile().createDirectory();

    UpdateRun run (nothingConnected (empty.getFile()), server.addressOf ("/firmware.uf2"));
    run.runToEnd();

    EXPECT_EQ (run.messages(), (std::vector<juce::String> { looking, error1 }));
    EXPECT_FALSE (run.last().success);
    EXPECT_FALSE (run.wasEverBusy());
    EXPECT_TRUE (server.getRequests().empty());
}

TEST (UpdateSequence, FromNormalModeUpdatesTheDevice)
{
    SimulatedDevice device;
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (160)));

    UpdateRun run (device.locations(), server.addressOf ("/products/46/files/VelmirTW38.uf2.bin"));
    run.runToEnd();

    EXPECT_EQ (run.messages(), (std::vector<juce::String> { looking, downloading, preparing, updating, restarting, updated }));
    EXPECT_TRUE (run.last().success);
    EXPECT_EQ (run.finalReports(), 1);
    EXPECT_EQ (device.bootModeSignalCount(), 1);
    EXPECT_TRUE (device.flashedImage() == Uf2TestImage::make (160));

    // deviceBusy: up from "Preparing the device..." through the copy and the drive's
    // disappearance, down again by the final report.
    for (const auto& r : run.reports())
    {
        SCOPED_TRACE (r.message);
        const auto changingDevice = r.message == preparing || r.message == updating || r.message == restarting;
        EXPECT_EQ (r.deviceBusy, changingDevice);
    }

    const auto requests = server.getRequests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].method, "GET");
    EXPECT_EQ (requests[0].header ("Cache-Control").value_or (""), "no-cache");
}

TEST (UpdateSequence, ABootDriveFoundWithoutTheSerialPortIsUsedWithoutTheBootModeSignal)
{
    SimulatedDevice::Behaviour behaviour;
    behaviour.startInBootLoader = true;
    behaviour.serialPortAtStart = false;
    SimulatedDevice device (behaviour);
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (8)));

    UpdateRun run (device.locations(), server.addressOf ("/f"));
    run.runToEnd();

    EXPECT_EQ (run.messages(), (std::vector<juce::String> { looking, downloading, preparing, updating, restarting, updated }));
    EXPECT_EQ (device.bootModeSignalCount(), 0);
    EXPECT_FALSE (portSetTo1200Baud (device.serialPortPath()));
    EXPECT_TRUE (device.flashedImage() == Uf2TestImage::make (8));
}

// Makers keep other RP2040 boards on the desk, whose boot drives look exactly like the
// device's: only the device's own drive, the one that comes after its signal (and, where the
// system can tell, on its USB port), is ever written, and only the device's return is success.
TEST (UpdateSequence, OnlyTheDeviceTheUserHasIsUpdated)
{
    struct Case
    {
        const char* name;
        bool otherDriveAtStart, deviceIgnoresTheSignal, otherDriveAfterTheSignal, otherPortKnown;
        juce::String ending;
        bool otherDriveWritten;
        bool secondTw38DuringDownload = false;
        bool inBootLoaderNeverBack = false;     // found in its boot loader, and never restarts
    };

    const Case cases[] = {
        { "another board's drive mounted before the signal",         true,  false, false, true,  updatedBesideABootDrive, false },
        { "... and its USB port cannot be told",                      true,  false, false, false, updatedBesideABootDrive, false },
        { "another board's drive after the signal, on another port",  false, true,  true,  true,  error5,       false },
        { "... on a port that cannot be told: no success without the device's port going and coming back",
                                                                      false, true,  true,  false, notRestarted, true },
        { "a second TW38 plugged into another USB port during the download: only the device's port going and coming back counts",
                                                                      false, false, false, true,  updated,      false, true },
        { "... the device, found in its boot loader, never comes back: the warning, judged on its drive's USB port",
                                                                      false, false, false, true,  notRestarted, false, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulatedDevice::Behaviour behaviour;
        behaviour.ignoreTouch = c.deviceIgnoresTheSignal;
        behaviour.startInBootLoader = behaviour.neverComeBack = c.inBootLoaderNeverBack;
        behaviour.serialPortAtStart = ! c.inBootLoaderNeverBack;
        SimulatedDevice device (behaviour);
        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok (imageBody (8)));

        if (c.otherDriveAtStart)
            device.setOtherBoardDriveMounted (true, c.otherPortKnown);

        // Someone puts the other board into its boot loader just after the device was signalled.
        std::thread otherBoard ([&]
                                {
                                    for (int i = 0; i < 1000 && c.otherDriveAfterTheSignal && device.bootModeSignalCount() == 0; ++i)
                                        juce::Thread::sleep (5);

                                    if (c.otherDriveAfterTheSignal)
                                        device.setOtherBoardDriveMounted (true, c.otherPortKnown);
                                });

        UpdateRun run (device.locations(), server.addressOf ("/f"),
                       [&] (FirmwareUpdater&, const Report& r)
                       {
                           if (c.secondTw38DuringDownload && r.message == downloading)
                               device.plugSecondDevice();

                           // That board's boot loader restarts too, once a file is in.
                           if (c.otherDriveAfterTheSignal && r.message == restarting)
                               device.setOtherBoardDriveMounted (false);
                       });
        run.runToEnd();
        otherBoard.join();

        EXPECT_EQ (run.last().message, c.ending);
        EXPECT_EQ (device.bootModeSignalCount(), c.inBootLoaderNeverBack ? 0 : 1);
        EXPECT_EQ (device.isFlashed(), c.ending.startsWith (updated) || c.inBootLoaderNeverBack);
        EXPECT_EQ (device.otherBoardDriveDirectory().getChildFile (FirmwareUpdater::firmwareFileName).exists(), c.otherDriveWritten);
        EXPECT_EQ (device.otherBoardDriveDirectory().getNumberOfChildFiles (juce::File::findFiles), c.otherDriveWritten ? 3 : 2);
        EXPECT_FALSE (device.secondDeviceSawTheSignal());
    }
}

// The list is made before the download; the device is then unplugged and another TW38, with
// another serial number, is given its serial port's name. The device listed is gone: nothing is
// signalled, whatever has the name now.
TEST (UpdateSequence, ASerialPortNameTakenOverByAnotherTw38IsNeverSignalled)
{
    struct Case { const char* name; std::string onlySerialNumber; };

    const Case cases[] = {
        { "every TW38", {} },
        { "the one TW38 asked for by its serial number", SimulatedDevice::serialNumber },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulatedDevice device;
        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok (imageBody (8)));

        UpdateRun run (device.locations(), server.addressOf ("/f"),
                       [&] (FirmwareUpdater&, const Report& r)
                       {
                           if (r.message == downloading)
                               device.giveSerialPortNameToAnotherTw38();
                       });
        run.updater->updateOnly (c.onlySerialNumber);
        run.runToEnd();

        EXPECT_EQ (run.last().message, error4);
        EXPECT_EQ (device.bootModeSignalCount(), 0);
        EXPECT_FALSE (portSetTo1200Baud (device.serialPortPath()));
        EXPECT_FALSE (device.isFlashed());
    }
}

TEST (UpdateSequence, FailuresBeforeTheDeviceIsTouchedLeaveItAlone)
{
    struct Case { const char* name; LocalHttpServer::Response response; juce::String ending; };

    const Case cases[] = {
        { "404", LocalHttpServer::Response::withStatus (404, "not here"), error2 },
        { "HTML page", LocalHttpServer::Response::ok ("<html><body>Maintenance</body></html>"), error3 },
        { "image of another chip", [] { auto image = Uf2TestImage::make (2);
                                        Uf2TestImage::setField (image, 1, Uf2TestImage::familyId, 0x68ED2B88);
                                        return LocalHttpServer::Response::ok ({ static_cast<const char*> (image.getData()), image.getSize() }); }(),
          error3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulatedDevice device;
        LocalHttpServer server;
        server.respondAlways (c.response);

        UpdateRun run (device.locations(), server.addressOf ("/f"));
        run.runToEnd();

        EXPECT_EQ (run.messages(), (std::vector<juce::String> { looking, downloading, c.ending }));
        EXPECT_FALSE (run.last().success);
        EXPECT_FALSE (run.wasEverBusy());
        EXPECT_EQ (device.bootModeSignalCount(), 0);
    }
}

TEST (UpdateSequence, DeviceFaultsEndWithTheirOwnTexts)
{
    struct Case
    {
        const char* name;
        std::function<void (SimulatedDevice::Behaviour&)> configure;
        bool unplugDuringDownload;
        juce::String ending;
        bool success;
        bool imageDelivered;    // what a quit after the run may report depends on it
    };

    const auto error5Prefix = juce::String ("Error 5: the device did not respond.\n");

    const Case cases[] = {
        { "unplugged after the first search", [] (auto&) {}, true, error4, false, false },
        { "boot-mode signal ignored", [] (auto& b) { b.ignoreTouch = true; }, false, error5Prefix, false, false },
        { "drive never goes away", [] (auto& b) { b.neverLeaveBootLoader = true; }, false, error6, false, true },
        { "serial port never returns", [] (auto& b) { b.neverComeBack = true; }, false, notRestarted, true, true },
        { "no fault: the drive mounted by hand, whose mount stays after its device has gone",
          [] (auto& b) { b.mountLingers = true; }, false, updated, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulatedDevice::Behaviour behaviour;
        c.configure (behaviour);
        SimulatedDevice device (behaviour);
        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok (imageBody (4)));

        UpdateRun run (device.locations(), server.addressOf ("/f"),
                 [&] (FirmwareUpdater&, const Report& r)
                 {
                     if (c.unplugDuringDownload && r.message == downloading)
                         device.unplug();
                 });
        run.runToEnd();

        EXPECT_TRUE (run.last().isFinal);
        EXPECT_TRUE (run.last().message.startsWith (c.ending)) << run.last().message;
        EXPECT_EQ (run.last().success, c.success);
        EXPECT_FALSE (run.last().deviceBusy);
        EXPECT_EQ (run.finalReports(), 1);
        EXPECT_EQ (run.updater->imageDelivered(), c.imageDelivered);

        // The next run starts afresh: nothing of this one's copy counts for it.
        device.unplug();
        run.runToEnd();
        EXPECT_TRUE (run.last().message.startsWith (error1)) << run.last().message;
        EXPECT_FALSE (run.updater->imageDelivered());
    }
}

// However the device behaves after a copy that stopped short (here a person pulls the
// cable and plugs it in again, so the drive goes and the serial port returns), the image
// never reached the boot loader whole: the run must not claim an update.
TEST (UpdateSequence, ACopyThatStopsShortEndsWithError6AtOnce)
{
    struct Case
    {
        const char* name;
        std::function<void (SimulatedDevice&, FillingDrive&, const Report&)> fault;
    };

    const Case cases[] = {
        { "drive full after the first chunk", [] (SimulatedDevice& device, FillingDrive& drive, const Report& r)
          {
              if (r.message == preparing)
                  drive.fillAt (32768);

              if (r.message == updating && r.progress < 0.5)
                  device.pullAndPlugBackIn();
          } },
        { "file never opens", [] (SimulatedDevice& device, FillingDrive&, const Report& r)
          {
              if (r.message == preparing)
              {
                  device.bootDriveDirectory().getChildFile ("VelmirTW38.uf2").createDirectory();
                  device.pullAndPlugBackIn();
              }
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulatedDevice::Behaviour behaviour;
        behaviour.startInBootLoader = true;
        behaviour.serialPortAtStart = false;
        SimulatedDevice device (behaviour);
        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok (imageBody (600)));   // 300 KiB
        FillingDrive drive;

        // The waits after a whole copy last an hour here, so that a run that went into any of
        // them before its Error 6 is still running when runToEnd() gives up on it (the copy's
        // own wait for its file, 3 s when the file never opens, ends well before).
        UpdateRun run (device.locations(), server.addressOf ("/f"),
                       [&] (FirmwareUpdater&, const Report& r) { c.fault (device, drive, r); },
                       [] (UpdaterSettings& settings) { settings.driveGoneTimeoutMs = settings.serialPortTimeoutMs = anHourMs; });
        run.runToEnd();

        const auto messages = run.messages();
        EXPECT_EQ (messages.back(), error6);
        EXPECT_FALSE (run.last().success);
        EXPECT_FALSE (run.last().deviceBusy);
        EXPECT_EQ (run.finalReports(), 1);
        EXPECT_EQ (std::count (messages.begin(), messages.end(), restarting), 0);
        EXPECT_FALSE (device.isFlashed());
    }
}

// The first of two TW38s took its image and came back; the second never shows its drive. A quit
// while the run makes the second one's Error 5 must not be told that an image went in and the
// device did not restart: the first one's image says nothing of the second.
TEST (UpdateSequence, AnImageDeliveredToAnEarlierDeviceIsNotTheLastDevicesImage)
{
    SimulatedDevice device;
    device.plugSecondDevice();
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (8)));

    UpdateRun run (device.locations(), server.addressOf ("/f"));
    run.runToEnd();

    EXPECT_TRUE (run.last().message.startsWith ("Error 5: the device did not respond (device 2 of 2; the one before it has been updated)."))
        << run.last().message;
    EXPECT_TRUE (device.isFlashed());
    EXPECT_TRUE (device.secondDeviceSawTheSignal());
    EXPECT_FALSE (run.updater->imageDelivered());
}

// The first of two TW38s took its image but never came back, and the second then fails: the run
// says so of the first (the command's status is 7 for it), and counts it as not updated.
TEST (UpdateSequence, ADeviceThatDidNotComeBackBeforeAFailureIsNamedAndNoted)
{
    SimulatedDevice::Behaviour behaviour;
    behaviour.neverComeBack = true;
    SimulatedDevice device (behaviour);
    device.plugSecondDevice();
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (8)));

    UpdateRun run (device.locations(), server.addressOf ("/f"));
    run.runToEnd();

    EXPECT_EQ (run.last().message, "Error 5: the device did not respond (device 2 of 2; none has been updated).\n"
                                   "If its RPI-RP2 drive was not mounted automatically, mount it from your file manager, then retry.\n"
                                   "The firmware has been copied to device 1, but it did not restart as expected: turn it off and on again. "
                                   "If it does not work, contact support.");
    EXPECT_TRUE (run.updater->aDeviceDidNotRestart());
    EXPECT_TRUE (device.secondDeviceSawTheSignal());
}

// A failure that no step foresaw (here an exception from a report's receiver) still ends the run
// with one final report and the device released: the window and the command wait for that report.
TEST (UpdateSequence, AnUnforeseenFailureEndsTheRunWithItsStepsErrorAndTheDeviceReleased)
{
    struct Case { const char* name; juce::String throwsAt; juce::String ending; bool throwBeforeClaim; };

    const Case cases[] = {
        { "during the download", downloading, error2, false },
        { "once the image is in, before the device is touched", {}, error6, true },
        { "while the device is changed", preparing, error6, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulatedDevice device;
        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok (imageBody (8)));

        UpdateRun run (device.locations(), server.addressOf ("/f"),
                       [&] (FirmwareUpdater&, const Report& r)
                       {
                           if (! r.isFinal && r.message == c.throwsAt)
                               throw std::runtime_error ("unforeseen");
                       });

        if (c.throwBeforeClaim)
            FirmwareUpdaterTestAccess::setBeforeClaimingDevice (*run.updater, [] { throw std::bad_alloc(); });

        run.runToEnd();

        EXPECT_EQ (run.finalReports(), 1);
        EXPECT_EQ (run.last().message, c.ending);
        EXPECT_FALSE (run.last().success);
        EXPECT_FALSE (run.last().deviceBusy);
        EXPECT_FALSE (run.updater->deviceBusy());
    }
}

TEST (UpdateSequence, AStopDuringTheDownloadEndsWithoutAFinalReport)
{
    SimulatedDevice device;
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (200)));

    UpdateRun run (device.locations(), server.addressOf ("/f"),
             [] (FirmwareUpdater& updater, const Report& r)
             {
                 if (r.message == downloading && r.progress > 0.0 && r.progress < 0.5)
                     updater.signalThreadShouldExit();
             });
    run.runToEnd();

    EXPECT_EQ (run.finalReports(), 0);
    EXPECT_EQ (run.messages(), (std::vector<juce::String> { looking, downloading }));
    EXPECT_EQ (device.bootModeSignalCount(), 0);
}

TEST (UpdateSequence, AStopAfterTheDownloadNeverTouchesTheDevice)
{
    SimulatedDevice device;
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (16)));

    // The window is closed while the last piece arrives: the image is complete, but the
    // application is quitting, so the device must not be sent into its boot loader.
    UpdateRun run (device.locations(), server.addressOf ("/f"),
             [] (FirmwareUpdater& updater, const Report& r)
             {
                 if (r.message == downloading && r.progress >= 1.0)
                     updater.signalThreadShouldExit();
             });
    run.runToEnd();

    EXPECT_EQ (run.finalReports(), 0);
    EXPECT_FALSE (run.wasEverBusy());
    EXPECT_EQ (device.bootModeSignalCount(), 0);
    EXPECT_FALSE (portSetTo1200Baud (device.serialPortPath()));
}

TEST (UpdateSequence, AStopDuringTheBootDriveWaitEndsWithError5AtOnce)
{
    SimulatedDevice::Behaviour behaviour;
    behaviour.ignoreTouch = true;
    SimulatedDevice device (behaviour);
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (4)));

    // A wait of an hour, so that only the stop can have ended it.
    UpdateRun run (device.locations(), server.addressOf ("/f"), {},
                   [] (UpdaterSettings& settings) { settings.bootDriveTimeoutMs = anHourMs; });
    run.updater->startThread();

    for (int i = 0; i < 2000 && device.bootModeSignalCount() == 0; ++i)
        juce::Thread::sleep (5);

    ASSERT_EQ (device.bootModeSignalCount(), 1);
    ASSERT_EQ (run.messages().back(), preparing);

    // Past the signal's DTR pulse, in the wait for the drive.
    juce::Thread::sleep (250);
    ASSERT_TRUE (run.updater->isThreadRunning());
    EXPECT_TRUE (run.updater->stopThread (10000));

    EXPECT_TRUE (run.last().message.startsWith ("Error 5: the device did not respond.\n"));
    EXPECT_FALSE (run.last().deviceBusy);
    EXPECT_EQ (device.bootModeSignalCount(), 1);
}

// The system's own watcher of device changes wakes each wait: with a poll of an hour, a run
// whose waits it did not wake would still be waiting when runToEnd() gives up on it.
TEST (UpdateSequence, TheSystemsWatcherWakesEveryWait)
{
    SimulatedDevice::Behaviour behaviour;
    behaviour.startInBootLoader = true;
    behaviour.serialPortAtStart = false;
    SimulatedDevice device (behaviour);
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (8)));

    UpdateRun run (device.locations(), server.addressOf ("/f"), {},
                   [] (UpdaterSettings& settings) { settings.pollIntervalMs = anHourMs; });
    run.runToEnd();

    EXPECT_EQ (run.last().message, updated);
    EXPECT_TRUE (device.flashedImage() == Uf2TestImage::make (8));
}

TEST (UpdateSequence, EachRunStartsAfreshAndDownloadsAgain)
{
    SimulatedDevice device;
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (4)));

    UpdateRun run (device.locations(), server.addressOf ("/f"));
    run.runToEnd();
    const auto firstRun = run.reports().size();
    run.runToEnd();

    const auto reports = run.reports();
    ASSERT_GT (reports.size(), firstRun);
    EXPECT_EQ (reports.front().message, looking);
    EXPECT_EQ (reports[firstRun].message, looking);
    EXPECT_EQ (reports.back().message, updated);
    EXPECT_EQ (run.finalReports(), 2);
    EXPECT_EQ (server.getRequests().size(), 2u);
    EXPECT_EQ (device.bootModeSignalCount(), 2);
}

//==============================================================================
// A quit request and the update thread's claim on the device meet in one atomic step. Two
// hooks force each order: one just before the claim, once the image is in and checked, and
// the report "Preparing the device...", between the claim and the boot-mode signal.
TEST (QuitRule, AQuitAcceptedBeforeTheClaimLeavesTheDeviceUntouched)
{
    SimulatedDevice device;
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (16)));
    auto accepted = false;

    UpdateRun run (device.locations(), server.addressOf ("/f"));
    FirmwareUpdaterTestAccess::setBeforeClaimingDevice (*run.updater, [&] { accepted = run.updater->acceptQuit(); });
    run.runToEnd();

    EXPECT_TRUE (accepted);
    EXPECT_EQ (run.finalReports(), 0);
    EXPECT_FALSE (run.wasEverBusy());
    EXPECT_EQ (device.bootModeSignalCount(), 0);
    EXPECT_FALSE (portSetTo1200Baud (device.serialPortPath()));
}

TEST (QuitRule, AQuitAfterTheClaimIsRefusedAndTheUpdateGoesOn)
{
    SimulatedDevice device;
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (16)));
    auto accepted = true;

    UpdateRun run (device.locations(), server.addressOf ("/f"),
                   [&] (FirmwareUpdater& updater, const Report& r)
                   {
                       if (r.message == preparing)
                           accepted = updater.acceptQuit();
                   });
    run.runToEnd();

    EXPECT_FALSE (accepted);
    EXPECT_EQ (run.last().message, updated);
    EXPECT_EQ (device.bootModeSignalCount(), 1);
    EXPECT_TRUE (device.flashedImage() == Uf2TestImage::make (16));

    // Once the run is over, a quit is accepted again.
    EXPECT_TRUE (run.updater->acceptQuit());
}

// A quit while the server is silent in the middle of the body ends the thread at once: the
// read is cancelled instead of waiting for the connection's 15 s limit.
TEST (QuitRule, AQuitDuringAStalledDownloadEndsTheThreadAtOnce)
{
    SimulatedDevice device;
    LocalHttpServer server;
    auto stalling = LocalHttpServer::Response::ok (imageBody (400));
    stalling.pauseAfterBytes = 64 * 1024;
    stalling.pauseMs = 20000;
    server.respondAlways (stalling);

    UpdateRun run (device.locations(), server.addressOf ("/f"));
    run.updater->startThread();

    const auto bodyArriving = [&]
    {
        const auto reports = run.reports();
        return ! reports.empty() && reports.back().message == downloading && reports.back().progress > 0.0;
    };

    for (int i = 0; i < 2000 && ! bodyArriving(); ++i)
        juce::Thread::sleep (5);

    ASSERT_TRUE (bodyArriving());

    juce::Thread::sleep (300);
    EXPECT_TRUE (run.updater->acceptQuit());

    // Five seconds at the least, and still short of the connection's 15 s limit, which would
    // also end a read that the quit had not cancelled.
    for (int i = 0; i < 1000 && run.updater->isThreadRunning(); ++i)
        juce::Thread::sleep (5);

    EXPECT_FALSE (run.updater->isThreadRunning());
    EXPECT_EQ (run.finalReports(), 0);
    EXPECT_EQ (device.bootModeSignalCount(), 0);
}

//==============================================================================
// With a poll of an hour, a wait that slept before its first look would not return: a
// watchdog ends it after a minute and fails the test.
TEST (WaitFor, AConditionThatHoldsCostsNoWait)
{
    UpdaterSettings settings;
    settings.pollIntervalMs = anHourMs;
    FirmwareUpdater updater ([] (auto&, auto) {}, [] (auto, auto&) {}, settings);
    FirmwareUpdaterTestAccess::setChangeWatcherStarter (updater, {});
    int evaluations = 0;

    auto call = std::async (std::launch::async,
                            [&] { return FirmwareUpdaterTestAccess::waitFor (updater, [&] { ++evaluations; return true; }, 1000); });

    if (call.wait_for (std::chrono::minutes (1)) != std::future_status::ready)
    {
        updater.signalThreadShouldExit();
        updater.notify();
        ADD_FAILURE() << "the wait slept before it looked";
    }

    EXPECT_TRUE (call.get());
    EXPECT_EQ (evaluations, 1);
}

TEST (WaitFor, AConditionThatComesTrueInTheLastPassStillCounts)
{
    FirmwareUpdater updater ([] (auto&, auto) {}, [] (auto, auto&) {});
    const auto start = juce::Time::getMillisecondCounter();

    // Evaluated at about 0, 200, 400 and 600 ms: the last one is past the limit, and true.
    EXPECT_TRUE (FirmwareUpdaterTestAccess::waitFor (updater, [&] { return juce::Time::getMillisecondCounter() - start >= 500; }, 500));
}

/*  The wait polls every 200 ms until the limit has passed. The evaluations are held against the
    time that really passed, so that a busy machine, which stretches some polls, cannot hide a
    wrong interval: every evaluation but the last comes before the limit, and the last at or after
    it; no interval is shorter than the 200 ms sleep, and the shortest of a second's worth is that
    sleep (a longer poll interval makes all of them longer).
*/
TEST (WaitFor, TheLimitHoldsAndAStopEndsItEarly)
{
    FirmwareUpdater updater ([] (auto&, auto) {}, [] (auto, auto&) {});

    // The polls alone: on this machine, /dev and the mount table change whenever other tests run.
    FirmwareUpdaterTestAccess::setChangeWatcherStarter (updater, {});
    std::vector<double> evaluatedAtMs;
    const auto limitMs = 1000;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    EXPECT_FALSE (FirmwareUpdaterTestAccess::waitFor (updater,
                                                      [&]
                                                      {
                                                          evaluatedAtMs.push_back (juce::Time::getMillisecondCounterHiRes() - startMs);
                                                          return false;
                                                      },
                                                      limitMs));

    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - startMs, (double) limitMs);
    ASSERT_GE (evaluatedAtMs.size(), 2u);

    // The wait counts whole milliseconds, from a little after the start taken here.
    EXPECT_GE (evaluatedAtMs.back(), limitMs - 2.0) << "the wait gave up before its last evaluation was due";

    std::vector<double> intervalsMs;

    for (size_t i = 0; i + 1 < evaluatedAtMs.size(); ++i)
    {
        EXPECT_LT (evaluatedAtMs[i], (double) limitMs) << "evaluation " << i + 1 << " of " << evaluatedAtMs.size();
        intervalsMs.push_back (evaluatedAtMs[i + 1] - evaluatedAtMs[i]);
    }

    for (const auto interval : intervalsMs)
        EXPECT_GE (interval, 199.0) << "a poll did not wait its 200 ms";

    // Halfway between the designed 200 ms and a poll of 300 ms.
    EXPECT_LT (*std::min_element (intervalsMs.begin(), intervalsMs.end()), 250.0)
        << "no poll came within 250 ms of the one before; polls at " << ::testing::PrintToString (evaluatedAtMs);

    std::thread stopper ([&] { juce::Thread::sleep (100); updater.signalThreadShouldExit(); updater.notify(); });
    const auto stopWaitStart = juce::Time::getMillisecondCounter();
    EXPECT_FALSE (FirmwareUpdaterTestAccess::waitFor (updater, [] { return false; }, 30000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - stopWaitStart, 5000u);
    stopper.join();
}
