/*
 * Tracks udisks boot-loader volumes with no mount point, noting when each object path was first
 * seen, and mounts a path once its grace period has passed. Both public calls list through
 * listUnmountedNoting, so the first search already starts the clock, and the tried set keeps each
 * path from being mounted twice.
 */
#include "BootDriveMounter_linux.h"

BootDriveMounter::BootDriveMounter (std::function<bool()> shouldStop, int graceMs, UdisksClient::TimeLimits limits)
    : udisks (std::move (shouldStop), limits),
      grace (std::chrono::milliseconds (graceMs))
{
}

bool BootDriveMounter::findsUnmountedBootDrive()
{
    return ! listUnmountedNoting().empty();
}

bool BootDriveMounter::mountOverdueDrives()
{
    const auto now = Clock::now();
    auto mounted = false;

    for (const auto& volume : listUnmountedNoting())
    {
        if (tried.count (volume.objectPath) != 0 || now - firstSeen[volume.objectPath] < grace)
            continue;

        tried.insert (volume.objectPath);
        // Calling mount before the || keeps one success from skipping later drives.
        mounted = ! udisks.mount (volume.objectPath).empty() || mounted;
    }

    return mounted;
}

// The grace period counts from the first time a drive is seen, at the first search or in a wait.
std::vector<UdisksClient::Volume> BootDriveMounter::listUnmountedNoting()
{
    std::vector<UdisksClient::Volume> unmounted;
    const auto now = Clock::now();

    for (auto& volume : udisks.listBootVolumes())
    {
        if (! volume.mountPoints.empty())
            continue;

        // emplace keeps an existing entry, so later listings never restart a drive's grace period.
        firstSeen.emplace (volume.objectPath, now);
        unmounted.push_back (std::move (volume));
    }

    return unmounted;
}
