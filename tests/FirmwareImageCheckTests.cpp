/*
 * Table-driven tests for FirmwareUpdater::isValidFirmware: each ImageCase pairs a name, a lambda
 * that builds the image, and the expected verdict. Most images start as valid images of one to
 * three blocks from Uf2TestImage::make, with one or two header fields then overwritten. The others
 * are zeroed buffers or an HTML error page. INSTANTIATE_TEST_SUITE_P runs one test per case and
 * names it after the case, so names must stay unique and usable as gtest test names.
 */
#include "FirmwareUpdater.h"
#include "support/Uf2TestImage.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
    using Field = Uf2TestImage::Field;

    juce::MemoryBlock validImage (int blocks)  { return Uf2TestImage::make (blocks); }

    // The image is taken by value and returned edited, so calls can be nested to change several
    // fields. NumBlocksThreeOnTwoBlocks does this, setting numBlocks to 3 in both blocks of a
    // two-block image.
    juce::MemoryBlock withField (juce::MemoryBlock image, int block, Field field, juce::uint32 value)
    {
        Uf2TestImage::setField (image, block, field, value);
        return image;
    }

    // Zero-filled bytes with no UF2 magic anywhere. ThousandBytes uses 1000 bytes, one block plus
    // 488, so the size is not whole blocks either.
    juce::MemoryBlock bytes (size_t size)
    {
        return juce::MemoryBlock (size, true);
    }

    // Zero-filled to the given size, with the text at the start. With 1024 the size is exactly two
    // blocks, so only the header fields can cause a refusal, not the length.
    juce::MemoryBlock textOfSize (const juce::String& text, size_t size)
    {
        juce::MemoryBlock block (size, true);
        // jmin cuts the text when size is shorter than it, so the copy never reads past the text.
        block.copyFrom (text.toRawUTF8(), 0, juce::jmin (size, text.getNumBytesAsUTF8()));
        return block;
    }

    // About 150 bytes, shorter than one block; HtmlPage therefore also fails on size alone.
    const juce::String errorPage { "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
                                   "<body><h1>Not Found</h1><p>The requested file was not found.</p></body></html>\n" };
}

//==============================================================================
struct ImageCase
{
    const char* name;
    // Called when each test runs, so every test gets a fresh image and no case can alter
    // another's.
    std::function<juce::MemoryBlock()> image;
    bool valid;
};

// Names the case in failure messages instead of dumping its bytes.
static void PrintTo (const ImageCase& testCase, std::ostream* stream)  { *stream << testCase.name; }

class FirmwareImageCheck : public testing::TestWithParam<ImageCase> {};

TEST_P (FirmwareImageCheck, AcceptsOnlyWholeUf2ImagesForTheFlashOfTheDevicesChip)
{
    EXPECT_EQ (FirmwareUpdater::isValidFirmware (GetParam().image()), GetParam().valid);
}

// The final lambda names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P (Images, FirmwareImageCheck, testing::Values (
    ImageCase { "SingleValidBlock",           [] { return validImage (1); }, true },
    ImageCase { "ThreeValidBlocks",           [] { return validImage (3); }, true },
    ImageCase { "Empty",                      [] { return juce::MemoryBlock(); }, false },
    ImageCase { "OneByteMoreThanABlock",      [] { auto image = validImage (1); image.append ("\0", 1); return image; }, false },
    ImageCase { "ThousandBytes",              [] { return bytes (1000); }, false },
    ImageCase { "NumBlocksThreeOnTwoBlocks",  [] { return withField (withField (validImage (2), 0, Field::numBlocks, 3), 1, Field::numBlocks, 3); }, false },
    ImageCase { "BlocksInWrongOrder",         [] { return withField (withField (validImage (2), 0, Field::blockNo, 1), 1, Field::blockNo, 0); }, false },
    ImageCase { "BadBlockNumberInLastBlock",  [] { return withField (validImage (3), 2, Field::blockNo, 3); }, false },
    ImageCase { "NotMainFlashFlagAlsoSet",    [] { return withField (validImage (1), 0, Field::flags, 0x00002001); }, true },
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
