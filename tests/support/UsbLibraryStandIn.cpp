/*  A stand-in for libusb 1.0, the part of its interface that the updater calls, for the end-to-end
    scenarios: the sandbox (tools/sandbox.sh --usb-library) mounts it over the system's
    libusb-1.0.so.0, so that the real programs, unchanged, reach the device simulator's boot loader
    through it. Nothing outside the sandbox ever loads it.

    It finds devices as the library does on Linux, in sysfs: each /sys/bus/usb/devices/B-P.P... with
    its busnum, devnum and descriptors (the device descriptor, then the configuration, as the
    kernel gives them). Opening one connects to /dev/bus/usb/BBB/DDD, which the simulator makes a
    unix socket (SOCK_SEQPACKET) with the rights that udev would give the device node: a user
    without them gets LIBUSB_ERROR_ACCESS, as from the real node. Each transfer is one message
    there and one answer:

        request  u32 kind, endpoint, requestType, request, value, index, length, timeoutMs; OUT data
        answer   i32 status (0 or a LIBUSB_ERROR_ code), u32 length; IN data

    kind: 1 claim interface (index), 2 release interface (index), 3 control transfer, 4 bulk
    transfer, 5 clear halt (endpoint). A closed connection is a device that has gone.
*/

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Holds no state: every call accepts any context or null, and libusb_get_device_list ignores it.
struct libusb_context
{
    int unused = 0;
};

// Built from one sysfs entry by deviceAt with one reference, which belongs to the list that
// libusb_get_device_list returns; each open handle adds one, and the last libusb_unref_device
// deletes the object.
struct libusb_device
{
    int references = 1;
    uint8_t bus = 0, address = 0;
    // The port path below the root hub, taken from the entry's name: "1-2.3" gives {2, 3}.
    std::vector<uint8_t> ports;
    // The raw sysfs descriptors file; deviceAt keeps only devices with at least the device and
    // configuration headers, so the fixed offsets read later stay inside it.
    std::vector<uint8_t> descriptors;
};

// Holds a reference on its device and the connected socket for as long as it is open; libusb_close
// gives both back.
struct libusb_device_handle
{
    libusb_device* device = nullptr;
    int socket = -1;
};

namespace
{
    constexpr const char* devicesDirectory = "/sys/bus/usb/devices";
    // Receive buffer for one answer; recv on a SOCK_SEQPACKET socket reads a single message, so an
    // answer cannot run into the next one.
    constexpr size_t largestAnswer = 1 << 20;

    // Sent as the header's first word, so these numbers must match the kinds the simulator reads.
    enum Kind : uint32_t { claim = 1, release = 2, control = 3, bulk = 4, clearHalt = 5 };

    // Returns false only when open fails; a read error ends the loop like end of file, leaving
    // what was read so far. content is cleared only once the file has opened.
    bool readFile (const std::string& path, std::vector<uint8_t>& content)
    {
        const auto descriptor = open (path.c_str(), O_RDONLY | O_CLOEXEC);

        if (descriptor < 0)
            return false;

        content.clear();
        uint8_t buffer[4096];

        for (;;)
        {
            const auto count = read (descriptor, buffer, sizeof (buffer));

            if (count <= 0)
                break;

            content.insert (content.end(), buffer, buffer + count);
        }

        close (descriptor);
        return true;
    }

    // Gives -1 for a file that does not open; atoi stops at the trailing newline, and text that is
    // not a number gives 0, which deviceAt rejects just as it rejects -1.
    int readNumber (const std::string& path)
    {
        std::vector<uint8_t> content;
        return readFile (path, content) ? std::atoi (std::string (content.begin(), content.end()).c_str()) : -1;
    }

    /** "1-2.3": bus 1, ports 2 and 3. Root hubs and interfaces have other names and are left out. */
    bool parseName (const std::string& name, libusb_device& device)
    {
        // A root hub ("usb1") has no dash and an interface ("1-2:1.0") has a colon, so both are
        // refused here.
        const auto dash = name.find ('-');

        if (dash == std::string::npos || name.find (':') != std::string::npos)
            return false;

        size_t position = dash + 1;

        // Each dot-separated field after the dash becomes a port: for "1-2.3" the first pass takes
        // "2" (position 2, dot at 3), the second takes "3" (position 4, end at 5), and position 6
        // ends the loop.
        while (position < name.size())
        {
            const auto dot = std::min (name.find ('.', position), name.size());
            device.ports.push_back ((uint8_t) std::atoi (name.substr (position, dot - position).c_str()));
            position = dot + 1;
        }

        // A name that ends at its dash, such as "1-", yields no ports and is refused.
        return ! device.ports.empty();
    }

