#pragma once

#include "FixtureFiles.h"

#include <string>

//==============================================================================
/**
    A fake sysfs tree laid out as the kernel lays out tty devices: the tty class holds
    relative links into the device tree, each tty's "device" link points at its parent
    device, and USB devices carry their ids as four hex digits and a line feed.
*/
class SysfsFixture final
{
public:
    enum class PortKind
    {
        cdcAcm,             // ttyACM: the tty sits on the USB interface
        usbSerial,          // ttyUSB: the tty sits on a port device below the USB interface
        platform,           // ttyS: a built-in port with no USB device above it
        virtualTerminal     // tty0, ptmx: no device link at all
    };

    struct Port
    {
        PortKind kind;
        std::string ttyName;
        std::string vendorId {};
        std::string productId {};
        bool matches = false;
        std::string devName {};         // DEVNAME in the uevent; the tty's name when empty
        bool hasUevent = true;
        std::string usbBus {};          // where the USB bus's root hub sits; a PCI controller's when empty
        bool classLinkAbsolute = false; // the class entry names the tty by its absolute path

        std::string deviceNode() const  { return "/dev/" + (devName.empty() ? ttyName : devName); }
    };

    explicit SysfsFixture (std::string rootPath)
        : root (std::move (rootPath))
    {
        FixtureFiles::makeDirectories (root + "/class/tty");

        // The root hub carries ids of its own, above every device on the bus.
        writeIds (pciUsbBus, "1d6b", "0002");
    }

    const std::string& getRoot() const  { return root; }

    void add (const Port& port)
    {
        switch (port.kind)
        {
            case PortKind::cdcAcm:
            {
                const auto device = addUsbDevice (port);
                const auto interface = device + "/" + busPortOf (device) + ":1.0";
                writeAttribute (interface + "/bInterfaceClass", "02");
                writeAttribute (device + "/" + busPortOf (device) + ":1.1/bInterfaceClass", "0a");
                addTty (interface + "/tty/" + port.ttyName, "../../../" + lastComponent (interface), port);
                break;
            }

            case PortKind::usbSerial:
            {
                const auto device = addUsbDevice (port);
                const auto interface = device + "/" + busPortOf (device) + ":1.0";
                writeAttribute (interface + "/bInterfaceClass", "ff");
                writeAttribute (interface + "/" + port.ttyName + "/port_number", "0");
                addTty (interface + "/" + port.ttyName + "/tty/" + port.ttyName, "../../../" + port.ttyName, port);
                break;
            }

            case PortKind::platform:
                addTty ("devices/pnp0/00:00/00:00:0/00:00:0.0/tty/" + port.ttyName, "../../../00:00:0.0", port);
                break;

            case PortKind::virtualTerminal:
                addTty ("devices/virtual/tty/" + port.ttyName, {}, port);
                break;
        }
    }

    /** A USB drive's block device ("sdb1", numbers "8:17") below a boot loader's USB device on
        the given port ("1-5"), listed in the block class and by its numbers, as the kernel
        lists a USB drive's partition.
    */
    void addUsbBlockDevice (const std::string& usbPort, const std::string& kernelName, const std::string& numbers)
    {
        const auto device = std::string (pciUsbBus) + "/" + usbPort;
        const auto block = device + "/" + usbPort + ":1.0/host6/target6:0:0/6:0:0:0/block/" + kernelName + "/" + kernelName;
        writeIds (device, "2e8a", "0003");
        writeAttribute (block + "/dev", numbers + "\n");
        FixtureFiles::makeLink (root + "/class/block/" + kernelName, "../../" + block);
        FixtureFiles::makeLink (root + "/dev/block/" + numbers, "../../" + block);
    }

    /** Takes the port's entry out of the tty class, as unplugging its device does. */
    void removeFromClass (const std::string& ttyName)
    {
        unlink ((root + "/class/tty/" + ttyName).c_str());
    }

private:
    static constexpr const char* pciUsbBus = "devices/pci0000:00/0000:00:14.0/usb1";

    std::string addUsbDevice (const Port& port)
    {
        const auto usbBus = port.usbBus.empty() ? std::string (pciUsbBus) : port.usbBus;
        writeIds (usbBus, "1d6b", "0002");

        const auto device = usbBus + "/1-" + std::to_string (++usbDevices);
        writeIds (device, port.vendorId, port.productId);
        writeAttribute (device + "/manufacturer", "Fixture");
        writeAttribute (device + "/bDeviceClass", "00");
        return device;
    }

    void addTty (const std::string& ttyDirectory, const std::string& deviceLink, const Port& port)
    {
        const auto absolute = root + "/" + ttyDirectory;

        writeAttribute (ttyDirectory + "/dev", "166:" + std::to_string (ttys) + "\n");

        if (port.hasUevent)
        {
            writeAttribute (ttyDirectory + "/uevent", "MAJOR=166\nMINOR=" + std::to_string (ttys)
                                                          + "\nDEVNAME=" + (port.devName.empty() ? port.ttyName : port.devName) + "\n");
        }

        if (! deviceLink.empty())
            FixtureFiles::makeLink (absolute + "/device", deviceLink);

        FixtureFiles::makeLink (absolute + "/subsystem", upwards (ttyDirectory) + "class/tty");
        FixtureFiles::makeLink (root + "/class/tty/" + port.ttyName, port.classLinkAbsolute ? absolute : "../../" + ttyDirectory);
        ++ttys;
    }

    void writeIds (const std::string& device, const std::string& vendorId, const std::string& productId)
    {
        writeAttribute (device + "/idVendor", vendorId + "\n");
        writeAttribute (device + "/idProduct", productId + "\n");
    }

    void writeAttribute (const std::string& relativePath, const std::string& content)
    {
        FixtureFiles::writeFile (root + "/" + relativePath, content);
    }

    static std::string lastComponent (const std::string& path)
    {
        return path.substr (path.find_last_of ('/') + 1);
    }

    static std::string busPortOf (const std::string& device)
    {
        return lastComponent (device);
    }

    /** "../" once for every component of the path: from there back to the root. */
    static std::string upwards (const std::string& relativePath)
    {
        std::string result = "../";

        for (const auto c : relativePath)
        {
            if (c == '/')
                result += "../";
        }

        return result;
    }

    const std::string root;
    int usbDevices = 0, ttys = 0;
};
