/*
 * Drives PicobootFlashWriter against StandInBootLoader, which records each command it carries out,
 * and checks the order the writer keeps. That order is exclusive access, leaving XIP, and the
 * first sector erased before anything is written. Every other touched sector is then erased,
 * written page by page and read back before the first sector's pages are written, and a reboot
 * comes last. flashAfter works out the expected flash separately from the UF2 blocks. Fault cases
 * check that each failure gives its own outcome, leaves the first sector erased and the device not
 * rebooted. A table of raw packets checks that StandInBootLoader refuses malformed or out-of-order
 * commands until its interface is reset.
 */
#include "device/PicobootFlashWriter.h"
#include "StandInBootLoader.h"
#include "Uf2TestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace
{
    using Result = PicobootTransport::Result;
    using Outcome = PicobootFlashWriter::Outcome;

    // Writes go by page; erases and read-backs go by sector, 16 pages each.
    constexpr uint32_t flashStart = 0x10000000, pageSize = 256, sectorSize = 4096;

    // Command ids as they appear in byte 8 of a packet and in StandInBootLoader's executed record.
    enum Command : uint8_t { exclusiveAccess = 0x01, reboot = 0x02, flashErase = 0x03, read = 0x84, write = 0x05, exitXip = 0x06 };

    /** Forty pages from the flash's start (three sectors, the third in part), one page moved on to a
        sector of its own, and one page given twice (the second time with other bytes).
    */
    juce::MemoryBlock imageWithAHoleAndAPageGivenTwice()
    {
        // Block 39 moves to page 3 of sector 8 (flashStart + 33536), leaving sectors 3 to 7
        // untouched. Block 38 moves onto page 37, already the target of block 37, so pages 0 to 37
        // fill sectors 0 and 1 and part of sector 2, and block 38's bytes should be the ones that
        // remain.
        auto image = Uf2TestImage::make (40);
        Uf2TestImage::setField (image, 39, Uf2TestImage::targetAddr, flashStart + 8 * sectorSize + 3 * pageSize);
        Uf2TestImage::setField (image, 38, Uf2TestImage::targetAddr, flashStart + 37 * pageSize);
        return image;
    }

    const uint8_t* bytesOf (const juce::MemoryBlock& image)    { return static_cast<const uint8_t*> (image.getData()); }

    /** The flash as the image should leave it: every sector it touches erased, then its pages in
        order, the earlier firmware elsewhere.
    */
    std::vector<uint8_t> flashAfter (const juce::MemoryBlock& image)
    {
        // Starts from the same earlier-firmware bytes StandInBootLoader's constructor fills in, so
        // untouched sectors must come out unchanged.
        std::vector<uint8_t> flash (StandInBootLoader::flashEnd - StandInBootLoader::flashStart);

        for (size_t offset = 0; offset < flash.size(); ++offset)
            flash[offset] = StandInBootLoader::earlierFirmware (offset);

        const auto blocks = image.getSize() / Uf2TestImage::blockSize;
        // Each 512-byte block holds its little-endian target address at byte 12, taken here as an
        // offset from flashStart, and its page of data from byte 32.
        const auto addressOf = [&] (size_t block) { return juce::ByteOrder::littleEndianInt (bytesOf (image) + block * 512 + 12) - flashStart; };

        for (size_t block = 0; block < blocks; ++block)
            std::fill_n (flash.begin() + (addressOf (block) / sectorSize * sectorSize), sectorSize, (uint8_t) 0xFF);

        for (size_t block = 0; block < blocks; ++block)
            std::copy_n (bytesOf (image) + block * 512 + 32, pageSize, flash.begin() + addressOf (block));

        return flash;
    }

    bool firstSectorErased (const StandInBootLoader& device)
    {
        return std::all_of (device.flash.begin(), device.flash.begin() + sectorSize, [] (uint8_t b) { return b == 0xFF; });
    }

    // Rounds an address down to its sector's start, e.g. flashStart + 9000 gives flashStart +
    // 8192.
    uint32_t sectorOf (const StandInBootLoader::Executed& e)    { return e.address - e.address % sectorSize; }

    //==============================================================================
    TEST (PicobootFlashWriter, WritesAWholeImageInTheSafeOrderReadsItBackAndReboots)
    {
        const auto image = imageWithAHoleAndAPageGivenTwice();
        StandInBootLoader device;
        PicobootFlashWriter writer (device);
        std::vector<double> progress;

        // The writer must end by rebooting, report progress that never decreases, and finish at
        // 1.0.
        ASSERT_EQ (writer.write (bytesOf (image), image.getSize(), [&] (double p) { progress.push_back (p); }), Outcome::rebooted);

        EXPECT_TRUE (device.rebooted);
        EXPECT_TRUE (device.flash == flashAfter (image)) << "the flash holds other bytes than the image";
        ASSERT_FALSE (progress.empty());
        EXPECT_TRUE (std::is_sorted (progress.begin(), progress.end()));
        EXPECT_DOUBLE_EQ (progress.back(), 1.0);

        // Exclusive access with the drive ejected, XIP left, the first sector erased before anything else.
        const auto& done = device.executed;
        ASSERT_GE (done.size(), 4u);
        EXPECT_EQ (done[0].command, exclusiveAccess);
        EXPECT_EQ (done[0].size, 2u);
        EXPECT_EQ (done[1].command, exitXip);
        EXPECT_EQ (done[2].command, flashErase);
        EXPECT_EQ (done[2].address, flashStart);
        EXPECT_EQ (done.back().command, reboot);

        // The first write into sector 0 is the boundary used below: every write and read before it
        // must concern other sectors.
        const auto firstPageWrite = std::find_if (done.begin(), done.end(),
                                                  [] (const auto& e) { return e.command == write && e.address < flashStart + sectorSize; });
        ASSERT_NE (firstPageWrite, done.end());

        std::set<uint32_t> erased, readBack;

        for (auto e = done.begin(); e != done.end(); ++e)
        {
            if (e->command == flashErase)
            {
                // insert's second member is false when the address was already present, which
                // marks a repeated erase.
                EXPECT_TRUE (erased.insert (e->address).second) << "sector " << std::hex << e->address << " erased twice";
            }

            if (e->command == write)
            {
                EXPECT_EQ (e->size, pageSize) << "one page a write";
                // A page may only be written after its sector's erase appears earlier in the
                // record.
                EXPECT_EQ (erased.count (sectorOf (*e)), 1u) << "a page written before its sector was erased";
            }

            if (e->command == read)
            {
                EXPECT_EQ (e->size, sectorSize);
                readBack.insert (e->address);
            }

            // Everything else written and read back before the first sector is written.
            if (e->command == write || e->command == read)
            {
                // Before the boundary this holds exactly for other sectors, and from it on exactly
                // for sector 0, so sector 0 is written and read back last. The boundary entry
                // itself is a sector-0 write and passes.
                EXPECT_EQ (e < firstPageWrite, sectorOf (*e) != flashStart) << std::hex << e->address;
            }
        }

        // Sectors 0, 1 and 2 hold pages 0 to 37 and sector 8 holds the moved page; sectors 3 to 7
        // are never erased, and each erased sector is also read back.
        EXPECT_EQ (erased, (std::set<uint32_t> { flashStart, flashStart + sectorSize, flashStart + 2 * sectorSize, flashStart + 8 * sectorSize }));
        EXPECT_EQ (readBack, erased);
    }

    //==============================================================================
    // Whatever goes wrong, the device is not rebooted and its first sector is left erased, so
    // that it stays in its boot loader, even unplugged.
    struct FaultCase
    {
        const char* name;
        std::function<void (StandInBootLoader&)> fault;
        Outcome outcome;
        uint32_t statusCode;
    };

    // StandInBootLoader counts write commands from one, so 20 strikes the twentieth page write of
    // the forty. The stall is expected to surface as unknownError in the command status, while the
    // unplug and the bad byte leave the writer's status at 0. The two bad-byte addresses fall in
    // sector 1 and in page 2 of sector 0.
    const FaultCase faultCases[] = {
        { "a stall in the middle of the image", [] (auto& d) { d.stallAtWrite = 20; }, Outcome::refused, StandInBootLoader::unknownError },
        { "unplugged in the middle of a write", [] (auto& d) { d.unpluggedAtWrite = 20; }, Outcome::gone, 0 },
        { "a page of a later sector that reads back otherwise", [] (auto& d) { d.pageThatDoesNotHold = flashStart + sectorSize + 5; },
          Outcome::readBackDiffers, 0 },
        { "a page of the first sector that reads back otherwise", [] (auto& d) { d.pageThatDoesNotHold = flashStart + 2 * pageSize + 9; },
          Outcome::readBackDiffers, 0 },
    };

    TEST (PicobootFlashWriter, AFaultLeavesTheDeviceInItsBootLoaderWithItsFirstSectorErased)
    {
        const auto image = imageWithAHoleAndAPageGivenTwice();

        for (const auto& fault : faultCases)
        {
            SCOPED_TRACE (fault.name);
            StandInBootLoader device;
            fault.fault (device);
            PicobootFlashWriter writer (device);

            // Passing an empty progress function checks that the writer copes without one.
            EXPECT_EQ (writer.write (bytesOf (image), image.getSize(), {}), fault.outcome);
            EXPECT_EQ (writer.commandStatus(), fault.statusCode);
            EXPECT_FALSE (device.rebooted);
            EXPECT_TRUE (firstSectorErased (device));
            // A halted interface would mean the writer stopped after a stall without resetting it.
            EXPECT_FALSE (device.halted) << "the interface was left halted";
        }
    }

    TEST (PicobootFlashWriter, AnImageThatCannotBeWrittenSafelySendsNothing)
    {
        // All eight pages start at sector 1, so none lies in the flash's first sector.
        auto notAtTheStart = Uf2TestImage::make (8);

        for (int block = 0; block < 8; ++block)
            Uf2TestImage::setField (notAtTheStart, block, Uf2TestImage::targetAddr, flashStart + sectorSize + (uint32_t) block * pageSize);

        auto notWholeBlocks = Uf2TestImage::make (8);
        // Twelve bytes short of whole 512-byte blocks.
        notWholeBlocks.setSize (notWholeBlocks.getSize() - 12);

        auto outsideTheFlash = Uf2TestImage::make (8);
        // Only the last block's target lies outside the flash.
        Uf2TestImage::setField (outsideTheFlash, 7, Uf2TestImage::targetAddr, 0x11000000);

        for (const auto* image : { &notAtTheStart, &notWholeBlocks, &outsideTheFlash })
        {
            StandInBootLoader device;
            PicobootFlashWriter writer (device);
            EXPECT_EQ (writer.write (bytesOf (*image), image->getSize(), {}), Outcome::notWritable);
            // The refusal must come before any packet reaches the device, so the record stays
            // empty.
            EXPECT_TRUE (device.executed.empty());
        }
    }

    //==============================================================================
    // The stand-in itself: what it refuses, and that a refusal holds until the interface is reset.
    struct RawCommand
    {
        const char* name;
        uint8_t command, argumentsSize;
        uint32_t transferLength, address, size;
        uint32_t statusCode;
        bool prepared = true;           // exclusive access taken and XIP left first
        // Can be set per case so that one case sends a wrong magic; the default matches the value
        // StandInBootLoader checks.
        uint32_t magic = 0x431FD10B;
    };

    // Each case is built to fail a particular check of takeCommand or checkCommand. The part-page
    // write gives a matching transfer length of 100, so it gets past the length check and fails on
    // alignment. The two-sector erase at 0x10FFF000 and the 512-byte read at 0x10FFFF00 run past
    // the flash's end. The write to flashStart fails because no page starts out erased.
    const RawCommand refusedCommands[] = {
        { "a wrong magic", exitXip, 0, 0, 0, 0, StandInBootLoader::unknownCommand, true, 0x431FD10C },
        { "an unknown command", 0x08, 0, 0, 0, 0, StandInBootLoader::unknownCommand },
        { "arguments of the wrong size", flashErase, 4, 0, flashStart, sectorSize, StandInBootLoader::invalidCommandLength },
        { "an erase with a data phase", flashErase, 8, sectorSize, flashStart, sectorSize, StandInBootLoader::invalidTransferLength },
        { "a write whose data phase is not its size", write, 8, 512, flashStart, pageSize, StandInBootLoader::invalidTransferLength },
        { "an erase not on a sector", flashErase, 8, 0, flashStart + pageSize, sectorSize, StandInBootLoader::badAlignment },
        { "an erase of part of a sector", flashErase, 8, 0, flashStart, sectorSize / 2, StandInBootLoader::badAlignment },
        { "a write not on a page", write, 8, pageSize, flashStart + 128, pageSize, StandInBootLoader::badAlignment },
        { "a write of part of a page", write, 8, 100, flashStart, 100, StandInBootLoader::badAlignment },
        { "a read of part of a page", read, 8, 100, flashStart, 100, StandInBootLoader::badAlignment },
        { "an erase outside the flash", flashErase, 8, 0, 0x20000000, sectorSize, StandInBootLoader::invalidAddress },
        { "an erase past the flash's end", flashErase, 8, 0, 0x10FFF000, 2 * sectorSize, StandInBootLoader::invalidAddress },
        { "a write below the flash", write, 8, pageSize, flashStart - pageSize, pageSize, StandInBootLoader::invalidAddress },
        { "a read past the flash's end", read, 8, 2 * pageSize, 0x10FFFF00, 2 * pageSize, StandInBootLoader::invalidAddress },
        { "a write to a page not erased", write, 8, pageSize, flashStart, pageSize, StandInBootLoader::interleavedWrite },
        { "an erase before exclusive access and XIP left", flashErase, 8, 0, flashStart, sectorSize, StandInBootLoader::unknownError, false },
    };

    std::vector<uint8_t> packetOf (const RawCommand& c, uint32_t token)
    {
        std::vector<uint8_t> packet (32, 0);
        // Writes a 32-bit value little-endian at a byte offset; bytes 10 and 11 stay zero, as
        // takeCommand requires.
        const auto put = [&packet] (size_t at, uint32_t value) { for (int i = 0; i < 4; ++i) packet[at + (size_t) i] = (uint8_t) (value >> (8 * i)); };
        put (0, c.magic);
        put (4, token);
        packet[8] = c.command;
        packet[9] = c.argumentsSize;
        put (12, c.transferLength);
        put (16, c.address);
        put (20, c.size);

        // Exclusive access carries its one argument byte at offset 16; 2 is the mode the writer
        // test expects to see recorded.
        if (c.command == exclusiveAccess)
            packet[16] = 2;

        return packet;
    }

    void acknowledged (StandInBootLoader& device, const RawCommand& command)
    {
        // Runs a command without data through to its acknowledgement: the send must be accepted
        // and the read must finish with zero bytes.
        const auto packet = packetOf (command, 1);
        ASSERT_EQ (device.sendOut (packet.data(), packet.size(), 1000), Result::done) << command.name;
        uint8_t nothing[64];
        // Starts nonzero so that the check below shows receiveIn cleared it.
        size_t received = 99;
        ASSERT_EQ (device.receiveIn (nothing, sizeof (nothing), received, 1000), Result::done) << command.name;
        EXPECT_EQ (received, 0u);
    }

    TEST (StandInBootLoader, RefusesWhatTheDatasheetDoesNotAllowUntilTheInterfaceIsReset)
    {
        const RawCommand takeExclusiveAccess { "exclusive access", exclusiveAccess, 1, 0, 0, 0, 0 };
        const RawCommand leaveXip { "exit XIP", exitXip, 0, 0, 0, 0, 0 };

        for (const auto& refused : refusedCommands)
        {
            SCOPED_TRACE (refused.name);
            StandInBootLoader device;

            if (refused.prepared)
            {
                acknowledged (device, takeExclusiveAccess);
                acknowledged (device, leaveXip);
            }

            const auto packet = packetOf (refused, 77);
            // A refused command stalls at once rather than being accepted.
            EXPECT_EQ (device.sendOut (packet.data(), packet.size(), 1000), Result::stalled);

            uint8_t status[PicobootTransport::commandStatusSize] {};
            ASSERT_EQ (device.readCommandStatus (status, 1000), Result::done);
            // takeCommand stores the token before any check, so even the wrong-magic case echoes
            // 77.
            EXPECT_EQ (juce::ByteOrder::littleEndianInt (status), 77u) << "the status does not echo the command's token";
            EXPECT_EQ (juce::ByteOrder::littleEndianInt (status + 4), refused.statusCode);

            // While halted even a valid command stalls; after resetInterface the same command is
            // acknowledged.
            EXPECT_EQ (device.sendOut (packetOf (leaveXip, 2).data(), 32, 1000), Result::stalled) << "taken before the reset";
            ASSERT_EQ (device.resetInterface (1000), Result::done);
            acknowledged (device, leaveXip);
            // flashAfter of an empty image is the untouched earlier firmware, so the first two
            // sectors must still match it.
            EXPECT_TRUE (std::equal (device.flash.begin(), device.flash.begin() + 2 * sectorSize,
                                     flashAfter (juce::MemoryBlock()).begin())) << "a refused command changed the flash";
        }
    }
}
