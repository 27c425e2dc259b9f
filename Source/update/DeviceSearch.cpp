#include "DeviceSearch.h"
#include "update/DeviceIdentity.h"

#include <algorithm>

namespace
{
    constexpr size_t maximumMarkerSize = 4096;   // the boot loader's own is about a hundred bytes
}

DeviceSearch::DeviceSearch (DeviceLocations deviceLocations)
    : locations (std::move (deviceLocations))
{
}

DeviceSearch::ConnectedDevices DeviceSearch::findConnectedDevices() const
{
    ConnectedDevices found;
    found.serialPorts = DevicePlatform::listSerialPorts (DeviceIdentity::vendorId, DeviceIdentity::productId, locations);
    found.bootDrives = findBootDrives();

    return found;
}

std::vector<juce::File> DeviceSearch::findBootDrives() const
{
    std::vector<juce::File> drives;

    for (const auto& candidate : DevicePlatform::listBootDriveCandidates (locations))
    {
        const auto drive = juce::File (juce::String::fromUTF8 (candidate.c_str()));

        // A mount point listed twice (one mount over another) is one drive.
        if (isBootDrive (drive) && std::find (drives.begin(), drives.end(), drive) == drives.end())
            drives.push_back (drive);
    }

    return drives;
}

juce::File DeviceSearch::findBootDrive() const
{
    for (const auto& candidate : DevicePlatform::listBootDriveCandidates (locations))
    {
        const auto drive = juce::File (juce::String::fromUTF8 (candidate.c_str()));

        if (isBootDrive (drive))
            return drive;
    }

    return {};
}

bool DeviceSearch::isBootDrive (const juce::File& drive)
{
    // Any stick can carry the boot drive's name: its marker is read only if it is a small
    // plain file, so that a pipe, a device node or a link cannot stall or flood the search.
    const auto marker = DevicePlatform::readSmallPlainFile (drive.getChildFile ("INFO_UF2.TXT").getFullPathName().toStdString(),
                                                            maximumMarkerSize);

    if (! marker.has_value())
        return false;

    const auto text = juce::String::fromUTF8 (marker->data(), (int) marker->size());

    return text.indexOfIgnoreCase ("Raspberry Pi") >= 0
        || text.indexOfIgnoreCase ("RP2") >= 0;
}
