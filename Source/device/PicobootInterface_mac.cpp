#include "PicobootInterface.h"

// Not available on macOS yet: nothing is found, and the boot drive, which macOS always mounts,
// is the only way to the flash there.
struct PicobootInterface::Pimpl {};

PicobootInterface::PicobootInterface() = default;
PicobootInterface::~PicobootInterface() = default;

std::vector<std::string> PicobootInterface::listBootLoaderUsbPorts (const DeviceLocations&)     { return {}; }
bool PicobootInterface::isBootLoaderOnUsbPort (const std::string&, const DeviceLocations&)       { return false; }
PicobootInterface::OpenResult PicobootInterface::open (const std::string&)                       { return OpenResult::failed; }

PicobootTransport::Result PicobootInterface::sendOut (const uint8_t*, size_t, int)               { return Result::failed; }
PicobootTransport::Result PicobootInterface::resetInterface (int)                                { return Result::failed; }

PicobootTransport::Result PicobootInterface::receiveIn (uint8_t*, size_t, size_t& received, int)
{
    received = 0;
    return Result::failed;
}

PicobootTransport::Result PicobootInterface::readCommandStatus (uint8_t (&)[commandStatusSize], int)
{
    return Result::failed;
}
