#pragma once

#include <cstddef>
#include <cstdint>

//==============================================================================
/**
    The RP2040 boot loader's vendor USB interface (PICOBOOT) as a flash writer talks to it: its
    bulk OUT and bulk IN endpoints and its two vendor requests. Each call takes at most the time
    given to it.

    The product's own is the USB library's (PicobootInterface); the tests put a stand-in boot
    loader here.
*/
class PicobootTransport
{
public:
    virtual ~PicobootTransport() = default;

    enum class Result
    {
        done,       // the transfer went through
        stalled,    // the device refused it: it halts the endpoint until the interface is reset
        gone,       // the device is no longer there
        failed      // anything else: no answer in time, a transfer cut short, an error of the host
    };

    /** Sends size bytes on the bulk OUT endpoint; a size of 0 sends a zero-length packet. */
    virtual Result sendOut (const uint8_t* data, size_t size, int timeoutMs) = 0;

    /** Receives at most size bytes on the bulk IN endpoint; received says how many came. A short
        packet ends the transfer early, a zero-length one at once.
    */
    virtual Result receiveIn (uint8_t* buffer, size_t size, size_t& received, int timeoutMs) = 0;

    /** The vendor request that resets the interface (0x41): it clears a halt and whatever command
        was under way, on the device and on the host's side.
    */
    virtual Result resetInterface (int timeoutMs) = 0;

    static constexpr size_t commandStatusSize = 16;

    /** The vendor request that reads the status of the latest command (0x42): token, status
        code, command id and whether it is still in progress.
    */
    virtual Result readCommandStatus (uint8_t (&status)[commandStatusSize], int timeoutMs) = 0;
};
