/*
 * Opens the PICOBOOT vendor interface of an RP2040 boot loader on Linux through libusb and carries
 * the writer's bulk and control transfers over it. Listing needs only sysfs: entries under
 * bus/usb/devices whose names look like ports are kept when their idVendor and idProduct
 * attributes match, then sorted by their port numbers. open makes a libusb context, finds the
 * device whose bus and port path rebuild the same sysfs name, finds the vendor interface by its
 * descriptors and claims it. Pimpl holds the context, handle, interface and claim flag, and frees
 * them in the reverse order. The four transport methods answer failed until a claim has succeeded,
 * and map libusb errors to stalled, gone or failed.
 */
#include "PicobootInterface.h"

#include <libusb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    constexpr uint8_t vendorClass = 0xFF;
    // bRequest values of the two vendor control requests: resetInterface sends the first with no
    // data stage, readCommandStatus reads commandStatusSize bytes with the second.
    constexpr uint8_t resetRequest = 0x41, commandStatusRequest = 0x42;
    constexpr uint8_t toInterfaceOut = LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE;
    constexpr uint8_t toInterfaceIn = LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE;
    // A read takes at most 15 bytes, so the buffer keeps a terminating zero.
    constexpr size_t maximumIdSize = 16;

    /** A USB device's name in sysfs: its bus, a dash and its port numbers joined by dots ("1-2",
        "3-1.4"). Anything else (a root hub "usb1", an interface "1-2:1.0", a path) is not one.
    */
    bool isUsbPortName (const std::string& name)
    {
        const auto dash = name.find ('-');

        // The dash can be neither first nor last: "usb1" has none and "1-" ends with it.
        if (dash == 0 || dash == std::string::npos || dash + 1 == name.size())
            return false;

        auto previousWasDigit = false;

        for (size_t i = 0; i < name.size(); ++i)
        {
            const auto c = name[i];
            const auto isDigit = std::isdigit ((unsigned char) c) != 0;
            // Only the first dash separates, and dots count only after it. A separator must follow
            // a digit, so "1--2", "1-.2" and "1-2:1.0" all fail.
            const auto isSeparator = (c == '-' && i == dash) || (c == '.' && i > dash);

            if (! isDigit && ! (isSeparator && previousWasDigit))
                return false;

            previousWasDigit = isDigit;
        }

        // The name must end in a digit, which rejects "1-2.".
        return previousWasDigit;
    }

    /** A sysfs id attribute, four hex digits and a line feed; -1 for anything else. */
    int readUsbId (const std::string& path)
    {
        const auto descriptor = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);

        if (descriptor < 0)
            return -1;

        char text[maximumIdSize] {};
        ssize_t length = 0;

        do
        {
            // One read, retried when a signal interrupts it; a longer attribute fills 15 bytes and
            // then fails the length check.
            length = ::read (descriptor, text, sizeof (text) - 1);
        }
        while (length < 0 && errno == EINTR);

        ::close (descriptor);

        // Exactly four characters and a line feed: "2e8a\n" gives 0x2E8A.
        if (length != 5 || text[4] != '\n')
            return -1;

        int value = 0;

        for (int i = 0; i < 4; ++i)
        {
            const auto c = (char) std::tolower ((unsigned char) text[i]);

            if (! std::isxdigit ((unsigned char) c))
                return -1;

            // Lowercasing lets one branch take "2E8A" and "2e8a" alike: 'e' gives 14.
            value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        }

        return value;
    }

    /** The numbers in a port's name, for its natural order: "1-2" before "1-10". */
    std::vector<long> portNumbers (const std::string& name)
    {
        std::vector<long> numbers;
        long number = 0;

        // The dash flushes the bus number and the appended dot flushes the last one: "1-10" gives
        // {1, 10} and "1-2" gives {1, 2}, and since vectors compare element by element, "1-2"
        // sorts first.
        for (const auto c : name + ".")
        {
            if (std::isdigit ((unsigned char) c))
            {
                number = number * 10 + (c - '0');
            }
            else
            {
                numbers.push_back (number);
                number = 0;
            }
        }

        return numbers;
    }

    /** The device's port as sysfs names it, from the USB library's bus and port numbers. */
    std::string usbPortOf (libusb_device* device)
    {
        // Room for eight port numbers; a deeper chain makes the call return an error and the name
        // comes out empty, matching no port.
        uint8_t ports[8] {};
        const auto depth = libusb_get_port_numbers (device, ports, (int) sizeof (ports));

        if (depth <= 0)
            return {};

        // Rebuilt in the sysfs form: bus 3 with ports {1, 4} gives "3-1.4".
        auto name = std::to_string (libusb_get_bus_number (device)) + "-";

        for (int i = 0; i < depth; ++i)
            name += (i == 0 ? "" : ".") + std::to_string (ports[i]);

        return name;
    }

    struct VendorInterface
    {
        int number = -1;
        uint8_t endpointOut = 0, endpointIn = 0;
    };

    /** The interface of the vendor's class with one bulk OUT and one bulk IN endpoint, found by its
        descriptors: its number depends on whether the drive's interface is there too.
    */
    std::optional<VendorInterface> findVendorInterface (libusb_device* device)
    {
        libusb_config_descriptor* config = nullptr;

        // Falls back to configuration 0 when the active one cannot be read.
        if (libusb_get_active_config_descriptor (device, &config) != 0 && libusb_get_config_descriptor (device, 0, &config) != 0)
            return std::nullopt;

        std::optional<VendorInterface> found;

        for (int i = 0; i < config->bNumInterfaces && ! found.has_value(); ++i)
        {
            const auto& interface = config->interface[i];

            if (interface.num_altsetting < 1)
                continue;

            // Only the first alternate setting is looked at.
            const auto& setting = interface.altsetting[0];

            if (setting.bInterfaceClass != vendorClass || setting.bInterfaceSubClass != 0 || setting.bInterfaceProtocol != 0)
                continue;

            VendorInterface candidate;
            candidate.number = setting.bInterfaceNumber;

            for (int e = 0; e < setting.bNumEndpoints; ++e)
            {
                const auto& endpoint = setting.endpoint[e];

                if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                    continue;

                // The first bulk endpoint in each direction is kept; later ones are passed over.
                auto& slot = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN ? candidate.endpointIn
                                                                                                        : candidate.endpointOut;
                if (slot == 0)
                    slot = endpoint.bEndpointAddress;
            }

            // An interface without both directions is skipped, and the loop stops at the first one
            // that has them.
            if (candidate.endpointIn != 0 && candidate.endpointOut != 0)
                found = candidate;
        }

        libusb_free_config_descriptor (config);
        return found;
    }

    PicobootTransport::Result resultOf (int error)
    {
        switch (error)
        {
            case LIBUSB_SUCCESS:           return PicobootTransport::Result::done;
            // A stalled endpoint, as a refused command leaves it, is kept apart so that the writer
            // can read the command status and reset the interface.
            case LIBUSB_ERROR_PIPE:        return PicobootTransport::Result::stalled;
            case LIBUSB_ERROR_NO_DEVICE:   return PicobootTransport::Result::gone;
            default:                       return PicobootTransport::Result::failed;
        }
    }

    unsigned int timeoutOf (int timeoutMs)
    {
        // 0 is no limit at all for the USB library.
        return (unsigned int) std::max (1, timeoutMs);
    }
}

