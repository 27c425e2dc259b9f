/*
 * Checks FirmwareUpdater::isValidFirmware in two ways. A table of cases pairs each image with the
 * verdict it must get: a valid UF2 image from Uf2TestImage with one field rewritten, plain zero
 * bytes, or an HTML error page. A second test takes its values from the rules that Uf2BlockRules
 * holds. For each word a rule looks at, it writes values near the rules' edges into the middle
 * block of a three-block image. The verdict must match the table's verdict on that block, combined
 * with the block's numbering, and every rule must be broken alone by at least one value tried.
 */
#include "update/FirmwareUpdater.h"
#include "support/Uf2BlockRules.h"
#include "support/Uf2TestImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace
{
    using Field = Uf2TestImage::Field;

    juce::MemoryBlock validImage (int blocks)  { return Uf2TestImage::make (blocks); }

    // Takes the image by value and returns the changed copy, so cases can nest calls to change two
    // blocks, as NumBlocksThreeOnTwoBlocks does.
    juce::MemoryBlock withField (juce::MemoryBlock image, int block, Field field, juce::uint32 value)
    {
        Uf2TestImage::setField (image, block, field, value);
        return image;
    }

    juce::MemoryBlock bytes (size_t size)
    {
        // The true argument zero-fills the block, so ThousandBytes is a thousand zero bytes.
        return juce::MemoryBlock (size, true);
    }

    juce::MemoryBlock textOfSize (const juce::String& text, size_t size)
    {
        juce::MemoryBlock block (size, true);
        // Copies at most size bytes of the text and leaves the rest zero, so HtmlPageOfTwoBlocks
        // is 1024 bytes: the page, then zeros to the end.
        block.copyFrom (text.toRawUTF8(), 0, juce::jmin (size, text.getNumBytesAsUTF8()));
        return block;
    }

    const juce::String errorPage { "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
                                   "<body><h1>Not Found</h1><p>The requested file was not found.</p></body></html>\n" };
}

//==============================================================================
struct ImageCase
{
    const char* name;
    // A function rather than a block, so each test run builds a fresh image.
    std::function<juce::MemoryBlock()> image;
    // The result that isValidFirmware must give for this image.
    bool valid;
};

// Names the case in failure messages instead of dumping its bytes.
static void PrintTo (const ImageCase& testCase, std::ostream* stream)  { *stream << testCase.name; }

class FirmwareImageCheck : public testing::TestWithParam<ImageCase> {};

TEST_P (FirmwareImageCheck, AcceptsOnlyWholeUf2ImagesForTheFlashOfTheDevicesChip)
{
    EXPECT_EQ (FirmwareUpdater::isValidFirmware (GetParam().image()), GetParam().valid);
}

// The last argument names each instance after its case, so every name must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Images, FirmwareImageCheck, testing::Values (
    ImageCase { "SingleValidBlock",           [] { return validImage (1); }, true },
    ImageCase { "ThreeValidBlocks",           [] { return validImage (3); }, true },
    ImageCase { "Empty",                      [] { return juce::MemoryBlock(); }, false },
    ImageCase { "OneByteMoreThanABlock",      [] { auto image = validImage (1); image.append ("\0", 1); return image; }, false },
    ImageCase { "ThousandBytes",              [] { return bytes (1000); }, false },
    ImageCase { "NumBlocksThreeOnTwoBlocks",  [] { return withField (withField (validImage (2), 0, Field::numBlocks, 3), 1, Field::numBlocks, 3); }, false },
    ImageCase { "BlocksInWrongOrder",         [] { return withField (withField (validImage (2), 0, Field::blockNo, 1), 1, Field::blockNo, 0); }, false },
    ImageCase { "BadBlockNumberInLastBlock",  [] { return withField (validImage (3), 2, Field::blockNo, 3); }, false },
    ImageCase { "NotMainFlashFlagAlsoSet",    [] { return withField (validImage (1), 0, Field::flags, 0x00002001); }, false },
    ImageCase { "NotMainFlashOnOneBlock",     [] { return withField (validImage (3), 1, Field::flags, 0x00002001); }, false },
    ImageCase { "OtherFlagBitsAlsoSet",       [] { return withField (validImage (1), 0, Field::flags, 0x0000E002); }, true },
    ImageCase { "NoFamilyFlagButFamilyWord",  [] { return withField (validImage (1), 0, Field::flags, 0); }, false },
    ImageCase { "OtherFamily",                [] { return withField (validImage (2), 1, Field::familyId, 0xADA52840); }, false },
    ImageCase { "Payload476",                 [] { return withField (validImage (1), 0, Field::payloadSize, 476); }, false },
    ImageCase { "BadMagicStart0",             [] { return withField (validImage (2), 1, Field::magicStart0, 0x55463230); }, false },
    ImageCase { "BadMagicStart1",             [] { return withField (validImage (2), 1, Field::magicStart1, 0x57515D9E); }, false },
    ImageCase { "BadMagicEnd",                [] { return withField (validImage (2), 1, Field::magicEnd, 0x306FB10A); }, false },
    ImageCase { "TargetAtFlashStart",         [] { return withField (validImage (1), 0, Field::targetAddr, 0x10000000); }, true },
    ImageCase { "TargetAtLastPage",           [] { return withField (validImage (1), 0, Field::targetAddr, 0x10FFFF00); }, true },
    ImageCase { "TargetBelowFlash",           [] { return withField (validImage (1), 0, Field::targetAddr, 0x0FFFFF00); }, false },
    ImageCase { "TargetUnalignedAtTheEnd",    [] { return withField (validImage (1), 0, Field::targetAddr, 0x10FFFF80); }, false },
    ImageCase { "TargetUnaligned",            [] { return withField (validImage (1), 0, Field::targetAddr, 0x10000010); }, false },
    ImageCase { "TargetPastFlash",            [] { return withField (validImage (1), 0, Field::targetAddr, 0x11000000); }, false },
    ImageCase { "TargetThatWouldWrap",        [] { return withField (validImage (1), 0, Field::targetAddr, 0xFFFFFF00); }, false },
    ImageCase { "HtmlPage",                   [] { return textOfSize (errorPage, (size_t) errorPage.getNumBytesAsUTF8()); }, false },
    ImageCase { "HtmlPageOfTwoBlocks",        [] { return textOfSize (errorPage, 1024); }, false }),
    [] (const testing::TestParamInfo<ImageCase>& testInfo) { return std::string (testInfo.param.name); });


