#pragma once

#include "device/DeviceLocations.h"
#include "device/DevicePlatform.h"

#include <juce_core/juce_core.h>

#include <vector>

//==============================================================================
/**
    Finds what is connected: the TW38s' serial ports in a stable order (by USB port), and the
    mounted boot drives of RP2040 boot loaders.
*/
class DeviceSearch final
{
public:
    explicit DeviceSearch (DeviceLocations locations);

    /** What is connected now. A boot drive may be a TW38 in its boot loader only when no TW38
        serial port is there; beside one, it is another board's.
    */
    struct ConnectedDevices
    {
        std::vector<DevicePlatform::UsbSerialPort> serialPorts;
        std::vector<juce::File> bootDrives;
    };

    ConnectedDevices findConnectedDevices() const;

    /** The volume directories of the mounted boot drives, each once. */
    std::vector<juce::File> findBootDrives() const;

    /** The volume directory of the first mounted boot drive, or juce::File() when none is mounted. */
    juce::File findBootDrive() const;

    /** True when the volume directory is an RP2040 boot loader's drive, by its marker file. */
    static bool isBootDrive (const juce::File& drive);

private:
    const DeviceLocations locations;
};