    libusb_device* deviceAt (const std::string& name)
    {
        // The unique_ptr frees the half-built device on every early return; release hands its
        // single reference to the caller.
        auto device = std::make_unique<libusb_device>();
        const auto directory = std::string (devicesDirectory) + "/" + name;
        const auto bus = readNumber (directory + "/busnum");
        const auto address = readNumber (directory + "/devnum");

        // The bus and address come from busnum and devnum, not from the name; only the ports are
        // taken from the name.
        if (! parseName (name, *device) || bus <= 0 || address <= 0 || ! readFile (directory + "/descriptors", device->descriptors)
            || device->descriptors.size() < LIBUSB_DT_DEVICE_SIZE + LIBUSB_DT_CONFIG_SIZE)
            return nullptr;

        device->bus = (uint8_t) bus;
        device->address = (uint8_t) address;
        return device.release();
    }

    // USB descriptors store 16-bit fields little-endian, whatever the host's order.
    uint16_t word16 (const uint8_t* bytes)
    {
        return (uint16_t) (bytes[0] | (bytes[1] << 8));
    }

    /** One message out, one answer back; a closed or broken connection is a device that has gone. */
    int exchange (libusb_device_handle* handle, uint32_t kind, uint32_t endpoint, uint32_t requestType, uint32_t request,
                  uint32_t value, uint32_t index, const uint8_t* dataOut, uint32_t length, uint8_t* dataIn, unsigned int timeoutMs,
                  int* transferred)
    {
        // Zeroed first so that every early failure reports nothing transferred.
        if (transferred != nullptr)
            *transferred = 0;

        // Eight 32-bit words, 32 bytes in host order, with any OUT data appended so that the
        // simulator receives the whole request as one record.
        const uint32_t header[8] = { kind, endpoint, requestType, request, value, index, length, timeoutMs };
        std::vector<uint8_t> message ((const uint8_t*) header, (const uint8_t*) header + sizeof (header));

        if (dataOut != nullptr)
            message.insert (message.end(), dataOut, dataOut + length);

        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, so a
        // vanished simulator reads as a device that has gone.
        if (send (handle->socket, message.data(), message.size(), MSG_NOSIGNAL) != (ssize_t) message.size())
            return LIBUSB_ERROR_NO_DEVICE;

        std::vector<uint8_t> answer (largestAnswer);
        const auto received = recv (handle->socket, answer.data(), answer.size(), 0);

        // Fewer than 8 bytes cannot hold status and length; a closed connection gives 0 here.
        if (received < 8)
            return LIBUSB_ERROR_NO_DEVICE;

        int32_t status = 0;
        uint32_t count = 0;
        std::memcpy (&status, answer.data(), 4);
        std::memcpy (&count, answer.data() + 4, 4);
        // The copy is bounded by the announced length, the bytes actually received after the
        // header, and the caller's buffer: an answer that announces 600 bytes, delivers 520 and
        // meets a 512-byte buffer copies 512.
        count = std::min<uint32_t> ({ count, (uint32_t) received - 8, dataIn != nullptr ? length : 0 });

        if (dataIn != nullptr)
            std::memcpy (dataIn, answer.data() + 8, count);

        // For IN, transferred is the number of bytes copied; for OUT the answer's length is
        // ignored and the whole request counts as sent when the status is 0.
        if (transferred != nullptr)
            *transferred = (int) (dataIn != nullptr ? count : (status == 0 ? length : 0));

        return status;
    }
}

