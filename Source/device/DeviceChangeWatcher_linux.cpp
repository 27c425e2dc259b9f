#include "DeviceChangeWatcher.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace
{
    /*  The mount table tells of each change by poll() as POLLPRI: a drive mounted (by the desktop
        or through udisks) or gone. inotify on the device nodes' directory sees serial ports and
        block devices come and go, as devtmpfs and udev make and remove them; it needs neither
        udev nor a netlink socket, so it sees the same where nothing sends uevents. sysfs' tty list
        tells nothing through inotify on a computer (the kernel's sysfs reports no new entries),
        but where it is a plain file system its entries are reported like any other.

        Only entries made, removed or renamed count: a write to a device node (every write to
        /dev/null) is a change of nothing that a wait looks at.
    */
    constexpr auto directoryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

    /*  A report wakes a look, and a look costs the update thread a search of the serial ports and
        the drives. A process that makes and removes files in /dev in a loop would wake one for
        each of its changes; after a report, the changes of the next few milliseconds are gathered
        into one report at their end. A change after a quiet spell is still reported at once.
    */
    constexpr int gatheringMs = 5;

    class LinuxDeviceChangeWatcher final : public DeviceChangeWatcher
    {
    public:
        explicit LinuxDeviceChangeWatcher (std::function<void()> changeCallback)
            : onChange (std::move (changeCallback))
        {
        }

        ~LinuxDeviceChangeWatcher() override
        {
            if (watchingThread.joinable())
            {
                const uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write (stopEvent, &one, sizeof (one));
                watchingThread.join();
            }

            for (const auto fd : { mountTable, stopEvent })
                if (fd >= 0)
                    ::close (fd);

            closeInTheBackground (directories);
        }

        void watchMountTable (const std::string& path)
        {
            mountTable = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
        }

        void watchDirectories (const std::vector<std::string>& paths)
        {
            directories = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);

            if (directories < 0)
                return;

            auto watched = 0;

            for (const auto& path : paths)
                watched += ::inotify_add_watch (directories, path.c_str(), directoryChanges) >= 0 ? 1 : 0;

            if (watched == 0)
            {
                ::close (directories);
                directories = -1;
            }
        }

        bool start()
        {
            if (mountTable < 0 && directories < 0)
                return false;

            stopEvent = ::eventfd (0, EFD_CLOEXEC);

            if (stopEvent < 0)
                return false;

            watchingThread = std::thread ([this] { watch(); });
            return true;
        }

    private:
        void watch()
        {
            // A descriptor of -1 is left out by poll(): what could not be opened is simply not watched.
            pollfd sources[] = { { stopEvent, POLLIN, 0 }, { mountTable, POLLPRI, 0 }, { directories, POLLIN, 0 } };

            for (;;)
            {
                if (::poll (sources, 3, -1) < 0)
                {
                    if (errno == EINTR)
                        continue;

                    return;
                }

                if (sources[0].revents != 0)
                    return;

                // The mount table's poll() takes the change as seen; the directories' events are read away.
                const auto changed = (sources[1].revents & POLLPRI) != 0
                                  || ((sources[2].revents & POLLIN) != 0 && drainDirectoryEvents());

                if ((sources[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                    sources[2].fd = -1;

                if (changed)
                {
                    onChange();

                    if (! restUnlessStopped (gatheringMs))
                        return;
                }
            }
        }

        /** Sleeps for the given time unless a stop comes first; the changes meanwhile stay queued
            (the mount table keeps its own until the next poll()). False when stopped.
        */
        bool restUnlessStopped (int milliseconds)
        {
            using Clock = std::chrono::steady_clock;
            const auto until = Clock::now() + std::chrono::milliseconds (milliseconds);

            for (;;)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - Clock::now()).count();

                if (left <= 0)
                    return true;

                pollfd stop { stopEvent, POLLIN, 0 };
                const auto result = ::poll (&stop, 1, (int) left);

                if (result > 0)
                    return false;

                if (result < 0 && errno != EINTR)
                    return true;
            }
        }

        /*  Closing an inotify instance waits for the kernel's grace period, 15 ms and more at
            times: a wait ends its watcher as it ends, and that time would fall between the
            change that ended the wait and the next step. Nothing else holds the descriptor, so
            another thread may close it; where none can be started, it is closed here.
        */
        static void closeInTheBackground (int fd)
        {
            if (fd < 0)
                return;

            try
            {
                std::thread ([fd] { ::close (fd); }).detach();
            }
            catch (const std::system_error&)
            {
                ::close (fd);
            }
        }

        bool drainDirectoryEvents()
        {
            alignas (inotify_event) char buffer[4096];
            auto readAny = false;

            while (::read (directories, buffer, sizeof (buffer)) > 0)
                readAny = true;

            return readAny;
        }

        std::function<void()> onChange;
        int mountTable = -1;
        int directories = -1;
        int stopEvent = -1;
        std::thread watchingThread;
    };
}

//==============================================================================
std::unique_ptr<DeviceChangeWatcher> DeviceChangeWatcher::startForThisSystem (const DeviceLocations& locations,
                                                                              std::function<void()> onChange)
{
    auto watcher = std::make_unique<LinuxDeviceChangeWatcher> (std::move (onChange));
    watcher->watchMountTable (locations.mountTable);
    watcher->watchDirectories ({ locations.deviceDirectory, locations.sysfsRoot + "/class/tty" });

    if (! watcher->start())
        return nullptr;

    return watcher;
}
