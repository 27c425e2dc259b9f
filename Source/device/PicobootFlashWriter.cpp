#include "PicobootFlashWriter.h"

#include <algorithm>
#include <cstring>

namespace
{
    constexpr uint32_t commandMagic = 0x431FD10B;
    constexpr size_t commandSize = 32;
    constexpr size_t maximumArgumentsSize = 16;
    constexpr size_t uf2BlockSize = 512;

    // An erase of one sector takes the flash well under a second; a slower answer is a fault.
    constexpr int commandTimeoutMs = 5000;

    // The first parameter of EXCLUSIVE_ACCESS that also ejects the drive, so that the computer
    // never reads a drive whose flash is being rewritten.
    constexpr uint8_t exclusiveAndEject = 2;

    // Long enough for the reboot's acknowledgement to reach the computer before the chip goes.
    constexpr uint32_t rebootDelayMs = 500;

    // An acknowledgement is a zero-length packet; any packet of the endpoint's size would say otherwise.
    constexpr size_t acknowledgementBufferSize = 64;

    uint32_t readWord (const uint8_t* bytes)
    {
        return (uint32_t) bytes[0] | ((uint32_t) bytes[1] << 8) | ((uint32_t) bytes[2] << 16) | ((uint32_t) bytes[3] << 24);
    }

    void appendWord (std::vector<uint8_t>& bytes, uint32_t word)
    {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back ((uint8_t) (word >> shift));
    }

    std::vector<uint8_t> words (std::initializer_list<uint32_t> values)
    {
        std::vector<uint8_t> bytes;

        for (const auto value : values)
            appendWord (bytes, value);

        return bytes;
    }
}

//==============================================================================
PicobootFlashWriter::PicobootFlashWriter (PicobootTransport& deviceTransport)
    : transport (deviceTransport)
{
}

PicobootFlashWriter::FlashPlan PicobootFlashWriter::planImage (const uint8_t* image, size_t imageSize)
{
    FlashPlan plan;

    if (image == nullptr || imageSize == 0 || imageSize % uf2BlockSize != 0)
        return {};

    for (size_t offset = 0; offset < imageSize; offset += uf2BlockSize)
    {
        const auto* block = image + offset;
        const auto address = readWord (block + 12);

        if (readWord (block + 16) != pageSize || address < flashStart || address > flashEnd - pageSize || address % pageSize != 0)
            return {};

        plan[address - address % sectorSize][address] = block + 32;
    }

    return plan;
}

PicobootFlashWriter::Outcome PicobootFlashWriter::write (const uint8_t* image, size_t imageSize,
                                                        const std::function<void (double)>& onProgress)
{
    const auto plan = planImage (image, imageSize);

    if (plan.empty() || plan.begin()->first != flashStart || plan.begin()->second.count (flashStart) == 0)
        return Outcome::notWritable;

    const auto& firstSector = plan.begin()->second;
    size_t pageCount = 0;

    for (const auto& [address, sector] : plan)
        pageCount += sector.size();

    // Every page written and every sector read back.
    progress = onProgress;
    unitsDone = 0;
    unitsInAll = (double) (pageCount * pageSize + plan.size() * sectorSize);
    failure = Outcome::failed;
    lastStatusCode = 0;

    if (! runCommand (Command::exclusiveAccess, { exclusiveAndEject }, nullptr, nullptr, 0)
        || ! runCommand (Command::exitXip, {}, nullptr, nullptr, 0)
        || ! eraseSector (flashStart))
        return failure;

    for (auto sector = std::next (plan.begin()); sector != plan.end(); ++sector)
        if (! eraseSector (sector->first) || ! writePages (sector->second))
            return failure;

    // Checked while the first sector is still erased: a difference leaves a device that stays in
    // its boot loader, even once it is unplugged.
    for (auto sector = std::next (plan.begin()); sector != plan.end(); ++sector)
        if (! readBackAlike (sector->first, sector->second))
            return failure;

    if (! writePages (firstSector) || ! readBackAlike (flashStart, firstSector))
    {
        eraseFirstSectorAgain();
        return failure;
    }

    if (! runCommand (Command::reboot, words ({ 0, 0, rebootDelayMs }), nullptr, nullptr, 0))
        return failure;

    return Outcome::rebooted;
}

//==============================================================================
bool PicobootFlashWriter::eraseSector (uint32_t address)
{
    return runCommand (Command::flashErase, words ({ address, sectorSize }), nullptr, nullptr, 0);
}

