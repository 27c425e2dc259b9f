/*
 * Linux side of the mounter, built on udisks. Each look lists the boot-labelled volumes, keeps
 * those with no mount point, and stamps their first sighting. mountOverdueDrives mounts the ones
 * past the grace period, then unmountDrivesNotWritten undoes those mounts. firstSeen, tried,
 * mountedHere and lastUnmounted carry state between calls; leaveAloneDrivesPresentNow resets the
 * first two, and mayStillMount reads the last two.
 */
#include "BootDriveMounter.h"
#include "device/UdisksClient_linux.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

struct BootDriveMounter::Pimpl
{
    using Clock = std::chrono::steady_clock;

    Pimpl (std::function<bool()> shouldStop, int graceMs)
        : udisks (std::move (shouldStop)),
          grace (std::chrono::milliseconds (graceMs))
    {
    }

    // The grace period counts from the first time a drive is seen, at the first search or in a wait.
    std::vector<UdisksClient::Volume> listUnmountedNoting (int timeLimitMs)
    {
        std::vector<UdisksClient::Volume> unmounted;
        const auto now = Clock::now();
        // Cleared on every look, so mayStillMount reflects only the most recent listing, including
        // an empty one when udisks lists nothing.
        lastUnmounted.clear();

        for (auto& volume : udisks.listBootVolumes (timeLimitMs))
        {
            if (! volume.mountPoints.empty())
                continue;

            // emplace keeps an existing time, so a drive seen again keeps its first sighting and
            // the grace period is not restarted.
            firstSeen.emplace (volume.objectPath, now);
            lastUnmounted.push_back (volume.objectPath);
            unmounted.push_back (std::move (volume));
        }

        return unmounted;
    }

    UdisksClient udisks;
    const Clock::duration grace;
    std::map<std::string, Clock::time_point> firstSeen;
    std::set<std::string> tried;
    std::map<std::string, std::string> mountedHere;    // object path: mount point
    std::vector<std::string> lastUnmounted;             // object paths, at the latest look
};

//==============================================================================
BootDriveMounter::BootDriveMounter (std::function<bool()> shouldStop, int graceMs)
    : pimpl (std::make_unique<Pimpl> (std::move (shouldStop), graceMs))
{
}

BootDriveMounter::~BootDriveMounter() = default;

bool BootDriveMounter::findsUnmountedBootDrive (int timeLimitMs)
{
    return countUnmountedBootDrives (timeLimitMs) > 0;
}

int BootDriveMounter::countUnmountedBootDrives (int timeLimitMs)
{
    return (int) pimpl->listUnmountedNoting (timeLimitMs).size();
}

void BootDriveMounter::leaveAloneDrivesPresentNow (int timeLimitMs)
{
    // Cleared first, so entries from earlier devices cannot block or delay drives that appear
    // after this call.
    pimpl->tried.clear();
    pimpl->firstSeen.clear();

    for (const auto& volume : pimpl->listUnmountedNoting (timeLimitMs))
        pimpl->tried.insert (volume.objectPath);
}

bool BootDriveMounter::mountOverdueDrives (int timeLimitMs)
{
    using Clock = Pimpl::Clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeLimitMs);
    // The listing and every mount share one deadline. With a 1000 ms limit and a 300 ms listing,
    // the first mount gets about 700 ms; once time runs out, each later call gets 0.
    const auto msLeft = [deadline]
    {
        return (int) std::max<Clock::rep> (0, std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count());
    };

    const auto unmounted = pimpl->listUnmountedNoting (msLeft());
    const auto now = Clock::now();
    auto mounted = false;

    for (const auto& volume : unmounted)
    {
        // The entry was just stamped by the listing. With 1500 ms grace and a drive first seen at
        // t=0, a call at t=1000 skips it and a call at t=1600 mounts it.
        if (pimpl->tried.count (volume.objectPath) != 0 || now - pimpl->firstSeen[volume.objectPath] < pimpl->grace)
            continue;

        // Marked before mounting, so a refused or failed mount is not attempted again.
        pimpl->tried.insert (volume.objectPath);
        const auto mountPoint = pimpl->udisks.mount (volume.objectPath, msLeft());

        if (! mountPoint.empty())
        {
            pimpl->mountedHere[volume.objectPath] = mountPoint;
            mounted = true;
        }
    }

    return mounted;
}

bool BootDriveMounter::mayStillMount() const
{
    return std::any_of (pimpl->lastUnmounted.begin(), pimpl->lastUnmounted.end(),
                        [this] (const std::string& objectPath) { return pimpl->tried.count (objectPath) == 0; });
}

void BootDriveMounter::unmountDrivesNotWritten (const std::string& writtenMountPoint)
{
    for (const auto& [objectPath, mountPoint] : pimpl->mountedHere)
        if (mountPoint != writtenMountPoint)
            pimpl->udisks.unmount (objectPath);

    // Forgotten whatever each unmount returned, so a second call does nothing.
    pimpl->mountedHere.clear();
}
