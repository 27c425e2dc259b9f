#include "device/BootDriveMounter.h"
#include "FixtureFiles.h"
#include "device/MountTable.h"
#include "StandInUdisks.h"
#include "TemporaryDirectory.h"
#include "device/UdisksClient_linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace
{
    using Clock = std::chrono::steady_clock;

    // duration_cast truncates, so 399.9 ms counts as 399. Every time bound below compares against
    // these whole milliseconds.
    long long millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
    }

    /** A scenario's volume: the fields of udisks_standin.py, as JSON. */
    std::string volume (const std::string& name, const std::string& label, const std::string& more = {})
    {
        // Name and label go in unescaped, so neither may hold a quote or backslash. `more` is
        // spliced in verbatim after a comma and must already be formatted fields. For example,
        // volume ("sda2", "RPI-RP2", "\"system\": true") gives { "name": "sda2", "label":
        // "RPI-RP2", "system": true }.
        return "{ \"name\": \"" + name + "\", \"label\": \"" + label + "\"" + (more.empty() ? "" : ", " + more) + " }";
    }

    // Returns the top-level fields without enclosing braces. The mount table is a file named
    // mountinfo inside the test's own directory, so parallel tests never share one.
    std::string scenario (const TemporaryDirectory& directory, const std::vector<std::string>& volumes,
                          const std::string& more = {})
    {
        std::string list;

        // Joins the volumes with ", " and puts no separator before the first. With no volumes the
        // list reads "[  ]".
        for (const auto& v : volumes)
            list += (list.empty() ? "" : ", ") + v;

        return "\"mountTable\": \"" + directory.getPath() + "/mountinfo\", \"volumes\": [ " + list + " ]"
             + (more.empty() ? "" : ", " + more);
    }

    // Puts the mount point inside the temporary directory. A successful mount is then expected to
    // return exactly directory + "/media/user/RPI-RP2", and the removal of the directory clears it
    // away.
    std::string mountAt (const TemporaryDirectory& directory)
    {
        return "\"mountAt\": \"" + directory.getPath() + "/media/user/RPI-RP2\"";
    }

    std::vector<std::string> objectPaths (const std::vector<UdisksClient::Volume>& volumes)
    {
        std::vector<std::string> paths;

        for (const auto& v : volumes)
            paths.push_back (v.objectPath);

        // Sorted so the comparison does not depend on the order in which the client returns
        // volumes.
        std::sort (paths.begin(), paths.end());
        return paths;
    }

    // Object path prefix of udisks block devices; a kernel name such as "sdb1" is appended to it.
    const std::string blockDevices = "/org/freedesktop/UDisks2/block_devices/";
    // The limits given to the mounter's calls, kept generous so that a slow machine fails none of
    // the tests that expect answers.
    constexpr int listLimitMs = 3000, mountLimitMs = 20000;

    UdisksClient::TimeLimits shortLimits()
    {
        UdisksClient::TimeLimits limits;
        limits.listMs = 400;
        limits.mountMs = 400;
        return limits;
    }
}

//==============================================================================
TEST (UdisksClient, ListsOnlyRemovableFileSystemsLabelledAsTheBootLoaderLabelsItsDrive)
{
    TemporaryDirectory directory;
    StandInUdisks udisks (directory.getPath(),
                          scenario (directory, {
                              volume ("sdb1", "RPI-RP2"),
                              volume ("sdc1", "RPI-RP2-BAK"),                                  // someone's stick
                              volume ("sdi1", "RPI-RP2 2"),
                              volume ("sdd1", "RPI-RP2", "\"mountPoints\": [ \"/media/user/RPI-RP2 1\" ]"),
                              volume ("sda2", "RPI-RP2", "\"system\": true"),                 // a fixed disk
                              volume ("sde1", "rpi-rp2"),                                      // the label differs
                              volume ("sdf1", "RPI-RP", "\"mountAt\": \"/x\""),                // too short
                              volume ("sdg1", "RPI-RP2", "\"usage\": \"crypto\""),             // not a file system
                              volume ("sdh1", "RPI-RP2", "\"filesystem\": false"),             // nothing to mount
                          }));
    ASSERT_TRUE (udisks.isReady());

    UdisksClient client;
    const auto volumes = client.listBootVolumes();

    // Only sdb1 and sdd1 qualify. The label must be exactly "RPI-RP2", so "RPI-RP2 2", "rpi-rp2"
    // and "RPI-RP" are all out. A system disk, a crypto volume and one without a file system are
    // out too. An already mounted volume stays in the list.
    EXPECT_EQ (objectPaths (volumes), (std::vector<std::string> { blockDevices + "sdb1", blockDevices + "sdd1" }));

    for (const auto& v : volumes)
    {
        SCOPED_TRACE (v.objectPath);
        // Only sdd1 was given mount points in the scenario, so every other listed volume must
        // report none.
        const auto expected = v.objectPath == blockDevices + "sdd1" ? std::vector<std::string> { "/media/user/RPI-RP2 1" }
                                                                     : std::vector<std::string>();
        EXPECT_EQ (v.mountPoints, expected);
    }
}