//==============================================================================
extern "C"
{

// A null pointer asks for the default context, which needs nothing here.
int libusb_init (libusb_context** context)
{
    if (context != nullptr)
        *context = new libusb_context();

    return LIBUSB_SUCCESS;
}

void libusb_exit (libusb_context* context)
{
    delete context;
}

// Scans sysfs on each call and makes fresh device objects, so two lists never share one. The array
// is calloc'd with one spare null entry that ends it, and a missing directory yields only that
// entry and a count of 0.
ssize_t libusb_get_device_list (libusb_context*, libusb_device*** list)
{
    std::vector<libusb_device*> devices;

    if (auto* directory = opendir (devicesDirectory))
    {
        while (const auto* entry = readdir (directory))
            if (auto* device = deviceAt (entry->d_name))
                devices.push_back (device);

        closedir (directory);
    }

    *list = static_cast<libusb_device**> (std::calloc (devices.size() + 1, sizeof (libusb_device*)));
    std::copy (devices.begin(), devices.end(), *list);
    return (ssize_t) devices.size();
}

libusb_device* libusb_ref_device (libusb_device* device)
{
    ++device->references;
    return device;
}

void libusb_unref_device (libusb_device* device)
{
    if (device != nullptr && --device->references == 0)
        delete device;
}

// Walks to the null terminator only when asked to unreference, then frees the array with free to
// match calloc.
void libusb_free_device_list (libusb_device** list, int unreferenceDevices)
{
    if (list == nullptr)
        return;

    for (auto** device = list; unreferenceDevices != 0 && *device != nullptr; ++device)
        libusb_unref_device (*device);

    std::free (list);
}

// Standard device descriptor offsets; deviceAt guarantees at least 18 bytes, and the fields are
// copied as stored without checking bLength.
int libusb_get_device_descriptor (libusb_device* device, libusb_device_descriptor* descriptor)
{
    const auto* d = device->descriptors.data();
    *descriptor = {};
    descriptor->bLength = d[0];
    descriptor->bDescriptorType = d[1];
    descriptor->bcdUSB = word16 (d + 2);
    descriptor->bDeviceClass = d[4];
    descriptor->bDeviceSubClass = d[5];
    descriptor->bDeviceProtocol = d[6];
    descriptor->bMaxPacketSize0 = d[7];
    descriptor->idVendor = word16 (d + 8);
    descriptor->idProduct = word16 (d + 10);
    descriptor->bcdDevice = word16 (d + 12);
    descriptor->iManufacturer = d[14];
    descriptor->iProduct = d[15];
    descriptor->iSerialNumber = d[16];
    descriptor->bNumConfigurations = d[17];
    return LIBUSB_SUCCESS;
}

uint8_t libusb_get_bus_number (libusb_device* device)
{
    return device->bus;
}

// Returns the number of ports, or LIBUSB_ERROR_OVERFLOW with the caller's buffer untouched when it
// is too short.
int libusb_get_port_numbers (libusb_device* device, uint8_t* ports, int length)
{
    if ((int) device->ports.size() > length)
        return LIBUSB_ERROR_OVERFLOW;

    std::copy (device->ports.begin(), device->ports.end(), ports);
    return (int) device->ports.size();
}

// Only configuration 0 exists; its descriptor starts right after the device descriptor.
int libusb_get_config_descriptor (libusb_device* device, uint8_t index, libusb_config_descriptor** config)
{
    const auto& all = device->descriptors;

    if (index != 0 || all.size() < LIBUSB_DT_DEVICE_SIZE + LIBUSB_DT_CONFIG_SIZE)
        return LIBUSB_ERROR_NOT_FOUND;

    const auto* c = all.data() + LIBUSB_DT_DEVICE_SIZE;
    // wTotalLength is bounded by the bytes actually present, so a configuration that claims more
    // stops the walk at the file's end.
    const auto total = std::min<size_t> (word16 (c + 2), all.size() - LIBUSB_DT_DEVICE_SIZE);
    auto* result = static_cast<libusb_config_descriptor*> (std::calloc (1, sizeof (libusb_config_descriptor)));
    result->bLength = c[0];
    result->bDescriptorType = c[1];
    result->wTotalLength = word16 (c + 2);
    result->bNumInterfaces = c[4];
    result->bConfigurationValue = c[5];
    result->iConfiguration = c[6];
    result->bmAttributes = c[7];
    result->MaxPower = c[8];

    // At least one slot is allocated, so calloc is never asked for zero entries.
    auto* interfaces = static_cast<libusb_interface*> (std::calloc (std::max<size_t> (1, c[4]), sizeof (libusb_interface)));
    result->interface = interfaces;
    libusb_interface_descriptor* current = nullptr;
    int interfaceCount = 0;

    // Steps by each descriptor's bLength, starting after the configuration header; at + 2 <= total
    // is tested before c[at] is read, and a length below 2 stops the walk instead of looping on
    // the same spot.
    for (size_t at = c[0]; at + 2 <= total && c[at] >= 2; at += c[at])
    {
        const auto* d = c + at;

        // Every interface descriptor, whatever its alternate setting, fills the next slot with one
        // setting; those beyond bNumInterfaces are skipped.
        if (d[1] == LIBUSB_DT_INTERFACE && d[0] >= LIBUSB_DT_INTERFACE_SIZE && interfaceCount < c[4])
        {
            current = static_cast<libusb_interface_descriptor*> (std::calloc (1, sizeof (libusb_interface_descriptor)));
            current->bLength = d[0];
            current->bDescriptorType = d[1];
            current->bInterfaceNumber = d[2];
            current->bAlternateSetting = d[3];
            // Counted up as the endpoint descriptors follow, while the array is sized from the
            // interface's own count d[4], at least 1.
            current->bNumEndpoints = 0;
            current->bInterfaceClass = d[5];
            current->bInterfaceSubClass = d[6];
            current->bInterfaceProtocol = d[7];
            current->iInterface = d[8];
            current->endpoint = static_cast<libusb_endpoint_descriptor*> (std::calloc (std::max<size_t> (1, d[4]), sizeof (libusb_endpoint_descriptor)));
            interfaces[interfaceCount].altsetting = current;
            interfaces[interfaceCount].num_altsetting = 1;
            ++interfaceCount;
        }
        else if (d[1] == LIBUSB_DT_ENDPOINT && d[0] >= LIBUSB_DT_ENDPOINT_SIZE && current != nullptr)
        {
            auto* endpoints = const_cast<libusb_endpoint_descriptor*> (current->endpoint);
            auto& endpoint = endpoints[current->bNumEndpoints++];
            endpoint.bLength = d[0];
            endpoint.bDescriptorType = d[1];
            endpoint.bEndpointAddress = d[2];
            endpoint.bmAttributes = d[3];
            endpoint.wMaxPacketSize = word16 (d + 4);
            endpoint.bInterval = d[6];
        }
    }

    // Replaced by the number of slots actually filled, which libusb_free_config_descriptor uses so
    // that it frees only allocated settings.
    result->bNumInterfaces = (uint8_t) interfaceCount;
    *config = result;
    return LIBUSB_SUCCESS;
}

int libusb_get_active_config_descriptor (libusb_device* device, libusb_config_descriptor** config)
{
    return libusb_get_config_descriptor (device, 0, config);
}

// Frees in the reverse order of allocation: each setting's endpoints, then the setting, then the
// interface array and the configuration.
void libusb_free_config_descriptor (libusb_config_descriptor* config)
{
    if (config == nullptr)
        return;

    for (int i = 0; i < config->bNumInterfaces; ++i)
    {
        auto* setting = const_cast<libusb_interface_descriptor*> (config->interface[i].altsetting);
        std::free (const_cast<libusb_endpoint_descriptor*> (setting->endpoint));
        std::free (setting);
    }

    std::free (const_cast<libusb_interface*> (config->interface));
    std::free (config);
}

// Bus 1, address 5 gives "/dev/bus/usb/001/005".
int libusb_open (libusb_device* device, libusb_device_handle** handle)
{
    char path[64];
    std::snprintf (path, sizeof (path), "/dev/bus/usb/%03d/%03d", device->bus, device->address);

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than sun_path keeps it terminated.
    std::strncpy (address.sun_path, path, sizeof (address.sun_path) - 1);

    const auto connection = socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);

    if (connection < 0)
        return LIBUSB_ERROR_NO_MEM;

    if (connect (connection, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        // errno is saved before close, which may change it; a permission error maps to ACCESS, a
        // missing socket or nobody listening to NO_DEVICE, anything else to IO.
        const auto error = errno;
        close (connection);
        return error == EACCES || error == EPERM ? LIBUSB_ERROR_ACCESS
             : error == ENOENT || error == ECONNREFUSED ? LIBUSB_ERROR_NO_DEVICE
                                                        : LIBUSB_ERROR_IO;
    }

    *handle = new libusb_device_handle { libusb_ref_device (device), connection };
    return LIBUSB_SUCCESS;
}

void libusb_close (libusb_device_handle* handle)
{
    if (handle == nullptr)
        return;

    // The simulator sees the closed socket; the unreference deletes the device when its list was
    // freed earlier.
    close (handle->socket);
    libusb_unref_device (handle->device);
    delete handle;
}

int libusb_claim_interface (libusb_device_handle* handle, int interfaceNumber)
{
    // The interface number travels in the index word, with a 1000 ms timeout for the simulator.
    return exchange (handle, claim, 0, 0, 0, 0, (uint32_t) interfaceNumber, nullptr, 0, nullptr, 1000, nullptr);
}

int libusb_release_interface (libusb_device_handle* handle, int interfaceNumber)
{
    return exchange (handle, release, 0, 0, 0, 0, (uint32_t) interfaceNumber, nullptr, 0, nullptr, 1000, nullptr);
}

int libusb_clear_halt (libusb_device_handle* handle, unsigned char endpoint)
{
    return exchange (handle, clearHalt, endpoint, 0, 0, 0, 0, nullptr, 0, nullptr, 1000, nullptr);
}

int libusb_bulk_transfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                          int* transferred, unsigned int timeoutMs)
{
    // Bit 7 of the endpoint address picks the direction: IN receives into data, OUT sends from it;
    // a negative length is sent as 0.
    const auto isIn = (endpoint & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    return exchange (handle, bulk, endpoint, 0, 0, 0, 0, isIn ? nullptr : data, (uint32_t) std::max (0, length),
                     isIn ? data : nullptr, timeoutMs, transferred);
}

int libusb_control_transfer (libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                             uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs)
{
    const auto isIn = (requestType & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    int transferred = 0;
    const auto status = exchange (handle, control, 0, requestType, request, value, index, isIn ? nullptr : data, length,
                                  isIn ? data : nullptr, timeoutMs, &transferred);
    // The byte count on success, or the negative error code, as libusb_control_transfer returns.
    return status < 0 ? status : transferred;
}

}
