#include "FirmwareImageChecker.h"

/*  Only what the device's boot loader takes: it ignores a block that breaks any of its rules
    (a "not main flash" block among them), and an ignored block never counts toward the image,
    so the device would wait for it in its boot loader. Such an image ends here, with the device
    untouched. Whole images only: the blocks are numbered 0 to N - 1 and each says N.
*/
bool FirmwareImageChecker::isValid (const juce::MemoryBlock& image)
{
    constexpr size_t blockSize = 512;
    constexpr juce::uint32 magicStart0 = 0x0A324655, magicStart1 = 0x9E5D5157, magicEnd = 0x0AB16F30;
    constexpr juce::uint32 familyIdPresent = 0x00002000, notMainFlash = 0x00000001, rp2040FamilyId = 0xE48BFF56;
    constexpr juce::uint32 payloadSize = 256;
    constexpr juce::uint64 flashStart = 0x10000000, flashEnd = 0x11000000;

    const auto size = image.getSize();

    if (size == 0 || size % blockSize != 0)
        return false;

    const auto numBlocks = size / blockSize;
    const auto* bytes = static_cast<const juce::uint8*> (image.getData());

    for (size_t index = 0; index < numBlocks; ++index)
    {
        const auto* block = bytes + index * blockSize;
        const auto word = [block] (size_t offset) { return juce::ByteOrder::littleEndianInt (block + offset); };

        // Widened first, so that an address near the top of the 32-bit range cannot wrap past the window's end.
        const juce::uint64 targetAddress = word (12);

        const auto blockValid = word (0) == magicStart0
                             && word (4) == magicStart1
                             && word (508) == magicEnd
                             && (word (8) & familyIdPresent) != 0
                             && (word (8) & notMainFlash) == 0
                             && word (28) == rp2040FamilyId
                             && word (16) == payloadSize
                             && targetAddress >= flashStart
                             && targetAddress + payloadSize <= flashEnd
                             && targetAddress % payloadSize == 0
                             && word (20) == index
                             && word (24) == numBlocks;

        if (! blockValid)
            return false;
    }

    return true;
}