//==============================================================================
struct PicobootInterface::Pimpl
{
    ~Pimpl()
    {
        // Released before the handle closes, and the handle closed before the context exits, since
        // each step needs the next one's object still alive.
        if (claimed)
            libusb_release_interface (handle, interface.number);

        if (handle != nullptr)
            libusb_close (handle);

        if (context != nullptr)
            libusb_exit (context);
    }

    /** The device with the boot loader's ids on usbPort, referenced; nullptr when there is none. */
    libusb_device* findDevice (const std::string& usbPort)
    {
        libusb_device** list = nullptr;
        // A negative count means no list was made, so the list is freed only when the count is not
        // negative; the found device keeps its own reference after the list's are dropped.
        const auto count = libusb_get_device_list (context, &list);
        libusb_device* found = nullptr;

        for (ssize_t i = 0; i < count && found == nullptr; ++i)
        {
            libusb_device_descriptor descriptor {};

            if (libusb_get_device_descriptor (list[i], &descriptor) == 0
                && descriptor.idVendor == vendorId && descriptor.idProduct == productId
                && usbPortOf (list[i]) == usbPort)
                found = libusb_ref_device (list[i]);
        }

        if (count >= 0)
            libusb_free_device_list (list, 1);

        return found;
    }

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    VendorInterface interface;
    bool claimed = false;
};

//==============================================================================
PicobootInterface::PicobootInterface() : pimpl (std::make_unique<Pimpl>())
{
}

PicobootInterface::~PicobootInterface() = default;

std::vector<std::string> PicobootInterface::listBootLoaderUsbPorts (const DeviceLocations& locations)
{
    std::vector<std::string> ports;
    const auto devicesPath = locations.sysfsRoot + "/bus/usb/devices";
    auto* directory = opendir (devicesPath.c_str());

    if (directory == nullptr)
        return ports;

    while (const auto* entry = readdir (directory))
    {
        const std::string name (entry->d_name);

        // The name is checked before any attribute is read, so interfaces and root hubs never
        // reach the id files.
        if (isUsbPortName (name) && isBootLoaderOnUsbPort (name, locations))
            ports.push_back (name);
    }

    closedir (directory);

    // readdir gives no order, so ports are sorted by their numbers rather than as text.
    std::sort (ports.begin(), ports.end(), [] (const std::string& a, const std::string& b)
               {
                   return portNumbers (a) < portNumbers (b);
               });

    return ports;
}

bool PicobootInterface::isBootLoaderOnUsbPort (const std::string& usbPort, const DeviceLocations& locations)
{
    if (! isUsbPortName (usbPort))
        return false;

    const auto device = locations.sysfsRoot + "/bus/usb/devices/" + usbPort;
    return readUsbId (device + "/idVendor") == vendorId && readUsbId (device + "/idProduct") == productId;
}