//==============================================================================
namespace
{
    /** Values for the word at `offset`: each bit of the valid one flipped, the extremes, and
        every value that a rule on that word names, with its neighbours. */
    std::set<juce::uint32> valuesToTry (const Uf2BlockRules& rules, const juce::uint8* validBlock, size_t offset)
    {
        const auto valid = Uf2BlockRules::wordAt (validBlock, offset);
        // The set drops duplicates, so a value that several sources name is tried only once.
        std::set<juce::uint32> values { 0u, 0xFFFFFFFFu, valid };

        // Adds 32 values, each one bit away from the valid word.
        for (int bit = 0; bit < 32; ++bit)
            values.insert (valid ^ (1u << bit));

        for (const auto& rule : rules.getRules())
        {
            if (rule.offset != offset)
                continue;

            // For belowWordAt, rule.value is the offset of another word, and the edge is that
            // word's value in the valid block. For every other test, rule.value is the edge
            // itself.
            const auto named = rule.test == Uf2BlockRules::Test::belowWordAt ? Uf2BlockRules::wordAt (validBlock, rule.value)
                                                                               : rule.value;
            // named - 1, named and named + 1 straddle an edge, and the unsigned arithmetic wraps:
            // when named is 0, named - 1 is 0xFFFFFFFF. valid | named and valid & ~named set or
            // clear the named bits, for rules that test bits.
            values.insert ({ named - 1, named, named + 1, valid | named, valid & ~named });
        }

        return values;
    }

    // Gathers each rule's own word and, for belowWordAt, the word it compares against, because
    // changing that second word moves the edge.
    std::set<size_t> offsetsLookedAt (const Uf2BlockRules& rules)
    {
        std::set<size_t> offsets;

        for (const auto& rule : rules.getRules())
        {
            offsets.insert (rule.offset);

            if (rule.test == Uf2BlockRules::Test::belowWordAt)
                offsets.insert (rule.value);
        }

        return offsets;
    }
}

/*  The device's boot loader ignores a block that breaks any rule of its table (the one that both
    stand-in boot loaders read), and an image with an ignored block never completes. Each word
    that a rule looks at, in the middle block of three, takes the values around the rules' edges:
    the check must take the image exactly when the table takes the block and the image keeps its
    numbering; and each rule of the table, broken alone, must get the image refused.
*/
TEST (FirmwareImageCheckByTheDevicesRules, TakesAnImageExactlyWhenTheDevicesBootLoaderTakesEveryBlock)
{
    const Uf2BlockRules rules;
    // Three blocks, so the block under test sits in the middle with a neighbour on each side.
    const auto valid = validImage (3);
    const auto blockAt = [] (const juce::MemoryBlock& image, int index)
    {
        // Blocks lie back to back, each Uf2TestImage::blockSize bytes long.
        return static_cast<const juce::uint8*> (image.getData()) + (size_t) index * Uf2TestImage::blockSize;
    };

    // With no rules, the loops below would try nothing and the test would pass without checking
    // anything.
    ASSERT_FALSE (rules.getRules().empty()) << "the table of block rules was not read";
    // The unchanged middle block must pass the table, or every expected verdict below would be
    // wrong.
    ASSERT_TRUE (rules.accepts (blockAt (valid, 1)));

    std::set<size_t> rulesBrokenAlone;

    for (const auto offset : offsetsLookedAt (rules))
    {
        for (const auto value : valuesToTry (rules, blockAt (valid, 1), offset))
        {
            auto image = valid;
            // Field values are used here as byte offsets, in the same way that wordAt takes
            // Field::blockNo below.
            Uf2TestImage::setField (image, 1, (Field) offset, value);
            const auto* block = blockAt (image, 1);

            // Numbering is checked apart from the table: the middle block of three must read
            // blockNo 1 and numBlocks 3.
            const auto numbered = Uf2BlockRules::wordAt (block, Field::blockNo) == 1
                               && Uf2BlockRules::wordAt (block, Field::numBlocks) == 3;

            EXPECT_EQ (FirmwareUpdater::isValidFirmware (image), rules.accepts (block) && numbered)
                << "the word at offset " << offset << " reads 0x" << juce::String::toHexString ((juce::int64) value);

            std::vector<size_t> broken;

            // Lists every rule that the changed block breaks, not only the first one.
            for (size_t index = 0; index < rules.getRules().size(); ++index)
                if (! Uf2BlockRules::holds (rules.getRules()[index], block))
                    broken.push_back (index);

            // Only a value that breaks exactly one rule counts, which shows that the check refuses
            // the image for that rule alone.
            if (broken.size() == 1)
                rulesBrokenAlone.insert (broken.front());
        }
    }

    // Each rule index must have been broken alone by some value tried.
    for (size_t index = 0; index < rules.getRules().size(); ++index)
        EXPECT_EQ (rulesBrokenAlone.count (index), 1u) << "no value tried breaks the table's rule on the word at offset "
                                                       << rules.getRules()[index].offset << " alone";
}
