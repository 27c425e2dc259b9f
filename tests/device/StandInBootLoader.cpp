/*
 * Models a boot loader's command protocol in memory, with a flash array filled with
 * earlier-firmware bytes and an erased flag for each page. A phase field moves each command from
 * its 32-byte packet through any data transfer to its acknowledgement. sendOut and receiveIn
 * advance the phase, takeCommand and checkCommand check each packet, and carryOut applies it and
 * appends it to executed. A refusal sets a status, halts the interface and returns to the command
 * phase, and transfers stall until resetInterface clears the halt. Settable fields stall a chosen
 * write, unplug the device during one, or spoil one byte as it is programmed.
 */
#include "StandInBootLoader.h"

#include <algorithm>

namespace
{
    constexpr uint32_t magic = 0x431FD10B;
    constexpr uint32_t pageSize = 256, sectorSize = 4096;

    enum Command : uint8_t
    {
        exclusiveAccess = 0x01, reboot = 0x02, flashErase = 0x03, read = 0x84, write = 0x05, exitXip = 0x06,
        enterCommandXip = 0x07
    };

    // Assembles four bytes little-endian, e.g. 01 02 00 00 gives 0x201.
    uint32_t word (const uint8_t* bytes)
    {
        return (uint32_t) bytes[0] | ((uint32_t) bytes[1] << 8) | ((uint32_t) bytes[2] << 16) | ((uint32_t) bytes[3] << 24);
    }

    /** The bytes of arguments each command takes. */
    int argumentsSizeOf (uint8_t command)
    {
        // -1 marks an id that names no command, which checkCommand reports as unknownCommand.
        switch (command)
        {
            case exclusiveAccess:   return 1;
            case reboot:            return 12;
            case flashErase:
            case read:
            case write:             return 8;
            case exitXip:
            case enterCommandXip:   return 0;
            default:                return -1;
        }
    }
}

//==============================================================================
StandInBootLoader::StandInBootLoader()
    : flash (flashEnd - flashStart),
      pageErased ((flashEnd - flashStart) / pageSize, false)
{
    // Every page starts flagged as not erased, so a write before any erase is refused with
    // interleavedWrite.
    for (size_t offset = 0; offset < flash.size(); ++offset)
        flash[offset] = earlierFirmware (offset);
}

uint8_t StandInBootLoader::earlierFirmware (size_t offset)
{
    // Below earlierFirmwareSize a varying pattern, e.g. offset 300 gives (2100 + 1) & 0xFF = 53;
    // above it the erased value 0xFF.
    return offset < earlierFirmwareSize ? (uint8_t) ((offset * 7 + offset / 251) & 0xFF) : 0xFF;
}

//==============================================================================
PicobootTransport::Result StandInBootLoader::refuse (uint32_t statusCode)
{
    // The halt lasts through every transfer until resetInterface; the phase goes back to command
    // so that a new packet is expected after the reset.
    lastStatus = statusCode;
    halted = true;
    phase = Phase::command;
    return Result::stalled;
}

PicobootTransport::Result StandInBootLoader::sendOut (const uint8_t* bytes, size_t count, int)
{
    if (gone || rebooted)
        return Result::gone;

    if (halted)
        return Result::stalled;

    switch (phase)
    {
        case Phase::command:
            return takeCommand (bytes, count);

        case Phase::dataOut:
        {
            // An empty packet, or more bytes than the transfer length announced, is refused.
            if (count == 0 || dataDone + count > data.size())
                return refuse (invalidTransferLength);

            std::copy (bytes, bytes + count, data.begin() + (std::ptrdiff_t) dataDone);
            dataDone += count;

            // writes was counted in takeCommand, so this strikes that write after its bytes arrive
            // but before carryOut: the page stays unprogrammed and every later call finds the
            // device gone.
            if (command == write && writes == unpluggedAtWrite)
            {
                gone = true;
                return Result::gone;
            }

            // A write's data may come in several packets and is applied only once all of it is in.
            if (dataDone == data.size())
            {
                carryOut();
                phase = Phase::acknowledgeIn;
            }

            return Result::done;
        }

        case Phase::acknowledgeOut:
            if (count != 0)
                return refuse (invalidTransferLength);

            phase = Phase::command;
            return Result::done;

        case Phase::dataIn:
        case Phase::acknowledgeIn:
            break;
    }

    // The device waits for the computer to read: sending instead is out of turn.
    return refuse (unknownError);
}

PicobootTransport::Result StandInBootLoader::receiveIn (uint8_t* buffer, size_t count, size_t& received, int)
{
    received = 0;

    // The acknowledgement of a reboot may still be read; rebooted is set only then, and from then
    // on every call reports gone.
    if (gone || (rebooted && phase != Phase::acknowledgeIn))
        return Result::gone;

    if (halted)
        return Result::stalled;

    if (phase == Phase::acknowledgeIn)
    {
        phase = Phase::command;
        rebooted = command == reboot;
        return Result::done;
    }

    if (phase != Phase::dataIn)
        return Result::failed;    // nothing to send: the computer's read runs out of time

    // Hands out at most count bytes, so a read may span several calls; e.g. a 4096-byte read taken
    // 512 at a time needs eight calls before the acknowledgement phase.
    received = std::min (count, data.size() - dataDone);
    std::copy (data.begin() + (std::ptrdiff_t) dataDone, data.begin() + (std::ptrdiff_t) (dataDone + received), buffer);
    dataDone += received;

    if (dataDone == data.size())
        phase = Phase::acknowledgeOut;

    return Result::done;
}

