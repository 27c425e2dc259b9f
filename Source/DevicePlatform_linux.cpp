/*
 * On Linux both lookups return empty results: no serial port and no boot-drive candidates.
 */
#include "DevicePlatform.h"

std::string DevicePlatform::findSerialPort (int, int, const DeviceLocations&)
{
    return {};
}

std::vector<std::string> DevicePlatform::listBootDriveCandidates (const DeviceLocations&)
{
    return {};
}
