#pragma once

#include "device/DeviceLocations.h"

#include <optional>
#include <string>
#include <vector>

//==============================================================================
/**
    The device's two faces as the operating system shows them: its serial port in
    normal mode, and the volumes among which its boot loader's drive may be mounted.

    Each platform has its own implementation file; the operations keep nothing
    between calls, so every call is a fresh lookup.
*/
class DevicePlatform final
{
public:
    DevicePlatform() = delete;

    /** The device node of the first serial port whose USB device has both ids,
        or an empty string when there is none.
    */
    static std::string findSerialPort (int vendorId, int productId,
                                       const DeviceLocations& locations = {});

    /** A serial port of a USB device with given ids, as found on the system. */
    struct UsbSerialPort
    {
        std::string devicePath;     // the call-out device node
        std::string usbPort;        // named as by findSerialPortUsbPort; empty when the system cannot tell
        std::string serialNumber;   // the USB device's own; empty when it has none
    };

    /** Every serial port whose USB device has both ids, ordered by USB port (then by device
        node), so that the same devices are listed in the same order run after run.
    */
    static std::vector<UsbSerialPort> listSerialPorts (int vendorId, int productId,
                                                       const DeviceLocations& locations = {});

    /** Opens the port at 1200 baud and pulses DTR, which sends the device into its
        boot loader. Returns false when the port does not open or refuses its settings.
    */
    static bool enterBootMode (const std::string& devicePath);

    /** Why the port would not open, where it helps the user: true when it is there but this
        process's user may not open it (Linux: no udev rule gives it to the user, and the user is
        not in its group). Always false where the system gives every user such ports.
    */
    static bool isSerialPortRefusedToThisUser (const std::string& devicePath);

    /** The mount points whose last path component begins with bootVolumePrefix,
        in the order in which the system lists them.
    */
    static std::vector<std::string> listBootDriveCandidates (const DeviceLocations& locations = {});

    /** What tells this mount of a volume from any other, even one at the same mount point
        later: Linux, the mount's number and device; macOS, the volume's device number. Empty
        when nothing is mounted there.
    */
    static std::string mountIdentity (const std::string& mountPoint, const DeviceLocations& locations = {});

    /** The block device under a mounted volume, as found while it was there. */
    struct BlockDevice
    {
        std::string sysfsEntry;     // Linux: its own directory in sysfs, links resolved; empty for none
        std::string node;           // its device node, where one with its numbers was found
        std::string numbers;        // "MAJOR:MINOR"
    };

    /** The block device of the volume mounted at mountPoint, so that its going can be seen while
        the mount stays: a drive mounted by hand (mount, fstab) stays in the mount table after its
        device has gone, its directory still there. Nothing (an empty sysfsEntry) when no volume
        is mounted there, or it lies on no block device (FUSE, tmpfs); macOS: always nothing,
        since the system unmounts a volume whose device has gone.
    */
    static BlockDevice findMountedBlockDevice (const std::string& mountPoint, const DeviceLocations& locations = {});

    /** False once the block device found by findMountedBlockDevice has gone: its sysfs entry, or
        its node, is no longer there as it was (the numbers may since belong to another device).
        True for nothing.
    */
    static bool isBlockDevicePresent (const BlockDevice& blockDevice, const DeviceLocations& locations = {});

    //==============================================================================
    /** The USB port into which the device that carries the serial port devicePath, one with
        both ids, is plugged, as a name that every device on that port shares (Linux: the USB
        device's name in sysfs, "1-2"; macOS: its location id). Empty when there is no such
        port or the system cannot tell.
    */
    static std::string findSerialPortUsbPort (int vendorId, int productId, const std::string& devicePath,
                                              const DeviceLocations& locations = {});

    /** The device node of the serial port with both ids on the given USB port (named as by
        findSerialPortUsbPort), so that a second device with the same ids on another port is
        never taken for it; with no USB port named, the first with both ids, as findSerialPort.
        Empty when there is none.
    */
    static std::string findSerialPortOnUsbPort (int vendorId, int productId, const std::string& usbPort,
                                                const DeviceLocations& locations = {});

    /** The USB port into which the device that carries the volume mounted at mountPoint is
        plugged, named as by findSerialPortUsbPort; empty when the system cannot tell.
    */
    static std::string findVolumeUsbPort (const std::string& mountPoint, const DeviceLocations& locations = {});

    /** The USB port into which the device that carries the block device of the given kernel
        name ("sdb1") is plugged, named as by findSerialPortUsbPort; empty when the system
        cannot tell. Linux only: macOS mounts every volume itself, and no drive is ever named
        there for a person to mount.
    */
    static std::string findBlockDeviceUsbPort (const std::string& kernelName, const DeviceLocations& locations = {});

    /** The volume name that the boot loader gives its drive, or the start of it. */
    static constexpr const char* bootVolumePrefix = "RPI-RP2";

    /** True when name begins with bootVolumePrefix, compared byte by byte. */
    static bool hasBootVolumePrefix (const std::string& name);

    /** Opens a plain file without following a link, without blocking and close-on-exec,
        with the given access flags (O_RDONLY, or O_WRONLY | O_CREAT); -1 for anything else (a
        link, a pipe, a device node, a directory) or when it does not open. Any volume can carry
        such names, so the check is made on the descriptor that is then used, never on the name.
    */
    static int openPlainFile (const std::string& path, int accessFlags);

    /** The content of a plain file of at most maximumSize bytes, opened without following a
        link, without blocking and close-on-exec; nothing for anything else (a link, a pipe,
        a device node, a directory, a larger file) or when it cannot be read.
    */
    static std::optional<std::string> readSmallPlainFile (const std::string& path, size_t maximumSize);

private:
    /** USB ports in their natural order ("1-2" before "1-10"), ports that cannot be told last. */
    static void sortByUsbPort (std::vector<UsbSerialPort>& ports);
};
