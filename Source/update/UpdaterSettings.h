#pragma once

#include "device/DeviceLocations.h"

#include <juce_core/juce_core.h>

//==============================================================================
/**
    Everything an update reaches outside the program, and how long it waits for the
    device. The defaults are the product's own values; only the tests pass others.
*/
struct UpdaterSettings
{
    /** The maker's web site, shown as the link in the main window. */
    static constexpr const char* websiteHost = "www.velmir.com";
    static constexpr const char* websiteAddress = "https://www.velmir.com";

    /** The current firmware image on the maker's web server. */
    static constexpr const char* productionFirmwareAddress = "https://www.velmir.com/products/46/files/VelmirTW38.uf2.bin";

    juce::String firmwareAddress { productionFirmwareAddress };
    DeviceLocations deviceLocations;

    int bootDriveTimeoutMs = 30000;    // after the boot-mode signal, for the drive to appear
    int driveGoneTimeoutMs = 20000;    // after the copy, for the drive to go away
    int serialPortTimeoutMs = 15000;   // after that, for the serial port to come back

    // How often a wait looks again when nothing has told it of a change.
    int pollIntervalMs = 200;

    // How long udisks may take to list its drives.
    static constexpr int udisksListLimitMs = 3000;
};
