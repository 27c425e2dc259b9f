#include "device/DeviceChangeWatcher.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <sched.h>
#include <time.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    /** Counts the watcher's reports and lets a test wait for the next one. */
    class Reports final
    {
    public:
        std::function<void()> callback()
        {
            return [this]
            {
                const std::lock_guard<std::mutex> guard (lock);
                ++count;
                arrived.notify_all();
            };
        }

        /** True when a report came within limitMs after the last take(). */
        bool take (int limitMs)
        {
            std::unique_lock<std::mutex> guard (lock);
            const auto came = arrived.wait_for (guard, std::chrono::milliseconds (limitMs), [this] { return count > 0; });
            count = 0;
            return came;
        }

        /** How many reports came since the last take(), taken. */
        int takeCount()
        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto taken = count;
            count = 0;
            return taken;
        }

    private:
        std::mutex lock;
        std::condition_variable arrived;
        int count = 0;
    };

    struct WatchedPlaces
    {
        TemporaryDirectory dev, sys;
        DeviceLocations locations;

        WatchedPlaces()
        {
            ::mkdir ((sys.getPath() + "/class").c_str(), 0755);
            ::mkdir ((sys.getPath() + "/class/tty").c_str(), 0755);
            locations.sysfsRoot = sys.getPath();
            locations.deviceDirectory = dev.getPath();
            locations.mountTable = "/nonexistent/mountinfo";
        }
    };

    void makeFile (const std::string& path)
    {
        std::ofstream (path) << "";
    }
}

// As devtmpfs and udev make and remove nodes, and as a plain file system lists tty entries.
TEST (DeviceChangeWatcher, ReportsEntriesMadeAndRemovedInTheDeviceDirectoryAndTheTtyList)
{
    WatchedPlaces places;
    Reports reports;
    const auto watcher = DeviceChangeWatcher::startForThisSystem (places.locations, reports.callback());
    ASSERT_NE (watcher, nullptr);

    const auto node = places.dev.getPath() + "/ttyACM0";
    const auto ttyEntry = places.sys.getPath() + "/class/tty/ttyACM0";

    makeFile (node);
    EXPECT_TRUE (reports.take (5000)) << "node made";
    EXPECT_FALSE (reports.take (300)) << "one change reported again and again: its event was not read away";
    ::unlink (node.c_str());
    EXPECT_TRUE (reports.take (5000)) << "node removed";
    ASSERT_EQ (::symlink ("../../devices/usb1/1-2/1-2:1.0/tty/ttyACM0", ttyEntry.c_str()), 0);
    EXPECT_TRUE (reports.take (5000)) << "tty entry made";
}

// Every write to /dev/null would otherwise wake every wait.
TEST (DeviceChangeWatcher, IgnoresWritesToNodesThatStay)
{
    WatchedPlaces places;
    const auto node = places.dev.getPath() + "/null";
    makeFile (node);

    Reports reports;
    const auto watcher = DeviceChangeWatcher::startForThisSystem (places.locations, reports.callback());
    ASSERT_NE (watcher, nullptr);

    for (int i = 0; i < 10; ++i)
        std::ofstream (node, std::ios::app) << "written";

    EXPECT_FALSE (reports.take (300));
}

/*  A process that makes and removes files in /dev in a loop wakes a look for each report: however
    fast the changes come, the watcher reports at most one every few milliseconds (here, no more
    than one for every 2 ms that the stream lasted), and a change made just after a report is
    still reported, with the next.
*/
TEST (DeviceChangeWatcher, GathersAStreamOfChangesIntoFewReports)
{
    using Clock = std::chrono::steady_clock;
    WatchedPlaces places;
    Reports reports;
    const auto watcher = DeviceChangeWatcher::startForThisSystem (places.locations, reports.callback());
    ASSERT_NE (watcher, nullptr);

    const auto node = places.dev.getPath() + "/churn";
    const auto start = Clock::now();
    auto changes = 0;

    while (Clock::now() - start < std::chrono::milliseconds (500))
    {
        makeFile (node);
        ::unlink (node.c_str());
        changes += 2;
    }

    const auto streamMs = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    const auto reported = reports.takeCount();
    EXPECT_GE (reported, 1);
    EXPECT_LE (reported, streamMs / 2 + 2) << changes << " changes in " << streamMs << " ms";

    makeFile (node);
    ASSERT_TRUE (reports.take (5000));
    ::unlink (node.c_str());
    EXPECT_TRUE (reports.take (5000)) << "a change right after a report was lost";
}

/*  Watching costs nothing while nothing changes: the watcher sleeps in poll() until a change. A
    fault detector, not a measure: a watcher that wakes without a change (the kernel's mount table
    asked for POLLIN, which it always has) spins a core, where the bound, a tenth of the second
    watched, is far above the few microseconds expected.
*/
TEST (DeviceChangeWatcher, UsesNoProcessorTimeWhileNothingChanges)
{
    WatchedPlaces places;
    places.locations.mountTable = DeviceLocations().mountTable;
    Reports reports;
    const auto watcher = DeviceChangeWatcher::startForThisSystem (places.locations, reports.callback());
    ASSERT_NE (watcher, nullptr);

    const auto processorSeconds = []
    {
        timespec now {};
        ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
        return (double) now.tv_sec + (double) now.tv_nsec / 1e9;
    };

    const auto before = processorSeconds();
    std::this_thread::sleep_for (std::chrono::seconds (1));
    EXPECT_LT (processorSeconds() - before, 0.1);
}

TEST (DeviceChangeWatcher, StartsNothingWhereNothingCanBeWatched)
{
    DeviceLocations nowhere;
    nowhere.sysfsRoot = "/nonexistent/sys";
    nowhere.mountTable = "/nonexistent/mountinfo";
    nowhere.deviceDirectory = "/nonexistent/dev";

    EXPECT_EQ (DeviceChangeWatcher::startForThisSystem (nowhere, [] {}), nullptr);
}

/*  A mount in a mount namespace of its own, in a child process (a process with threads may not
    leave its namespace): the watcher there reports it through the mount table alone.
*/
TEST (DeviceChangeWatcher, ReportsAMountThroughTheMountTable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";

    TemporaryDirectory mountPoint;
    const auto child = ::fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit (2);

        DeviceLocations locations;
        locations.sysfsRoot = "/nonexistent/sys";
        locations.deviceDirectory = "/nonexistent/dev";

        Reports reports;
        auto watcher = DeviceChangeWatcher::startForThisSystem (locations, reports.callback());

        if (watcher == nullptr || ::mount ("velmir-test", mountPoint.getPath().c_str(), "tmpfs", 0, nullptr) != 0)
            ::_exit (3);

        const auto reported = reports.take (5000);
        watcher.reset();
        ::umount (mountPoint.getPath().c_str());
        ::_exit (reported ? 0 : 1);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "1: no report of the mount; 2, 3: the child could not set it up";
}