TEST (UdisksClient, MountGivesWhereTheDriveIsMountedOrNothing)
{
    struct Case
    {
        const char* name;
        const char* onMount;
        bool mounted;
    };

    const Case cases[] = {
        { "mounted at once", "mount", true },
        { "already mounted by the desktop in between", "already", true },
        { "refused by polkit", "refuse", false },
        { "no answer (bounded)", "silent", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryDirectory directory;
        StandInUdisks udisks (directory.getPath(),
                              scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory) + ", \"onMount\": \"" + c.onMount + "\"") }));
        ASSERT_TRUE (udisks.isReady());

        UdisksClient client ({}, shortLimits());
        const auto start = Clock::now();
        const auto mountPoint = client.mount (blockDevices + "sdb1");

        EXPECT_LT (millisecondsSince (start), 3000);
        EXPECT_EQ (mountPoint, c.mounted ? directory.getPath() + "/media/user/RPI-RP2" : std::string());
        // One Mount call in every case, even a refused or unanswered one: the client never
        // retries.
        EXPECT_EQ (udisks.countCalls ("Mount"), 1);

        // No mount options of our own: udisks picks them for whatever file system it is.
        for (const auto& call : udisks.calls())
        {
            if (call.find ("\"Mount\"") != std::string::npos)
            {
                // The recorded Mount call must carry an empty options dictionary.
                EXPECT_NE (call.find ("\"options\": {}"), std::string::npos) << call;
            }
        }

        if (c.mounted)
        {
            const auto inTable = MountTable::readMountPoints (directory.getPath() + "/mountinfo");
            EXPECT_EQ (inTable, std::vector<std::string> { mountPoint });
        }
    }
}

TEST (UdisksClient, WithoutUdisksNothingIsFoundAndNothingWaits)
{
    struct Case
    {
        const char* name;
        bool busRuns;
        bool serviceAnswers;
    };

    const Case cases[] = {
        { "no system bus", false, false },
        { "udisks not on the bus", true, false },
        { "udisks never answers", true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryDirectory directory;
        std::unique_ptr<StandInUdisks> udisks;

        if (c.busRuns)
            udisks = std::make_unique<StandInUdisks> (directory.getPath(),
                                                      c.serviceAnswers ? scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory)) },
                                                                                   "\"listing\": \"silent\"")
                                                                       : std::string());
        else
            setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + directory.getPath() + "/no-bus-here").c_str(), 1);

        ASSERT_TRUE (udisks == nullptr || udisks->isReady());

        UdisksClient client ({}, shortLimits());
        const auto start = Clock::now();

        EXPECT_TRUE (client.listBootVolumes().empty());
        EXPECT_TRUE (client.listBootVolumes().empty());
        // Two listings with a 400 ms limit each, plus 1500 ms of slack. Unanswered calls must end
        // at their limit, and a missing bus must fail at once.
        EXPECT_LT (millisecondsSince (start), 2 * 400 + 1500);

        if (! c.busRuns)
            unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

