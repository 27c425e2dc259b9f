#include "FirmwareCopier.h"
#include "update/DeviceIdentity.h"
#include "device/WritableFile.h"

#include <memory>

namespace
{
    constexpr int fileOpenTimeoutMs = 3000;
    constexpr size_t copyChunkSize = 32768;
    constexpr size_t uf2BlockSize = 512;
}

/*  Everything before the image's final block is written and synced piece by piece, so that
    a failure there (the drive full, the cable pulled) ends the copy. The boot loader restarts
    as the final block lands, so that block's write or sync may fail without that meaning
    anything: whether the image went in shows when the drive goes away.
*/
FirmwareCopier::Outcome FirmwareCopier::copy (const juce::MemoryBlock& image, const juce::File& bootDrive, const UpdateHost& host)
{
    const auto target = bootDrive.getChildFile (DeviceIdentity::firmwareFileName).getFullPathName().toStdString();
    std::unique_ptr<WritableFile> file;

    host.waitFor ([&]
                  {
                      file = std::make_unique<WritableFile> (target);
                      return file->isOpen();
                  },
                  fileOpenTimeoutMs);

    if (file == nullptr || ! file->isOpen())
        return Outcome::stoppedShort;

    const auto* data = static_cast<const char*> (image.getData());
    const auto size = image.getSize();
    const auto finalBlockStart = size - juce::jmin (size, uf2BlockSize);

    for (size_t offset = 0; offset < finalBlockStart; offset += copyChunkSize)
    {
        const auto length = juce::jmin (copyChunkSize, finalBlockStart - offset);

        if (! file->write (data + offset, length) || ! file->sync())
            return Outcome::stoppedShort;

        host.reportStage (UpdateTexts::Stage::copyingImage, (double) (offset + length) / (double) size);
    }

    if (finalBlockStart < size && file->write (data + finalBlockStart, size - finalBlockStart))
    {
        [[maybe_unused]] const auto synced = file->sync();
        host.reportStage (UpdateTexts::Stage::copyingImage, 1.0);
    }

    return Outcome::delivered;
}
