#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/**
    The check that every image passes before a device is touched: a whole UF2 image for the
    flash of the device's chip, every block of which the device's boot loader takes.
*/
class FirmwareImageChecker final
{
public:
    FirmwareImageChecker() = delete;

    /** True when the device's boot loader would take every block, and the blocks make one
        whole image.
    */
    static bool isValid (const juce::MemoryBlock& image);
};
