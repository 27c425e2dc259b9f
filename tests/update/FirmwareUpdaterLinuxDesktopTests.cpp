#include "update/FirmwareUpdater.h"
#include "ExpectedReports.h"
#include "SimulatedDevice.h"
#include "StandInUdisks.h"
#include "SysfsFixture.h"
#include "TemporaryDirectory.h"
#include "Uf2TestImage.h"
#include "LocalHttpServer.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// How the updater gets along on a Linux desktop that mounts nothing by itself (udisks
// on a private bus stands in), and with a serial port that the user may not open.
namespace
{
    using Clock = std::chrono::steady_clock;

    long long millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
    }

    /** An updater against the given places, with the final text and each report's time. */
    class DesktopRun
    {
    public:
        DesktopRun (const DeviceLocations& locations, const std::string& address,
             std::function<void (const juce::String&)> onReport = {},
             std::function<void (UpdaterSettings&)> adjustSettings = {})
            : hook (std::move (onReport))
        {
            UpdaterSettings settings;
            settings.deviceLocations = locations;
            settings.firmwareAddress = address;
            settings.bootDriveTimeoutMs = 5000;    // the grace period for the desktop's automounter comes first
            settings.driveGoneTimeoutMs = 1500;
            settings.serialPortTimeoutMs = 1000;

            if (adjustSettings)
                adjustSettings (settings);

            updater = std::make_unique<FirmwareUpdater> ([this] (const juce::String& m, double) { record (m); },
                                                         [this] (bool, const juce::String& m) { record (m); },
                                                         settings);
        }

        void waitForEnd (int limitMs = 15000)
        {
            const auto start = Clock::now();

            while (updater->isThreadRunning() && millisecondsSince (start) < limitMs)
                juce::Thread::sleep (5);

            ASSERT_FALSE (updater->isThreadRunning());
        }

        std::vector<juce::String> messages() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            return recorded;
        }

        juce::String last() const
        {
            const auto all = messages();
            return all.empty() ? juce::String() : all.back();
        }

        bool reported (const juce::String& message) const
        {
            const auto all = messages();
            return std::find (all.begin(), all.end(), message) != all.end();
        }

        std::unique_ptr<FirmwareUpdater> updater;

    private:
        void record (const juce::String& message)
        {
            {
                const std::lock_guard<std::mutex> guard (lock);

                if (recorded.empty() || recorded.back() != message)
                    recorded.push_back (message);
            }

            if (hook)
                hook (message);
        }

        std::function<void (const juce::String&)> hook;
        mutable std::mutex lock;
        std::vector<juce::String> recorded;
    };

    std::string imageBody (const juce::MemoryBlock& image)
    {
        return { static_cast<const char*> (image.getData()), image.getSize() };
    }

    std::string quoted (const std::string& text)   { return "\"" + text + "\""; }

    /** A device on a desktop that mounts nothing by itself: after the boot-mode signal its
        drive waits until the stand-in udisks, which lists it while it is there, mounts it.
    */
    struct DeviceWithoutAutomounter
    {
        /** onMount: the stand-in's answer to a mount (udisks_standin.py); nullptr: no udisks on the bus. */
        /** otherVolume: another drive that udisks lists from the start, as JSON (see volume()). */
        explicit DeviceWithoutAutomounter (const char* onMount, const std::string& otherVolume = {})
            : device ([] { SimulatedDevice::Behaviour b; b.mountedOnlyOnRequest = true; return b; }()),
              udisks (directory.getPath(), onMount == nullptr ? std::string() : scenario (onMount, otherVolume))
        {
        }

        std::string scenario (const char* onMount, const std::string& otherVolume) const
        {
            const auto drive = device.bootDriveDirectory().getFullPathName().toStdString();

            return "\"volumes\": [ { \"name\": \"sdb1\", \"label\": \"RPI-RP2\", \"mountAt\": " + quoted (drive)
                 + ", \"presentWhile\": " + quoted (drive + "/INFO_UF2.TXT")
                 + ", \"mountRequest\": " + quoted (device.mountRequestFile().getFullPathName().toStdString())
                 + ", \"onMount\": " + quoted (onMount) + " }"
                 + (otherVolume.empty() ? std::string() : ", " + otherVolume) + " ]";
        }

        SimulatedDevice device;
        TemporaryDirectory directory;
        StandInUdisks udisks;
    };
}

