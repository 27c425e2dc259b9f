#pragma once

#include "device/DeviceLocations.h"
#include "device/PicobootTransport.h"

#include <memory>
#include <string>
#include <vector>

//==============================================================================
/**
    The vendor USB interface (PICOBOOT) of an RP2040 in its boot loader, on one USB port, opened
    through the USB library: the way to its flash where nothing mounts its drive.

    Every RP2040 in its boot loader has the same USB ids and the same serial string, so a device
    is taken by its USB port alone, named as DevicePlatform::findSerialPortUsbPort names it
    (Linux: "1-2", "3-1.4"). Only the interface is claimed; the drive's stays with the system.

    Linux: libusb 1.0. macOS: not available yet; nothing is found there.
*/
class PicobootInterface final : public PicobootTransport
{
public:
    PicobootInterface();
    ~PicobootInterface() override;

    /** The USB ports where a device with the boot loader's ids is plugged, as the system lists
        them (Linux: sysfs, without opening anything), in their natural order.
    */
    static std::vector<std::string> listBootLoaderUsbPorts (const DeviceLocations& locations = {});

    /** True when a device with the boot loader's ids is plugged into usbPort. */
    static bool isBootLoaderOnUsbPort (const std::string& usbPort, const DeviceLocations& locations = {});

    enum class OpenResult
    {
        opened,
        notFound,       // no device with the boot loader's ids on that port
        noInterface,    // the device offers no such interface (disabled when it was sent to its boot loader)
        noAccess,       // this user may not open the device: no udev rule or group gives it
        busy,           // another program holds the interface
        failed          // anything else, or no USB library on this system
    };

    /** Finds the boot loader on the given USB port and claims its vendor interface. */
    OpenResult open (const std::string& usbPort);

    Result sendOut (const uint8_t* data, size_t size, int timeoutMs) override;
    Result receiveIn (uint8_t* buffer, size_t size, size_t& received, int timeoutMs) override;
    Result resetInterface (int timeoutMs) override;
    Result readCommandStatus (uint8_t (&status)[commandStatusSize], int timeoutMs) override;

    static constexpr int vendorId = 0x2E8A;
    static constexpr int productId = 0x0003;

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    PicobootInterface (const PicobootInterface&) = delete;
    PicobootInterface& operator= (const PicobootInterface&) = delete;
};
