#pragma once

#include "device/PicobootTransport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

//==============================================================================
/**
    Writes a checked UF2 image into the flash of an RP2040 in its boot loader, through the boot
    loader's vendor USB interface, in an order that never leaves a half-written image that the
    chip would start.

    The boot ROM starts the flash image only when its first 256 bytes (the second-stage boot
    loader) are valid, so the flash's first sector is erased before anything else and written
    last: a device that goes away at any point before that comes back in its boot loader.
    Everything else is read back and compared before the first sector is written, and the first
    sector after; only then is the chip rebooted. A write that fails or reads back otherwise
    leaves the device in its boot loader, its first sector erased.
*/
class PicobootFlashWriter final
{
public:
    explicit PicobootFlashWriter (PicobootTransport& transport);

    enum class Outcome
    {
        rebooted,           // written, read back alike, and the reboot acknowledged
        notWritable,        // no page for the flash's start, or not a whole UF2 image: nothing was sent
        refused,            // the device stalled a command (commandStatus() says why)
        gone,               // the device went away
        readBackDiffers,    // what was read back is not what was written
        failed              // no answer in time, or an answer that is not the protocol's
    };

    /** Writes the image (UF2 blocks of 512 bytes, each with its flash address at byte 12 and
        its 256 bytes at byte 32, checked beforehand) and reboots the chip. onProgress is given
        the fraction done, from 0 to 1, as the write and the read-back go on.
    */
    Outcome write (const uint8_t* image, size_t imageSize, const std::function<void (double)>& onProgress);

    /** The status code that the device gave for the latest command it refused (0 when none). */
    uint32_t commandStatus() const noexcept     { return lastStatusCode; }

    //==============================================================================
    static constexpr uint32_t flashStart = 0x10000000;
    static constexpr uint32_t flashEnd = 0x11000000;
    static constexpr uint32_t pageSize = 256;
    static constexpr uint32_t sectorSize = 4096;

    /** The pages of an image by their flash address, grouped by the sector that holds them. A
        page given twice is the later one, as the boot loader's drive takes it.
    */
    using Sector = std::map<uint32_t, const uint8_t*>;
    using FlashPlan = std::map<uint32_t, Sector>;

    /** The plan of a whole image, or an empty one when a block is not a flash page. */
    static FlashPlan planImage (const uint8_t* image, size_t imageSize);

private:
    enum class Command : uint8_t
    {
        exclusiveAccess = 0x01,
        reboot = 0x02,
        flashErase = 0x03,
        read = 0x84,
        write = 0x05,
        exitXip = 0x06
    };

    bool runCommand (Command command, const std::vector<uint8_t>& arguments,
                     const uint8_t* dataOut, uint8_t* dataIn, uint32_t transferLength);
    bool noteFailure (PicobootTransport::Result result);

    bool eraseSector (uint32_t address);
    bool writePages (const Sector& sector);
    bool readBackAlike (uint32_t sectorAddress, const Sector& sector);
    void eraseFirstSectorAgain();

    void addDone (double units);

    PicobootTransport& transport;
    uint32_t nextToken = 1;
    Outcome failure = Outcome::failed;
    uint32_t lastStatusCode = 0;
    std::function<void (double)> progress;
    double unitsDone = 0, unitsInAll = 1;

    PicobootFlashWriter (const PicobootFlashWriter&) = delete;
    PicobootFlashWriter& operator= (const PicobootFlashWriter&) = delete;
};