PicobootTransport::Result StandInBootLoader::resetInterface (int)
{
    if (gone || rebooted)
        return Result::gone;

    halted = false;
    phase = Phase::command;
    return Result::done;
}

PicobootTransport::Result StandInBootLoader::readCommandStatus (uint8_t (&status)[commandStatusSize], int)
{
    if (gone || rebooted)
        return Result::gone;

    std::fill (std::begin (status), std::end (status), 0);

    // Token in bytes 0 to 3, last status in 4 to 7, command id in byte 8, the rest zero.
    for (int i = 0; i < 4; ++i)
    {
        status[i] = (uint8_t) (token >> (8 * i));
        status[4 + i] = (uint8_t) (lastStatus >> (8 * i));
    }

    status[8] = command;
    return Result::done;
}

//==============================================================================
PicobootTransport::Result StandInBootLoader::takeCommand (const uint8_t* packet, size_t count)
{
    if (count != 32)
        return refuse (invalidCommandLength);

    // Token, id and a cleared status are taken before any check, so even a refused packet's status
    // echoes its token and id.
    token = word (packet + 4);
    command = packet[8];
    lastStatus = ok;

    if (word (packet) != magic || packet[10] != 0 || packet[11] != 0)
        return refuse (unknownCommand);

    const auto transferLength = word (packet + 12);
    address = word (packet + 16);
    size = word (packet + 20);

    // Every write command counts, whether or not it would pass its checks; the one numbered
    // stallAtWrite is refused before being checked.
    if (command == write && ++writes == stallAtWrite)
        return refuse (unknownError);

    if (const auto refusal = checkCommand (command, packet[9], transferLength, address, size))
        return refuse (refusal);

    // Exclusive access's single argument byte becomes size, and so the mode recorded in executed
    // and kept in exclusive.
    if (command == exclusiveAccess)
        size = packet[16];

    // The data buffer is sized to the transfer length, empty for commands without data.
    data.assign (transferLength, 0);
    dataDone = 0;

    // A read is recorded and copied out of the flash here and never reaches carryOut; commands
    // without data are applied at once and only wait for their acknowledgement.
    if (command == read)
    {
        std::copy (flash.begin() + (address - flashStart), flash.begin() + (address - flashStart + size), data.begin());
        executed.push_back ({ command, address, size });
        phase = Phase::dataIn;
    }
    else if (command == write)
    {
        phase = Phase::dataOut;
    }
    else
    {
        carryOut();
        phase = Phase::acknowledgeIn;
    }

    return Result::done;
}

/** The status that refuses the command, or ok. */
uint32_t StandInBootLoader::checkCommand (uint8_t id, uint8_t argumentsSize, uint32_t transferLength,
                                          uint32_t start, uint32_t length) const
{
    const auto expectedArguments = argumentsSizeOf (id);

    if (expectedArguments < 0)
        return unknownCommand;

    if (argumentsSize != expectedArguments)
        return invalidCommandLength;

    const auto hasData = id == read || id == write;

    // Only reads and writes may have a data phase, and it must equal their size; an erase
    // announcing 4096 bytes of data is refused here.
    if (transferLength != (hasData ? length : 0))
        return invalidTransferLength;

    // Commands other than erase, read and write need no address checks.
    if (id != flashErase && ! hasData)
        return ok;

    const auto alignment = id == flashErase ? sectorSize : pageSize;

    // Compares length with the room left before flashEnd instead of adding start and length, so a
    // huge length cannot wrap around and pass.
    if (length == 0 || start < flashStart || start >= flashEnd || length > flashEnd - start)
        return invalidAddress;

    if (start % alignment != 0 || length % alignment != 0)
        return badAlignment;

    if (id == read)
        return ok;

    // Reads are allowed at any time; erases and writes need exclusive access taken and XIP left
    // first.
    if (exclusive == 0 || ! xipExited)
        return unknownError;

    // Every page of the write must have been erased since it was last programmed.
    if (id == write)
        for (auto page = start; page < start + length; page += pageSize)
            if (! pageErased[(page - flashStart) / pageSize])
                return interleavedWrite;

    return ok;
}

void StandInBootLoader::carryOut()
{
    executed.push_back ({ command, address, size });

    switch (command)
    {
        case exclusiveAccess:
            exclusive = size;
            break;

        case exitXip:
            xipExited = true;
            break;

        case enterCommandXip:
            xipExited = false;
            break;

        case flashErase:
            std::fill (flash.begin() + (address - flashStart), flash.begin() + (address - flashStart + size), 0xFF);
            // An erase covers whole sectors, so the page flags line up exactly, e.g. 4096 bytes
            // mark 16 pages erased.
            std::fill (pageErased.begin() + (address - flashStart) / pageSize,
                       pageErased.begin() + (address - flashStart + size) / pageSize, true);
            break;

        case write:
            program (address, data);
            break;

        default:
            break;
    }
}

void StandInBootLoader::program (uint32_t start, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        const auto offset = start - flashStart + i;

        // Programming only clears bits; the flash that does not hold takes its first byte's lowest bit wrong.
        auto value = bytes[i];

        // The page was erased to 0xFF, so the AND below stores the value with its low bit flipped,
        // e.g. 0x10 becomes 0x11, which a read-back then finds.
        if (pageThatDoesNotHold != 0 && start + i == pageThatDoesNotHold)
            value ^= 0x01;

        flash[offset] &= value;
        // Marking the page programmed makes a second write to it refused until it is erased again.
        pageErased[offset / pageSize] = false;
    }
}
