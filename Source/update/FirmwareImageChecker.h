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

    /** The largest image that a run takes, downloaded or read from the owner's file (32768
        blocks): a larger one is refused before it is all in memory.
    */
    static constexpr size_t largestImageSize = 16 * 1024 * 1024;
};