// A wait lists the drives five times a second; without a system bus, each list would try anew.
TEST (UdisksClient, ABusThatCouldNotBeReachedIsTriedAgainByAListOnlyAfterThePause)
{
    struct Case
    {
        const char* name;
        int reconnectPauseMs;
        bool listedOnceTheBusIsThere;
        int waitBeforeListingMs = 0;
    };

    const Case cases[] = {
        { "no pause: the bus that has started since is used", 0, true },
        { "within the pause: not tried again", 3600 * 1000, false },
        { "after the pause: tried again", 300, true, 600 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryDirectory directory;
        // No bus yet, so the first listing at 834 fails to connect and starts the reconnect pause.
        setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + directory.getPath() + "/no-bus-here").c_str(), 1);

        auto limits = shortLimits();
        limits.reconnectPauseMs = c.reconnectPauseMs;
        UdisksClient client ({}, limits);
        EXPECT_TRUE (client.listBootVolumes().empty());

        {
            StandInUdisks udisks (directory.getPath(), scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory)) }));
            ASSERT_TRUE (udisks.isReady());
            // In the third case 600 ms pass, which is more than the 300 ms pause, so the next
            // listing may try the bus again. In the other cases the listing follows at once.
            std::this_thread::sleep_for (std::chrono::milliseconds (c.waitBeforeListingMs));

            EXPECT_EQ (client.listBootVolumes().size(), c.listedOnceTheBusIsThere ? 1u : 0u);
            // The GetManagedObjects count shows whether the listing reached the bus at all, not
            // just whether it returned a volume.
            EXPECT_EQ (udisks.countCalls ("GetManagedObjects"), c.listedOnceTheBusIsThere ? 1 : 0);

            // A mount is asked for once, and tries whatever the lists did.
            EXPECT_FALSE (client.mount (blockDevices + "sdb1").empty());
            // The mount goes through even in the pause case, where no listing reached the bus.
            EXPECT_EQ (udisks.countCalls ("Mount"), 1);
        }

        unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

/*  udisks describes every disk and partition it knows in each answer: a wait woken a hundred times
    a second by changes in /dev asks for none of it while udisks tells of no change, and asks
    again as soon as it has (here a drive that appears, then a mount).
*/
TEST (UdisksClient, AsksForTheListAgainOnlyOnceUdisksHasToldOfAChange)
{
    TemporaryDirectory directory;
    const auto presence = directory.getPath() + "/drive-plugged-in";
    // sdb1 exists only while the presence file exists, which lets the test make a drive appear
    // later. sdc1 is there from the start.
    StandInUdisks udisks (directory.getPath(),
                          scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory) + ", \"presentWhile\": \"" + presence + "\""),
                                                 volume ("sdc1", "RPI-RP2", mountAt (directory)) }));
    ASSERT_TRUE (udisks.isReady());

    UdisksClient client;
    const auto listsUntil = [&client] (size_t count)
    {
        const auto start = Clock::now();

        // Polls every 5 ms for up to 5 s, then answers with one more listing.
        while (client.listBootVolumes().size() != count && millisecondsSince (start) < 5000)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        return client.listBootVolumes().size() == count;
    };

    const auto listedAgainAndAgain = [&]
    {
        const auto asked = udisks.countCalls ("GetManagedObjects");

        // Fifty listings in a row must reuse the answer already held. A difference of 0 means none
        // of them asked udisks again.
        for (int i = 0; i < 50; ++i)
            client.listBootVolumes();

        return udisks.countCalls ("GetManagedObjects") - asked;
    };

    ASSERT_TRUE (listsUntil (1u));
    EXPECT_EQ (listedAgainAndAgain(), 0);

    FixtureFiles::writeFile (presence, "");
    EXPECT_TRUE (listsUntil (2u)) << "the drive that appeared was never listed";
    EXPECT_EQ (listedAgainAndAgain(), 0);

    ASSERT_FALSE (client.mount (blockDevices + "sdb1").empty());
    const auto volumes = client.listBootVolumes();
    const auto mounted = std::find_if (volumes.begin(), volumes.end(), [] (const auto& v) { return v.objectPath == blockDevices + "sdb1"; });
    ASSERT_NE (mounted, volumes.end());
    // The listing after the mount must show the new mount point, so the mount itself has to lead
    // to a fresh GetManagedObjects.
    EXPECT_EQ (mounted->mountPoints.size(), 1u) << "the list after a mount did not show it";
    EXPECT_EQ (listedAgainAndAgain(), 0);
}