/*  A context of its own for each open: the library's list of devices is kept up to date by udev's
    events, which a system without udev (a container) never sends, while a new context lists
    what is plugged in now.
*/
PicobootInterface::OpenResult PicobootInterface::open (const std::string& usbPort)
{
    // One device per object: a second open is refused while a handle is held.
    if (pimpl->handle != nullptr)
        return OpenResult::failed;

    // The context is made once per object and reused by later opens on it.
    if (pimpl->context == nullptr && libusb_init (&pimpl->context) != 0)
    {
        pimpl->context = nullptr;
        return OpenResult::failed;
    }

    // An empty port is not found without listing anything.
    auto* device = usbPort.empty() ? nullptr : pimpl->findDevice (usbPort);

    if (device == nullptr)
        return OpenResult::notFound;

    const auto interface = findVendorInterface (device);
    // Opened only when the interface exists; the handle keeps the device referenced, so the
    // lookup's reference can go.
    auto opened = interface.has_value() ? libusb_open (device, &pimpl->handle) : LIBUSB_ERROR_NOT_FOUND;
    libusb_unref_device (device);

    if (! interface.has_value())
        return OpenResult::noInterface;

    if (opened == 0)
    {
        pimpl->interface = *interface;
        // opened now carries the claim's result, so the switch below reports whichever of opening
        // or claiming failed.
        opened = libusb_claim_interface (pimpl->handle, interface->number);
        pimpl->claimed = opened == 0;
    }

    switch (opened)
    {
        case LIBUSB_SUCCESS:           return OpenResult::opened;
        case LIBUSB_ERROR_ACCESS:      return OpenResult::noAccess;
        case LIBUSB_ERROR_BUSY:        return OpenResult::busy;
        // The device went away between the lookup and the open or claim.
        case LIBUSB_ERROR_NO_DEVICE:   return OpenResult::notFound;
        default:                       return OpenResult::failed;
    }
}

//==============================================================================
PicobootTransport::Result PicobootInterface::sendOut (const uint8_t* data, size_t size, int timeoutMs)
{
    if (! pimpl->claimed)
        return Result::failed;

    // A size of zero sends a zero-length packet, as the writer's acknowledgement of a read needs;
    // the library is given a real byte's address rather than data.
    uint8_t nothing = 0;
    int transferred = 0;
    const auto error = libusb_bulk_transfer (pimpl->handle, pimpl->interface.endpointOut,
                                             const_cast<uint8_t*> (size == 0 ? &nothing : data),
                                             (int) size, &transferred, timeoutOf (timeoutMs));

    // A short write counts as failed even when the library reports success.
    if (error == 0 && (size_t) transferred != size)
        return Result::failed;

    return resultOf (error);
}

PicobootTransport::Result PicobootInterface::receiveIn (uint8_t* buffer, size_t size, size_t& received, int timeoutMs)
{
    received = 0;

    if (! pimpl->claimed)
        return Result::failed;

    int transferred = 0;
    const auto error = libusb_bulk_transfer (pimpl->handle, pimpl->interface.endpointIn, buffer, (int) size,
                                             &transferred, timeoutOf (timeoutMs));
    // Bytes may have arrived even when the transfer timed out; received reports them, and the
    // caller compares them with what it expected.
    received = (size_t) std::max (0, transferred);
    return resultOf (error);
}

PicobootTransport::Result PicobootInterface::resetInterface (int timeoutMs)
{
    if (! pimpl->claimed)
        return Result::failed;

    // The interface number goes in wIndex; there is no data stage.
    const auto error = libusb_control_transfer (pimpl->handle, toInterfaceOut, resetRequest, 0,
                                                (uint16_t) pimpl->interface.number, nullptr, 0, timeoutOf (timeoutMs));

    if (error < 0)
        return resultOf (error);

    // The host keeps its own halt of each endpoint, and its data toggles, until they are cleared too.
    for (const auto endpoint : { pimpl->interface.endpointOut, pimpl->interface.endpointIn })
    {
        // OUT first, then IN; the first failure ends the reset with its result.
        const auto cleared = libusb_clear_halt (pimpl->handle, endpoint);

        if (cleared != 0)
            return resultOf (cleared);
    }

    return Result::done;
}

PicobootTransport::Result PicobootInterface::readCommandStatus (uint8_t (&status)[commandStatusSize], int timeoutMs)
{
    if (! pimpl->claimed)
        return Result::failed;

    // A negative length is a libusb error; a short answer is failed rather than a partial status.
    const auto length = libusb_control_transfer (pimpl->handle, toInterfaceIn, commandStatusRequest, 0,
                                                 (uint16_t) pimpl->interface.number, status, (uint16_t) commandStatusSize,
                                                 timeoutOf (timeoutMs));

    if (length < 0)
        return resultOf (length);

    return length == (int) commandStatusSize ? Result::done : Result::failed;
}
