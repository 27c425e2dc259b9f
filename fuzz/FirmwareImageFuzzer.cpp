// libFuzzer target for the image check, the gate that keeps a bad image off the device.
//
// Every input is used twice:
//  - as an image as it stands: the updater's check must agree with a reference check
//    written here, separately: every block taken by the device's boot loader, by the table
//    of its rules that both stand-in boot loaders read (uf2-block-rules.txt), and the
//    blocks numbered 0 to N - 1, each saying N;
//  - as a recipe: the first byte picks a valid image of 1 to 4 blocks, and each further
//    6 bytes edit it (a block, a field or a payload byte, a 32-bit value). An edit that
//    gives a field a value the device's boot loader would not take must get the image
//    refused; edits that leave every field acceptable, payload bytes and the flag bits
//    that no rule looks at included, must leave it accepted.

#include "update/FirmwareUpdater.h"
#include "Uf2BlockRules.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

namespace
{
    //==============================================================================
    constexpr size_t blockSize = 512;
    constexpr size_t payloadStart = 32, payloadEnd = 508;

    enum class Field { magicStart0, magicStart1, flags, targetAddr, payloadSize, blockNo, numBlocks, familyId, magicEnd };

    constexpr std::array<Field, 9> allFields { Field::magicStart0, Field::magicStart1, Field::flags,
                                               Field::targetAddr, Field::payloadSize, Field::blockNo,
                                               Field::numBlocks, Field::familyId, Field::magicEnd };

    size_t offsetOf (Field field)
    {
        switch (field)
        {
            case Field::magicStart0:  return 0;
            case Field::magicStart1:  return 4;
            case Field::flags:        return 8;
            case Field::targetAddr:   return 12;
            case Field::payloadSize:  return 16;
            case Field::blockNo:      return 20;
            case Field::numBlocks:    return 24;
            case Field::familyId:     return 28;
            case Field::magicEnd:     return 508;
        }

        std::abort();
    }

    std::uint32_t readWord (const std::uint8_t* at)
    {
        return (std::uint32_t) at[0] | (std::uint32_t) at[1] << 8 | (std::uint32_t) at[2] << 16 | (std::uint32_t) at[3] << 24;
    }

    void writeWord (std::uint8_t* at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            at[i] = (std::uint8_t) (value >> (8 * i));
    }

    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "FirmwareImageFuzzer: %s\n", what);
        std::abort();
    }

    const Uf2BlockRules& deviceRules()
    {
        static const Uf2BlockRules rules;

        if (rules.getRules().empty())
            fail ("the table of the device's block rules could not be read");

        return rules;
    }

    /** Whether the device's boot loader takes this block, as block `index` of an image of `count` blocks. */
    bool blockIsAcceptable (const std::uint8_t* block, size_t index, size_t count)
    {
        return deviceRules().accepts (block)
            && readWord (block + offsetOf (Field::blockNo)) == index
            && readWord (block + offsetOf (Field::numBlocks)) == count;
    }

    void writeValidBlock (std::uint8_t* block, size_t index, size_t count)
    {
        writeWord (block + offsetOf (Field::magicStart0), 0x0A324655u);
        writeWord (block + offsetOf (Field::magicStart1), 0x9E5D5157u);
        writeWord (block + offsetOf (Field::flags), 0x00002000u);
        writeWord (block + offsetOf (Field::targetAddr), 0x10000000u + (std::uint32_t) index * 256u);
        writeWord (block + offsetOf (Field::payloadSize), 256u);
        writeWord (block + offsetOf (Field::blockNo), (std::uint32_t) index);
        writeWord (block + offsetOf (Field::numBlocks), (std::uint32_t) count);
        writeWord (block + offsetOf (Field::familyId), 0xE48BFF56u);
        writeWord (block + offsetOf (Field::magicEnd), 0x0AB16F30u);
    }

    /** Whether the boot loader takes this value in this field of block `index` of an image of
        `count` blocks, every other field of the block being valid. */
    bool isAcceptableValue (Field field, std::uint32_t value, size_t index, size_t count)
    {
        std::array<std::uint8_t, blockSize> block {};
        writeValidBlock (block.data(), index, count);
        writeWord (block.data() + offsetOf (field), value);
        return blockIsAcceptable (block.data(), index, count);
    }

    /** The reference check: whole blocks only, and every block acceptable. */
    bool referenceAccepts (const std::uint8_t* data, size_t size)
    {
        if (size == 0 || size % blockSize != 0)
            return false;

        const auto count = size / blockSize;

        for (size_t index = 0; index < count; ++index)
            if (! blockIsAcceptable (data + index * blockSize, index, count))
                return false;

        return true;
    }

    bool updaterAccepts (const std::uint8_t* data, size_t size)
    {
        // An exact-size copy, so that AddressSanitizer sees any read past the image's end.
        return FirmwareUpdater::isValidFirmware (juce::MemoryBlock (data, size));
    }

    //==============================================================================
    juce::MemoryBlock makeValidImage (size_t count)
    {
        juce::MemoryBlock image (count * blockSize, true);
        auto* bytes = static_cast<std::uint8_t*> (image.getData());

        for (size_t index = 0; index < count; ++index)
            writeValidBlock (bytes + index * blockSize, index, count);

        return image;
    }

    void checkEditedValidImage (const std::uint8_t* data, size_t size)
    {
        if (size == 0)
            return;

        const auto count = (size_t) (data[0] % 4) + 1;
        auto image = makeValidImage (count);
        auto* bytes = static_cast<std::uint8_t*> (image.getData());

        if (! updaterAccepts (bytes, image.getSize()))
            fail ("a valid image was refused");

        // The (block, field) pairs whose current value the boot loader would not take.
        std::set<std::pair<size_t, Field>> brokenFields;

        constexpr size_t editSize = 6;
        constexpr int payloadEditSelector = (int) allFields.size();

        for (size_t at = 1; at + editSize <= size; at += editSize)
        {
            const auto index = (size_t) data[at] % count;
            const auto selector = data[at + 1] % (allFields.size() + 1);
            const auto value = readWord (data + at + 2);
            auto* block = bytes + index * blockSize;

            if ((int) selector == payloadEditSelector)
            {
                block[payloadStart + value % (payloadEnd - payloadStart)] = (std::uint8_t) (value >> 24);
                continue;
            }

            const auto field = allFields[selector];
            writeWord (block + offsetOf (field), value);

            if (isAcceptableValue (field, value, index, count))
                brokenFields.erase ({ index, field });
            else
                brokenFields.insert ({ index, field });
        }

        const auto accepted = updaterAccepts (bytes, image.getSize());

        if (! brokenFields.empty() && accepted)
            fail ("an image with a broken field was accepted");

        if (brokenFields.empty() && ! accepted)
            fail ("an image whose edits broke no field was refused");

        if (accepted != referenceAccepts (bytes, image.getSize()))
            fail ("the reference check disagrees about an edited image");
    }
}

//==============================================================================
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (updaterAccepts (data, size) != referenceAccepts (data, size))
        fail ("the updater's check and the reference check disagree about an image");

    checkEditedValidImage (data, size);
    return 0;
}