//==============================================================================
TEST (LinuxDesktop, AnUnmountedBootDriveAtTheFirstSearchIsTheDeviceAndIsMountedBeforeTheCopy)
{
    struct Case
    {
        const char* name;
        bool hasMarker;
        juce::String ending;
    };

    const Case cases[] = {
        { "the boot loader's drive", true, notRestarted },
        { "a look-alike stick without the marker", false, error5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryDirectory directory;
        const auto drive = directory.getPath() + "/media/user/RPI-RP2";
        const auto mountTable = directory.getPath() + "/mountinfo";
        FixtureFiles::makeDirectories (drive);
        FixtureFiles::writeFile (mountTable, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");

        if (c.hasMarker)
            FixtureFiles::writeFile (drive + "/INFO_UF2.TXT", "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\n");

        StandInUdisks udisks (directory.getPath(),
                              "\"mountTable\": " + quoted (mountTable)
                              + ", \"volumes\": [ { \"name\": \"sdb1\", \"label\": \"RPI-RP2\", \"mountAt\": " + quoted (drive) + " } ]");
        ASSERT_TRUE (udisks.isReady());

        const auto image = Uf2TestImage::make (8);
        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok (imageBody (image)));

        DeviceLocations locations;
        locations.sysfsRoot = directory.getPath();
        locations.mountTable = mountTable;

        // The boot loader restarts once the file is in: its drive leaves the mount table.
        DesktopRun run (locations, server.addressOf ("/f"), [&] (const juce::String& message)
                 {
                     if (message == restarting)
                         FixtureFiles::writeFile (mountTable, "");
                 });
        run.updater->startThread();
        run.waitForEnd();

        EXPECT_EQ (run.last(), c.ending);
        EXPECT_TRUE (run.reported (preparing));
        EXPECT_EQ (udisks.countCalls ("Mount"), 1);
        EXPECT_EQ (udisks.countCalls ("Unmount"), c.hasMarker ? 0 : 1);    // mounted to no purpose: unmounted again

        const auto written = juce::File (drive).getChildFile (FirmwareUpdater::firmwareFileName);
        juce::MemoryBlock copied;
        written.loadFileAsData (copied);
        EXPECT_EQ (copied == image, c.hasMarker);
    }
}

TEST (LinuxDesktop, ADeviceInNormalModeIsSignalledEvenBesideAnUnmountedLookAlike)
{
    SimulatedDevice device;
    TemporaryDirectory directory;
    const auto stick = directory.getPath() + "/media/user/RPI-RP2 1";
    FixtureFiles::makeDirectories (stick);
    StandInUdisks udisks (directory.getPath(),
                          "\"volumes\": [ { \"name\": \"sdc1\", \"label\": \"RPI-RP2\", \"mountAt\": " + quoted (stick) + " } ]");
    ASSERT_TRUE (udisks.isReady());

    const auto image = Uf2TestImage::make (8);
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (image)));

    DesktopRun run (device.locations(), server.addressOf ("/f"));
    run.updater->startThread();
    run.waitForEnd();

    EXPECT_EQ (run.last(), updatedBesideABootDrive);
    EXPECT_EQ (device.bootModeSignalCount(), 1);
    EXPECT_TRUE (device.flashedImage() == image);
}