TEST (UdisksClient, AStopRequestEndsACallThatGetsNoAnswer)
{
    TemporaryDirectory directory;
    StandInUdisks udisks (directory.getPath(),
                          scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory) + ", \"onMount\": \"silent\"") },
                                    "\"listing\": \"silent\""));
    ASSERT_TRUE (udisks.isReady());

    const auto start = Clock::now();
    // The stop request turns true 300 ms after the start. Both calls below are unanswered by the
    // scenario and must end soon after it.
    UdisksClient client ([start] { return millisecondsSince (start) > 300; });

    EXPECT_TRUE (client.listBootVolumes().empty());
    EXPECT_TRUE (client.mount (blockDevices + "sdb1").empty());

    // Far below the limits of 3 s and 20 s that the calls would otherwise wait.
    EXPECT_LT (millisecondsSince (start), 1500);
}

//==============================================================================
TEST (BootDriveMounter, MountsADriveThatNobodyMountsOnceTheGracePeriodHasPassed)
{
    struct Case
    {
        const char* name;
        int appearAfterMs;
    };

    const Case cases[] = {
        { "present from the start", 0 },
        { "appears late", 700 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryDirectory directory;
        StandInUdisks udisks (directory.getPath(),
                              scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory) + ", \"appearAfterMs\": " + std::to_string (c.appearAfterMs)) }));
        ASSERT_TRUE (udisks.isReady());

        BootDriveMounter mounter ({});
        const auto start = Clock::now();
        auto firstSeenMs = -1LL, firstLookMs = -1LL, mountedMs = -1LL;

        // Polls every 100 ms for up to 5 s. findsUnmountedBootDrive is called only until the drive
        // is first seen, and mountOverdueDrives on every round.
        while (mountedMs < 0 && millisecondsSince (start) < 5000)
        {
            // The mounter counts its grace period from the start of the look that first saw the
            // drive; a look over the bus takes time of its own (long under emulation).
            const auto lookStartMs = millisecondsSince (start);

            if (firstSeenMs < 0 && mounter.findsUnmountedBootDrive (listLimitMs))
            {
                firstSeenMs = millisecondsSince (start);
                firstLookMs = lookStartMs;
            }

            if (mounter.mountOverdueDrives (mountLimitMs))
                mountedMs = millisecondsSince (start);

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        ASSERT_GE (firstSeenMs, 0);
        ASSERT_GE (firstSeenMs, c.appearAfterMs - 100);
        ASSERT_GE (mountedMs, 0);
        // Measured from firstLookMs, the start of the look that first saw the drive. A slow look
        // therefore cannot make a mount at exactly the grace period seem too early.
        EXPECT_GE (mountedMs - firstLookMs, BootDriveMounter::defaultGraceMs);
        EXPECT_EQ (udisks.countCalls ("Mount"), 1);
        // Once mounted, the drive no longer counts as an unmounted boot drive.
        EXPECT_FALSE (mounter.findsUnmountedBootDrive (listLimitMs));
    }
}

