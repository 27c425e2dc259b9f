/*
 * Checks that the simulated device flashes a UF2 image only when every block keeps the rules
 * listed in the table. Each case builds a fresh four-block image, spoils one field of its second
 * block, writes it to a new device's boot drive, then polls until the device reports flashed or
 * the wait runs out.
 */
#include "SimulatedDevice.h"
#include "Uf2TestImage.h"

#include <gtest/gtest.h>

#include <functional>

// The stand-in device is only as good as its boot loader: one that took what the boot ROM
// ignores would let an updater that writes such blocks pass every sequence test.
TEST (SimulatedDevice, FlashesOnlyWhatTheBootRomTakes)
{
    using Image = Uf2TestImage;

    struct Case
    {
        const char* name;
        std::function<void (juce::MemoryBlock&)> spoil;   // applied to the second of four blocks
        bool flashed;
    };

    // Builds a spoiler that writes value into the field of block index 1, which is the second
    // block counting from 0.
    const auto set = [] (Image::Field field, juce::uint32 value)
    {
        return [field, value] (juce::MemoryBlock& image) { Image::setField (image, 1, field, value); };
    };

    // Only the first three rows must flash. Every other row breaks one rule, for example blockNo 4
    // out of a count of 4 (valid numbers are 0 to 3), or blockNo 0, which repeats block 0 and
    // leaves block 1 missing.
    const Case cases[] = {
        { "valid image",                        [] (juce::MemoryBlock&) {},                       true },
        { "the first page of flash",            set (Image::targetAddr, 0x10000000),              true },
        { "the last page of flash",             set (Image::targetAddr, 0x10FFFF00),              true },
        { "first magic word",                   set (Image::magicStart0, 0x0A324656),             false },
        { "second magic word",                  set (Image::magicStart1, 0x9E5D5156),             false },
        { "final magic word",                   set (Image::magicEnd, 0x0AB16F31),                false },
        { "no family ID flag",                  set (Image::flags, 0x00000000),                   false },
        { "marked not main flash",              set (Image::flags, 0x00002001),                   false },
        { "another family",                     set (Image::familyId, 0xADA52840),                false },
        { "payload of 255 bytes",               set (Image::payloadSize, 255),                    false },
        { "payload of 476 bytes",               set (Image::payloadSize, 476),                    false },
        { "target below flash",                 set (Image::targetAddr, 0x0FFFFF00),              false },
        { "payload past the end of flash",      set (Image::targetAddr, 0x10FFFF80),              false },
        { "target beyond flash",                set (Image::targetAddr, 0x11000000),              false },
        { "target not on a page",               set (Image::targetAddr, 0x10000101),              false },
        { "block number equal to the count",    set (Image::blockNo, 4),                          false },
        { "a duplicate in place of a block",    set (Image::blockNo, 0),                          false },
        { "another block count",                set (Image::numBlocks, 5),                        false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulatedDevice::Behaviour behaviour;
        behaviour.startInBootLoader = true;
        behaviour.serialPortAtStart = false;
        // Each case gets a new device, so a flash from one case cannot carry into the next.
        SimulatedDevice device (behaviour);

        auto image = Image::make (4);
        // For "valid image" the spoiler does nothing, so the image is written unchanged.
        c.spoil (image);
        ASSERT_TRUE (device.bootDriveDirectory().getChildFile ("image.uf2").replaceWithData (image.getData(), image.getSize()));

        // Waits at most 100 × 5 ms, about half a second. A rejected image never reports flashed,
        // so each negative case uses the whole wait.
        for (int i = 0; i < 100 && ! device.isFlashed(); ++i)
            juce::Thread::sleep (5);

        EXPECT_EQ (device.isFlashed(), c.flashed);
    }
}
