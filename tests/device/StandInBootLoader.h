#pragma once

#include "device/PicobootTransport.h"

#include <cstdint>
#include <string>
#include <vector>

//==============================================================================
/**
    An RP2040 boot loader's vendor USB interface (PICOBOOT), written from the datasheet's
    description of it, in the process: the flash writer's transport in the tests.

    Where the datasheet leaves a point open it is stricter than a chip, never kinder: it takes a
    command only in the order of its phases (packet, data, acknowledgement), erases and writes only
    once exclusive access has been taken and XIP left, writes only pages erased since they were
    last written, and reads only whole pages; everything else stalls the endpoint with a status
    code, and nothing more is taken until the interface is reset.

    Its flash holds an earlier firmware at the start; a few faults can be set beforehand.
*/
class StandInBootLoader final : public PicobootTransport
{
public:
    StandInBootLoader();

    enum StatusCode : uint32_t
    {
        ok = 0, unknownCommand = 1, invalidCommandLength = 2, invalidTransferLength = 3,
        invalidAddress = 4, badAlignment = 5, interleavedWrite = 6, rebooting = 7, unknownError = 8
    };

    struct Executed
    {
        uint8_t command;
        uint32_t address, size;     // for an erase, a read or a write; the parameter of exclusive access
    };

    //==============================================================================
    // Faults, set before a write. A write is counted by its command packet, from 1.
    int stallAtWrite = 0;                   // that write's packet stalls, status unknownError
    int unpluggedAtWrite = 0;               // the device goes as that write's data arrives
    uint32_t pageThatDoesNotHold = 0;       // a page whose flash takes one bit of its first byte wrong

    //==============================================================================
    Result sendOut (const uint8_t* data, size_t size, int timeoutMs) override;
    Result receiveIn (uint8_t* buffer, size_t size, size_t& received, int timeoutMs) override;
    Result resetInterface (int timeoutMs) override;
    Result readCommandStatus (uint8_t (&status)[commandStatusSize], int timeoutMs) override;

    //==============================================================================
    std::vector<uint8_t> flash;                 // from flashStart
    std::vector<Executed> executed;             // the commands carried out, in order
    bool rebooted = false, gone = false, halted = false;
    uint32_t lastStatus = ok;

    /** The earlier firmware's byte at an offset into the flash (0xFF past it). */
    static uint8_t earlierFirmware (size_t offset);
    static constexpr size_t earlierFirmwareSize = 96 * 1024;

    static constexpr uint32_t flashStart = 0x10000000, flashEnd = 0x11000000;

private:
    enum class Phase { command, dataOut, dataIn, acknowledgeIn, acknowledgeOut };

    Result refuse (uint32_t statusCode);
    Result takeCommand (const uint8_t* packet, size_t size);
    uint32_t checkCommand (uint8_t command, uint8_t argumentsSize, uint32_t transferLength, uint32_t address, uint32_t size) const;
    void carryOut();
    void program (uint32_t address, const std::vector<uint8_t>& data);

    Phase phase = Phase::command;
    uint8_t command = 0;
    uint32_t token = 0, address = 0, size = 0, exclusive = 0;
    bool xipExited = false;
    int writes = 0;
    std::vector<uint8_t> data;
    size_t dataDone = 0;
    std::vector<bool> pageErased;
};
