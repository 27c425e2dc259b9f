#include "BootDriveMounter.h"

// macOS mounts every new volume by itself: there is never a boot drive that nobody mounted.
struct BootDriveMounter::Pimpl {};

BootDriveMounter::BootDriveMounter (std::function<bool()>, int)
{
}

BootDriveMounter::~BootDriveMounter() = default;

bool BootDriveMounter::findsUnmountedBootDrive (int)                   { return false; }
int BootDriveMounter::countUnmountedBootDrives (int)                   { return 0; }
void BootDriveMounter::leaveAloneDrivesPresentNow (int)                {}
bool BootDriveMounter::mountOverdueDrives (int)                        { return false; }
bool BootDriveMounter::mayStillMount() const                           { return false; }
void BootDriveMounter::unmountDrivesNotWritten (const std::string&)    {}