TEST (BootDriveMounter, LeavesAloneWhatItMustNotOrNeedNotMount)
{
    struct Case
    {
        const char* name;
        std::string volume;
        int mountCalls;
        bool thereBeforeTheSignal = false;
    };

    TemporaryDirectory directory;

    const Case cases[] = {
        { "the desktop mounts it within the grace period",
          volume ("sdb1", "RPI-RP2", mountAt (directory) + ", \"desktopMountsAfterMs\": 500"), 0 },
        { "a system device labelled RPI-RP2", volume ("sda2", "RPI-RP2", mountAt (directory) + ", \"system\": true"), 0 },
        { "refused: asked once only", volume ("sdb1", "RPI-RP2", mountAt (directory) + ", \"onMount\": \"refuse\""), 1 },
        { "there before the device was signalled", volume ("sdb1", "RPI-RP2", mountAt (directory)), 0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryDirectory busDirectory;
        StandInUdisks udisks (busDirectory.getPath(), scenario (busDirectory, { c.volume }));
        ASSERT_TRUE (udisks.isReady());

        BootDriveMounter mounter ({});
        const auto start = Clock::now();

        // Marks the drives present now, so that a drive which was there before the device was
        // signalled is never mounted.
        if (c.thereBeforeTheSignal)
            mounter.leaveAloneDrivesPresentNow (listLimitMs);

        // Runs a full grace period plus one second. No round may report a mount, and the Mount
        // count at 1012 tells a refusal (one call) from a skip (none).
        while (millisecondsSince (start) < BootDriveMounter::defaultGraceMs + 1000)
        {
            EXPECT_FALSE (mounter.mountOverdueDrives (mountLimitMs));
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        EXPECT_EQ (udisks.countCalls ("Mount"), c.mountCalls);
    }
}

// The boot-drive wait has a limit of its own: every call made within it gets only what is
// left of it, however long the call's own limit.
TEST (BootDriveMounter, ACallTakesNoLongerThanTheTimeGivenToIt)
{
    TemporaryDirectory directory;
    StandInUdisks udisks (directory.getPath(),
                          scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory) + ", \"onMount\": \"silent\"") }));
    ASSERT_TRUE (udisks.isReady());

    BootDriveMounter mounter ({}, 0);
    auto start = Clock::now();
    // The mount is unanswered, so the 700 ms given here must cut the call short. The bounds 600 to
    // 1000 ms at 1031 and 1032 check that.
    EXPECT_FALSE (mounter.mountOverdueDrives (700));
    const auto mountMs = millisecondsSince (start);

    EXPECT_EQ (udisks.countCalls ("Mount"), 1);
    EXPECT_GE (mountMs, 600);
    EXPECT_LT (mountMs, 1000);

    // No time left: no call at all.
    start = Clock::now();
    // Zero time left: the call returns false without asking udisks. The single GetManagedObjects
    // counted is the one made before the mount.
    EXPECT_FALSE (mounter.findsUnmountedBootDrive (0));
    EXPECT_LT (millisecondsSince (start), 100);
    EXPECT_EQ (udisks.countCalls ("GetManagedObjects"), 1);
}

TEST (BootDriveMounter, UnmountsAgainWhatItMountedAndWasNotWritten)
{
    for (const auto written : { false, true })
    {
        SCOPED_TRACE (written ? "the drive was written" : "the drive was not written");
        TemporaryDirectory directory;
        StandInUdisks udisks (directory.getPath(), scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory)) }));
        ASSERT_TRUE (udisks.isReady());

        BootDriveMounter mounter ({}, 0);
        ASSERT_TRUE (mounter.mountOverdueDrives (mountLimitMs));

        // Passes where the update was written, or an empty string when nothing was. Only a drive
        // this mounter mounted and nobody wrote to is unmounted.
        mounter.unmountDrivesNotWritten (written ? directory.getPath() + "/media/user/RPI-RP2" : std::string());
        EXPECT_EQ (udisks.countCalls ("Unmount"), written ? 0 : 1);
    }
}

TEST (UdisksClient, LeavesNoDescriptorBehind)
{
    TemporaryDirectory directory;
    StandInUdisks udisks (directory.getPath(),
                          scenario (directory, { volume ("sdb1", "RPI-RP2", mountAt (directory)),
                                                 volume ("sdc1", "RPI-RP2", mountAt (directory) + ", \"onMount\": \"silent\"") }));
    ASSERT_TRUE (udisks.isReady());

    const auto before = countOpenDescriptors();

    {
        UdisksClient client ({}, shortLimits());
        EXPECT_EQ (client.listBootVolumes().size(), 2u);
        EXPECT_FALSE (client.mount (blockDevices + "sdb1").empty());
        // Unanswered, so the call is abandoned after its 400 ms limit. The check at 1075 then
        // shows that this abandoned call keeps no descriptor open either.
        EXPECT_TRUE (client.mount (blockDevices + "sdc1").empty());    // abandoned after its limit
    }

    // Counted after the client has gone out of scope, so every connection and pending call has to
    // have been closed by then.
    EXPECT_EQ (countOpenDescriptors(), before);
}