// A stick labelled like the boot drive, but not exactly as the boot loader labels it, is
// nobody's device: nothing is downloaded and nothing is mounted.
TEST (LinuxDesktop, AStickLabelledAlmostLikeTheBootDriveIsNotTheDevice)
{
    TemporaryDirectory directory;
    FixtureFiles::writeFile (directory.getPath() + "/mountinfo", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
    StandInUdisks udisks (directory.getPath(),
                          "\"volumes\": [ { \"name\": \"sdc1\", \"label\": \"RPI-RP2-BAK\", \"mountAt\": "
                          + quoted (directory.getPath() + "/media/user/RPI-RP2-BAK") + " } ]");
    ASSERT_TRUE (udisks.isReady());

    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (Uf2TestImage::make (4))));

    DeviceLocations locations;
    locations.sysfsRoot = directory.getPath();
    locations.mountTable = directory.getPath() + "/mountinfo";

    DesktopRun run (locations, server.addressOf ("/f"));
    const auto start = Clock::now();
    run.updater->startThread();
    run.waitForEnd();

    EXPECT_EQ (run.last(), error1);
    EXPECT_LT (millisecondsSince (start), 2500);    // halfway to the boot drive's wait of 5 s
    EXPECT_TRUE (server.getRequests().empty());
    EXPECT_EQ (udisks.countCalls ("Mount"), 0);
}

TEST (LinuxDesktop, AfterTheBootModeSignalTheDriveIsMountedWhereNobodyElseDoes)
{
    struct Case
    {
        const char* name;
        const char* onMount;        // nullptr: no udisks on the bus
        juce::String ending;
        int mountCalls;
        std::string otherVolume;
    };

    const Case cases[] = {
        { "udisks mounts it", "mount", updated, 1, {} },
        { "polkit refuses", "refuse", error5, 1, {} },
        { "udisks absent", nullptr, error5, 0, {} },
        { "another board's drive, unmounted before the signal, is left alone", "mount", updatedBesideABootDrive, 1,
          "{ \"name\": \"sdc1\", \"label\": \"RPI-RP2\", \"mountAt\": \"/nowhere/RPI-RP21\" }" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DeviceWithoutAutomounter computer (c.onMount, c.otherVolume);
        const auto& device = computer.device;
        const auto& udisks = computer.udisks;
        ASSERT_TRUE (udisks.isReady());

        const auto image = Uf2TestImage::make (16);
        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok (imageBody (image)));

        DesktopRun run (device.locations(), server.addressOf ("/f"));
        run.updater->startThread();
        run.waitForEnd();

        EXPECT_EQ (run.last(), c.ending);
        EXPECT_EQ (device.bootModeSignalCount(), 1);
        EXPECT_EQ (device.isFlashed(), c.ending.startsWith (updated));
        EXPECT_EQ (udisks.countCalls ("Mount"), c.mountCalls);
    }
}

TEST (LinuxDesktop, AStopRequestEndsTheWaitWhileUdisksHoldsTheMount)
{
    DeviceWithoutAutomounter computer ("silent");
    const auto& device = computer.device;
    const auto& udisks = computer.udisks;
    ASSERT_TRUE (udisks.isReady());

    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (Uf2TestImage::make (4))));

    // With an hour for the boot drive, the mount call that udisks never answers would hold the
    // thread for its own limit of 20 s: the stop request ends it well before.
    DesktopRun run (device.locations(), server.addressOf ("/f"), {},
                    [] (UpdaterSettings& settings) { settings.bootDriveTimeoutMs = 60 * 60 * 1000; });
    run.updater->startThread();

    const auto start = Clock::now();

    while (udisks.countCalls ("Mount") == 0 && millisecondsSince (start) < 8000)
        juce::Thread::sleep (20);

    ASSERT_EQ (udisks.countCalls ("Mount"), 1);

    run.updater->signalThreadShouldExit();
    run.updater->notify();
    EXPECT_TRUE (run.updater->waitForThreadToExit (10000)) << "the mount call held the stop back";
    EXPECT_EQ (run.last(), error5);
}

