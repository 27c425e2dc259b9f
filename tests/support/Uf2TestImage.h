#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/** Builds UF2 images for the device's chip, and lets tests spoil single fields of them. */
struct Uf2TestImage
{
    static constexpr size_t blockSize = 512;

    enum Field : size_t
    {
        magicStart0 = 0, magicStart1 = 4, flags = 8, targetAddr = 12, payloadSize = 16,
        blockNo = 20, numBlocks = 24, familyId = 28, magicEnd = 508
    };

    /** A valid image of the given number of blocks, with payload bytes that differ from block to block. */
    static juce::MemoryBlock make (int blocks)
    {
        juce::MemoryBlock image ((size_t) blocks * blockSize, true);

        for (int i = 0; i < blocks; ++i)
        {
            setField (image, i, magicStart0, 0x0A324655);
            setField (image, i, magicStart1, 0x9E5D5157);
            setField (image, i, flags, 0x00002000);
            setField (image, i, targetAddr, 0x10000000 + (juce::uint32) i * 256);
            setField (image, i, payloadSize, 256);
            setField (image, i, blockNo, (juce::uint32) i);
            setField (image, i, numBlocks, (juce::uint32) blocks);
            setField (image, i, familyId, 0xE48BFF56);
            setField (image, i, magicEnd, 0x0AB16F30);

            auto* payload = static_cast<juce::uint8*> (image.getData()) + (size_t) i * blockSize + 32;

            for (int b = 0; b < 256; ++b)
                payload[b] = (juce::uint8) (i * 7 + b);
        }

        return image;
    }

    static void setField (juce::MemoryBlock& image, int block, Field field, juce::uint32 value)
    {
        auto* at = static_cast<juce::uint8*> (image.getData()) + (size_t) block * blockSize + field;

        for (int i = 0; i < 4; ++i)
            at[i] = (juce::uint8) ((value >> (8 * i)) & 0xff);
    }
};
