#pragma once

#include "update/DeviceSearch.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <vector>

//==============================================================================
/**
    Which devices a run updates, from what is connected: every TW38 in its normal mode (or the
    one whose serial number was asked for), in the order of their USB ports; without any, the one
    TW38 that waits in its boot loader. A run and the command's list take the same decision.
*/
class DeviceSelection final
{
public:
    /** The two functions are asked only where it matters: how many drives that look like the
        boot loader's are there with nobody having mounted them, and the USB ports of the RP2040
        boot loaders connected (whose drives may be mounted, unmounted or not seen at all).
    */
    static DeviceSelection choose (DeviceSearch::ConnectedDevices found, const std::string& onlySerialNumber,
                                   const std::function<int()>& countUnmountedBootDrives,
                                   const std::function<std::vector<std::string>()>& listBootLoaderUsbPorts);

    /** The TW38s in their normal mode to update, in order. */
    std::vector<DevicePlatform::UsbSerialPort> serialPorts;

    /** Without a TW38 in its normal mode: the one in its boot loader, by its mounted drive, or,
        with bootDriveNotMounted, by a drive that nobody has mounted yet.
    */
    juce::File bootDrive;
    bool bootDriveNotMounted = false;

    /** With bootDriveNotMounted: the USB port of its boot loader, where the system can tell. */
    std::string bootLoaderUsbPort;

    /** Beside TW38s in their normal mode, a boot drive is there that the run leaves alone. */
    bool bootDriveLeftAlone = false;

    /** When nothing is updated: the final text that says why. */
    juce::String refusal;

    bool updatesNothing() const noexcept    { return refusal.isNotEmpty(); }
};
