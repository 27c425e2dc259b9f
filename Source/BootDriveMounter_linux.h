#pragma once

#include "UdisksClient_linux.h"

#include <chrono>
#include <map>
#include <set>

//==============================================================================
/**
    Mounts the boot loader's drive through udisks where the desktop does not mount new
    drives by itself.

    The desktop's own automounter, where there is one, gets a grace period after the
    drive first shows up; after that each drive is mounted at most once per update, so
    that a refusal is not asked again and again. It never unmounts: the boot loader
    restarts by itself, and udisks cleans up when the drive goes.
*/
class BootDriveMounter final
{
public:
    static constexpr int defaultGraceMs = 1500;

    explicit BootDriveMounter (std::function<bool()> shouldStop,
                               int graceMs = defaultGraceMs,
                               UdisksClient::TimeLimits limits = {});

    /** True when udisks knows a drive that looks like the boot loader's and that nobody has mounted. */
    bool findsUnmountedBootDrive();

    /** Mounts each unmounted boot-loader drive that has been there for the grace period,
        unless it was tried before. True when one was mounted.
    */
    bool mountOverdueDrives();

private:
    using Clock = std::chrono::steady_clock;

    std::vector<UdisksClient::Volume> listUnmountedNoting();

    UdisksClient udisks;
    const Clock::duration grace;
    std::map<std::string, Clock::time_point> firstSeen;
    std::set<std::string> tried;

    BootDriveMounter (const BootDriveMounter&) = delete;
    BootDriveMounter& operator= (const BootDriveMounter&) = delete;
};
