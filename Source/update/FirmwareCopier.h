#pragma once

#include "update/UpdateHost.h"

#include <juce_core/juce_core.h>

//==============================================================================
/**
    Writes the checked image onto a device's boot drive as one file, reporting the share
    written as the stage's progress.
*/
class FirmwareCopier final
{
public:
    FirmwareCopier() = delete;

    enum class Outcome
    {
        stoppedShort,   // a block before the final one did not reach the drive
        delivered       // every block before the final one is on the drive, and the final one was sent
    };

    static Outcome copy (const juce::MemoryBlock& image, const juce::File& bootDrive, const UpdateHost& host);
};