bool PicobootFlashWriter::writePages (const Sector& sector)
{
    for (const auto& [address, page] : sector)
    {
        if (! runCommand (Command::write, words ({ address, pageSize }), page, nullptr, pageSize))
            return false;

        addDone (pageSize);
    }

    return true;
}

/*  The whole sector, not its pages alone: what the image leaves out of an erased sector must read
    back erased.
*/
bool PicobootFlashWriter::readBackAlike (uint32_t sectorAddress, const Sector& sector)
{
    std::vector<uint8_t> expected (sectorSize, 0xFF), found (sectorSize);

    for (const auto& [address, page] : sector)
        std::memcpy (expected.data() + (address - sectorAddress), page, pageSize);

    if (! runCommand (Command::read, words ({ sectorAddress, sectorSize }), nullptr, found.data(), sectorSize))
        return false;

    if (found != expected)
    {
        failure = Outcome::readBackDiffers;
        return false;
    }

    addDone (sectorSize);
    return true;
}

// A first sector that did not hold would start whatever it holds: the device is better off in its
// boot loader. Where the device has gone, nothing more can be done.
void PicobootFlashWriter::eraseFirstSectorAgain()
{
    if (failure == Outcome::gone)
        return;

    const auto outcome = failure;
    const auto statusCode = lastStatusCode;
    eraseSector (flashStart);
    failure = outcome;
    lastStatusCode = statusCode;
}

//==============================================================================
/*  One command: its packet, its data phase in the direction that its id's top bit gives, and the
    device's acknowledgement, a zero-length packet in the other direction.
*/
bool PicobootFlashWriter::runCommand (Command command, const std::vector<uint8_t>& arguments,
                                      const uint8_t* dataOut, uint8_t* dataIn, uint32_t transferLength)
{
    std::vector<uint8_t> packet;
    appendWord (packet, commandMagic);
    appendWord (packet, nextToken++);
    packet.push_back ((uint8_t) command);
    packet.push_back ((uint8_t) std::min (arguments.size(), maximumArgumentsSize));
    packet.push_back (0);
    packet.push_back (0);
    appendWord (packet, transferLength);
    packet.insert (packet.end(), arguments.begin(), arguments.begin() + (std::ptrdiff_t) std::min (arguments.size(), maximumArgumentsSize));
    packet.resize (commandSize, 0);

    auto result = transport.sendOut (packet.data(), packet.size(), commandTimeoutMs);

    if (result != PicobootTransport::Result::done)
        return noteFailure (result);

    const auto dataFlowsIn = ((uint8_t) command & 0x80) != 0;
    size_t received = 0;

    if (transferLength > 0 && dataFlowsIn)
    {
        result = transport.receiveIn (dataIn, transferLength, received, commandTimeoutMs);

        if (result == PicobootTransport::Result::done && received != transferLength)
            result = PicobootTransport::Result::failed;
    }
    else if (transferLength > 0)
    {
        result = transport.sendOut (dataOut, transferLength, commandTimeoutMs);
    }

    if (result != PicobootTransport::Result::done)
        return noteFailure (result);

    if (dataFlowsIn)
        return transport.sendOut (nullptr, 0, commandTimeoutMs) == PicobootTransport::Result::done
            || noteFailure (PicobootTransport::Result::failed);

    uint8_t acknowledgement[acknowledgementBufferSize];
    result = transport.receiveIn (acknowledgement, sizeof (acknowledgement), received, commandTimeoutMs);

    if (result == PicobootTransport::Result::done && received != 0)
        result = PicobootTransport::Result::failed;

    return result == PicobootTransport::Result::done || noteFailure (result);
}

/*  Tells why a command did not go through, and leaves the interface ready for another command: a
    refused one halts the endpoint until the interface is reset, and one that got no answer may
    still be under way there.
*/
bool PicobootFlashWriter::noteFailure (PicobootTransport::Result result)
{
    if (result == PicobootTransport::Result::gone)
    {
        failure = Outcome::gone;
        return false;
    }

    failure = result == PicobootTransport::Result::stalled ? Outcome::refused : Outcome::failed;

    if (result == PicobootTransport::Result::stalled)
    {
        uint8_t status[PicobootTransport::commandStatusSize] {};

        if (transport.readCommandStatus (status, commandTimeoutMs) == PicobootTransport::Result::done)
            lastStatusCode = readWord (status + 4);
    }

    if (transport.resetInterface (commandTimeoutMs) == PicobootTransport::Result::gone)
        failure = Outcome::gone;

    return false;
}

void PicobootFlashWriter::addDone (double units)
{
    unitsDone += units;

    if (progress != nullptr)
        progress (std::min (1.0, unitsDone / unitsInAll));
}
