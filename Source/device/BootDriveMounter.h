#pragma once

#include <functional>
#include <memory>
#include <string>

//==============================================================================
/**
    Mounts the boot loader's drive where the desktop does not mount new drives by itself,
    and unmounts again what it mounted to no purpose.

    Linux: through udisks, and only a volume labelled exactly as the boot loader labels its
    drive. The desktop's own automounter, where there is one, gets a grace period after the
    drive first shows up; after that each drive is mounted at most once per update, so that
    a refusal is not asked again and again. A drive that it mounted and that the update did
    not write is unmounted again; the one written goes away by itself when the boot loader
    restarts. macOS mounts every new volume by itself: there, nothing is ever found to mount.

    Every call that asks the system takes at most the time given to it.
*/
class BootDriveMounter final
{
public:
    static constexpr int defaultGraceMs = 1500;

    explicit BootDriveMounter (std::function<bool()> shouldStop, int graceMs = defaultGraceMs);
    ~BootDriveMounter();

    /** True when a drive that looks like the boot loader's is there and nobody has mounted it. */
    bool findsUnmountedBootDrive (int timeLimitMs);

    /** How many drives that look like the boot loader's are there with nobody having mounted them. */
    int countUnmountedBootDrives (int timeLimitMs);

    /** Leaves alone, from now on, every unmounted drive that is there now: taken just
        before the device is signalled, so that only its own drive, which comes after, is
        mounted, never another board's or a stick with the same label.

        What earlier devices' waits tried is forgotten: a drive that appears after this
        device's signal is this device's to mount, whatever name the system gives it (the
        kernel hands the next device the block device name that the last one freed).
    */
    void leaveAloneDrivesPresentNow (int timeLimitMs);

    /** Mounts each unmounted boot-loader drive that has been there for the grace period,
        unless it was tried before or is left alone. True when one was mounted.
    */
    bool mountOverdueDrives (int timeLimitMs);

    /** True when, at the latest look, a drive that it lists unmounted has not been tried yet and is
        not left alone: its mount may still come (the desktop's within the grace period, this
        mounter's after it). False where udisks cannot be reached, lists no such drive, or every one
        was tried: nothing here will mount the boot drive then. It asks the system nothing.
    */
    bool mayStillMount() const;

    /** Unmounts every drive that this mounter mounted, except the one mounted at
        writtenMountPoint (empty when none was written).
    */
    void unmountDrivesNotWritten (const std::string& writtenMountPoint);

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    BootDriveMounter (const BootDriveMounter&) = delete;
    BootDriveMounter& operator= (const BootDriveMounter&) = delete;
};
