#include "DeviceChangeWatcher.h"

// A notification of volumes and USB devices there would need a run loop of its own on the
// update thread; the waits' polls every 200 ms see every change as they always have.
std::unique_ptr<DeviceChangeWatcher> DeviceChangeWatcher::startForThisSystem (const DeviceLocations&, std::function<void()>)
{
    return nullptr;
}