// The mount call has a limit of its own (20 s, for polkit's question), but within the wait for
// the boot drive it gets only what is left of that wait.
TEST (LinuxDesktop, AMountThatNeverEndsEndsWithTheBootDriveWait)
{
    DeviceWithoutAutomounter computer ("silent");
    ASSERT_TRUE (computer.udisks.isReady());

    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (Uf2TestImage::make (4))));

    auto preparingAt = Clock::now();
    DesktopRun run (computer.device.locations(), server.addressOf ("/f"), [&] (const juce::String& message)
                    {
                        if (message == preparing)
                            preparingAt = Clock::now();
                    });
    run.updater->startThread();
    run.waitForEnd (25000);

    EXPECT_EQ (run.last(), error5);
    EXPECT_EQ (computer.udisks.countCalls ("Mount"), 1);
    // The wait's limit in these tests is 5 s, the mount call's own 20 s: well short of the latter.
    EXPECT_LT (millisecondsSince (preparingAt), 5000 + 2500);
}

// The boot-drive wait's limit counts from "Preparing the device...", whatever came before the
// signal: a listing of the drives that udisks never answers takes its own 3 s of those 5, and the
// wait for the drive gets only the rest.
TEST (LinuxDesktop, ASlowDriveListingBeforeTheSignalShortensTheBootDriveWait)
{
    SimulatedDevice::Behaviour behaviour;
    behaviour.mountedOnlyOnRequest = true;
    SimulatedDevice device (behaviour);
    TemporaryDirectory directory;
    StandInUdisks udisks (directory.getPath(), "\"listing\": \"silent\", \"volumes\": []");
    ASSERT_TRUE (udisks.isReady());

    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok (imageBody (Uf2TestImage::make (4))));

    auto preparingAt = Clock::now();
    DesktopRun run (device.locations(), server.addressOf ("/f"), [&] (const juce::String& message)
                    {
                        if (message == preparing)
                            preparingAt = Clock::now();
                    });
    run.updater->startThread();
    run.waitForEnd (25000);

    EXPECT_TRUE (device.sawBootModeSignal());
    EXPECT_EQ (run.last(), error5);
    // The wait's limit in these tests is 5 s; with the listing's 3 s on top it would take 8.
    EXPECT_LT (millisecondsSince (preparingAt), 5000 + 1500);
}

//==============================================================================
namespace
{
    /** This process (all its threads) acts as user nobody while the object lives. */
    struct ActingAsNobody
    {
        ActingAsNobody()
        {
            acting = setresuid (keep, 65534, keep) == 0;
        }

        ~ActingAsNobody()
        {
            if (acting)
                acting = setresuid (keep, 0, keep) != 0;
        }

        static constexpr auto keep = static_cast<uid_t> (-1);

        bool acting = false;
    };
}

TEST (LinuxDesktop, Error4SaysWhatToDoOnlyWhenThePortRefusesThisUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the port to root and act as another user";

    struct Case
    {
        const char* name;
        bool useTerminal;       // else /dev/null: a device node that is no terminal
        bool asNobody;
        juce::String ending;
    };

    const Case cases[] = {
        { "port of root, mode 0600, run by another user", true, true, error4PortRefused },
        { "a port that is not a terminal", false, false, error4 },
        { "a port that is not a terminal, run by another user", false, true, error4 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulatedDevice device;
        TemporaryDirectory directory;
        auto locations = device.locations();

        if (c.useTerminal)
        {
            // As a port is on a computer without the udev rule, seen by a user outside its group.
            ASSERT_EQ (chown (device.serialPortPath().c_str(), 0, 0), 0);
            ASSERT_EQ (chmod (device.serialPortPath().c_str(), 0600), 0);
        }
        else
        {
            SysfsFixture sysfs (directory.getPath() + "/sys");
            sysfs.add ({ SysfsFixture::PortKind::cdcAcm, "ttyACM0", "16d0", "13a1", true, "null" });
            chmod (directory.getPath().c_str(), 0755);
            locations.sysfsRoot = sysfs.getRoot();
        }

        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok (imageBody (Uf2TestImage::make (4))));

        DesktopRun run (locations, server.addressOf ("/f"));

        {
            const std::unique_ptr<ActingAsNobody> nobody (c.asNobody ? new ActingAsNobody() : nullptr);
            ASSERT_TRUE (nobody == nullptr || nobody->acting);

            run.updater->startThread();
            run.waitForEnd();
        }

        EXPECT_EQ (run.last(), c.ending);
    }
}
