"""The boot loader's vendor USB interface (PICOBOOT), as the RP2040 datasheet describes it, and the
boot loader's USB device as Linux lists it, for the updater's USB library stand-in
(tests/support/UsbLibraryStandIn.cpp), which the sandbox loads in place of libusb.

Picoboot is the interface's rules, written from the datasheet and stricter than a chip wherever
the datasheet leaves room (as the C++ tests' stand-in, tests/device/StandInBootLoader.cpp): a
command is taken only in the order of its phases (packet, data, acknowledgement); erases and
writes only once exclusive access was taken and XIP left; writes only to pages erased since they
were last written; reads only of whole pages; all of it within the flash. Anything else stalls
the endpoint with a status code, and nothing more is taken until the interface is reset.

BootLoaderUsb is the device on its USB port: its sysfs entry (/sys/bus/usb/devices/B-P, with
busnum, devnum and the binary descriptors: the drive's interface and the vendor one) and its device
node /dev/bus/usb/BBB/DDD, which here is a unix socket (SOCK_SEQPACKET) that the stand-in library
connects to, with the rights udev would give the node. Each message is one transfer:

    request  u32 kind, endpoint, requestType, request, value, index, length, timeoutMs; OUT data
    answer   i32 status (0 or a libusb error code), u32 length; IN data
"""

import hashlib
import os
import socket
import struct
import threading

FLASH_START = 0x10000000
FLASH_END = 0x11000000
PAGE = 256
SECTOR = 4096
MAGIC = 0x431FD10B
EARLIER_FIRMWARE_SIZE = 96 * 1024

OK, UNKNOWN_COMMAND, INVALID_COMMAND_LENGTH, INVALID_TRANSFER_LENGTH = 0, 1, 2, 3
INVALID_ADDRESS, BAD_ALIGNMENT, INTERLEAVED_WRITE, REBOOTING, UNKNOWN_ERROR = 4, 5, 6, 7, 8

EXCLUSIVE_ACCESS, REBOOT, FLASH_ERASE, READ, WRITE, EXIT_XIP, ENTER_CMD_XIP = 0x01, 0x02, 0x03, 0x84, 0x05, 0x06, 0x07
ARGUMENT_SIZES = {EXCLUSIVE_ACCESS: 1, REBOOT: 12, FLASH_ERASE: 8, READ: 8, WRITE: 8, EXIT_XIP: 0, ENTER_CMD_XIP: 0}
NAMES = {EXCLUSIVE_ACCESS: "exclusive-access", REBOOT: "reboot", FLASH_ERASE: "erase", READ: "read", WRITE: "write",
         EXIT_XIP: "exit-xip", ENTER_CMD_XIP: "enter-cmd-xip"}

# libusb's error codes, as the stand-in library hands them on.
SUCCESS, ERROR_IO, ERROR_NO_DEVICE, ERROR_BUSY, ERROR_TIMEOUT, ERROR_PIPE = 0, -1, -4, -6, -7, -9

REQUEST = struct.Struct("<8I")
ANSWER = struct.Struct("<iI")
CLAIM, RELEASE, CONTROL, BULK, CLEAR_HALT = 1, 2, 3, 4, 5

# The interfaces: the drive's (mass storage) first, then the vendor one, as with the drive enabled.
DRIVE_INTERFACE, VENDOR_INTERFACE = 0, 1
DRIVE_OUT, DRIVE_IN, VENDOR_OUT, VENDOR_IN = 0x02, 0x81, 0x03, 0x84
RESET_REQUEST, STATUS_REQUEST = 0x41, 0x42


def earlier_firmware():
    """What the flash holds before the update: a firmware of 96 KiB, then erased flash."""
    return bytes(((i * 7 + i // 251) & 0xFF) for i in range(EARLIER_FIRMWARE_SIZE))


def descriptors():
    """The device descriptor and its configuration, as the kernel gives them in sysfs."""
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0110, 0, 0, 0, 64, 0x2E8A, 0x0003, 0x0100, 1, 2, 3, 1)
    drive = struct.pack("<BBBBBBBBB", 9, 4, DRIVE_INTERFACE, 0, 2, 0x08, 0x06, 0x50, 0) \
        + struct.pack("<BBBBHB", 7, 5, DRIVE_OUT, 2, 64, 0) + struct.pack("<BBBBHB", 7, 5, DRIVE_IN, 2, 64, 0)
    vendor = struct.pack("<BBBBBBBBB", 9, 4, VENDOR_INTERFACE, 0, 2, 0xFF, 0, 0, 0) \
        + struct.pack("<BBBBHB", 7, 5, VENDOR_OUT, 2, 64, 0) + struct.pack("<BBBBHB", 7, 5, VENDOR_IN, 2, 64, 0)
    config = struct.pack("<BBHBBBBB", 9, 2, 9 + len(drive) + len(vendor), 2, 1, 0, 0x80, 50)
    return device + config + drive + vendor


class Picoboot:
    """The interface's rules and the flash behind them. `events` gets (name, details) for what the
    scenarios look at; `unplug_at_write` unplugs the device as that write's data arrives."""

    def __init__(self, events, unplug_at_write=0):
        self.events = events
        self.unplug_at_write = unplug_at_write
        self.flash = bytearray(b"\xff") * (FLASH_END - FLASH_START)
        self.flash[:EARLIER_FIRMWARE_SIZE] = earlier_firmware()
        self.erased = bytearray((FLASH_END - FLASH_START) // PAGE)
        self.highest = EARLIER_FIRMWARE_SIZE
        self.written_pages = set()
        self.reset_state()
        self.exclusive = 0
        self.xip_exited = False
        self.writes = 0
        self.token = self.status = self.command = 0
        self.halted = False
        self.reboot_delay_ms = None
        self.unplugged = False
        self.first_sector_written = False

    def power_on(self):
        """The boot loader starts afresh; the flash keeps what it holds."""
        self.reset_state()
        self.exclusive = 0
        self.xip_exited = False
        self.halted = False
        self.unplugged = False

    def reset_state(self):
        self.phase = "command"
        self.data = bytearray()
        self.done = 0

    def refuse(self, status):
        self.status = status
        self.halted = True
        self.reset_state()
        self.events("usb-refused", command=NAMES.get(self.command, hex(self.command)), status=status)
        return ERROR_PIPE

    # -- transfers ---------------------------------------------------------------------------------
    def bulk_out(self, data):
        if self.halted:
            return ERROR_PIPE
        if self.phase == "command":
            return self.take_command(data)
        if self.phase == "data-out":
            if not data or self.done + len(data) > len(self.data):
                return self.refuse(INVALID_TRANSFER_LENGTH)
            self.data[self.done:self.done + len(data)] = data
            self.done += len(data)
            if self.command == WRITE and self.writes == self.unplug_at_write:
                self.unplugged = True
                self.events("usb-unplugged-mid-write", write=self.writes)
                return ERROR_NO_DEVICE
            if self.done == len(self.data):
                self.carry_out()
                self.phase = "acknowledge-in"
            return SUCCESS
        if self.phase == "acknowledge-out":
            if data:
                return self.refuse(INVALID_TRANSFER_LENGTH)
            self.phase = "command"
            return SUCCESS
        return self.refuse(UNKNOWN_ERROR)     # the device waits for the computer to read

    def bulk_in(self, length):
        if self.halted:
            return ERROR_PIPE, b""
        if self.phase == "acknowledge-in":
            self.phase = "command"
            if self.command == REBOOT:
                self.events("usb-reboot", delay_ms=self.reboot_delay_ms)
            return SUCCESS, b""
        if self.phase != "data-in":
            return ERROR_TIMEOUT, b""     # nothing to send: the computer's read runs out of time
        piece = bytes(self.data[self.done:self.done + length])
        self.done += len(piece)
        if self.done == len(self.data):
            self.phase = "acknowledge-out"
        return SUCCESS, piece

    def reset(self):
        self.halted = False
        self.reset_state()

    def status_bytes(self):
        return struct.pack("<IIBB6x", self.token, self.status, self.command, 0)

    # -- commands ----------------------------------------------------------------------------------
    def take_command(self, packet):
        if len(packet) != 32:
            return self.refuse(INVALID_COMMAND_LENGTH)
        magic, self.token, self.command, arguments_size, reserved, transfer_length = struct.unpack_from("<IIBBHI", packet)
        self.address, self.size, third = struct.unpack_from("<III", packet, 16)
        self.argument = packet[16]
        self.status = OK
        if magic != MAGIC or reserved != 0:
            return self.refuse(UNKNOWN_COMMAND)
        if self.command == WRITE:
            self.writes += 1
        refusal = self.check(arguments_size, transfer_length)
        if refusal:
            return self.refuse(refusal)
        self.data = bytearray(transfer_length)
        self.done = 0
        if self.command == REBOOT:
            self.reboot_delay_ms = third
        if self.command == READ:
            start = self.address - FLASH_START
            self.data[:] = self.flash[start:start + self.size]
            self.phase = "data-in"
        elif self.command == WRITE:
            self.phase = "data-out"
        else:
            self.carry_out()
            self.phase = "acknowledge-in"
        return SUCCESS

    def check(self, arguments_size, transfer_length):
        command = self.command
        if command not in ARGUMENT_SIZES:
            return UNKNOWN_COMMAND
        if arguments_size != ARGUMENT_SIZES[command]:
            return INVALID_COMMAND_LENGTH
        has_data = command in (READ, WRITE)
        if transfer_length != (self.size if has_data else 0):
            return INVALID_TRANSFER_LENGTH
        if command != FLASH_ERASE and not has_data:
            return OK
        alignment = SECTOR if command == FLASH_ERASE else PAGE
        start, size = self.address, self.size
        if size == 0 or start < FLASH_START or start >= FLASH_END or size > FLASH_END - start:
            return INVALID_ADDRESS
        if start % alignment or size % alignment:
            return BAD_ALIGNMENT
        if command == READ:
            return OK
        if not self.exclusive or not self.xip_exited:
            return UNKNOWN_ERROR
        if command == WRITE and not all(self.erased[(page - FLASH_START) // PAGE]
                                        for page in range(start, start + size, PAGE)):
            return INTERLEAVED_WRITE
        return OK

    def carry_out(self):
        command, start, size = self.command, self.address, self.size
        if command == EXCLUSIVE_ACCESS:
            self.exclusive = self.argument
            self.events("usb-exclusive-access", eject=self.argument == 2)
        elif command == EXIT_XIP:
            self.xip_exited = True
        elif command == ENTER_CMD_XIP:
            self.xip_exited = False
        elif command == FLASH_ERASE:
            offset = start - FLASH_START
            self.flash[offset:offset + size] = b"\xff" * size
            for page in range(offset // PAGE, (offset + size) // PAGE):
                self.erased[page] = 1
            self.highest = max(self.highest, offset + size)
            if offset == 0:
                self.first_sector_written = False
                self.events("usb-first-sector-erased")
        elif command == WRITE:
            offset = start - FLASH_START
            for index, byte in enumerate(self.data):
                self.flash[offset + index] &= byte
            for page in range(offset // PAGE, (offset + size) // PAGE):
                self.erased[page] = 0
                self.written_pages.add(page)
            if offset < SECTOR and not self.first_sector_written:
                self.first_sector_written = True
                self.events("usb-first-sector-written")

    def boots(self):
        """The boot ROM starts the flash's image only when its first page is not erased (its
        second-stage boot loader's checksum cannot hold over erased flash)."""
        return any(b != 0xFF for b in self.flash[:PAGE])

    def dump(self):
        return bytes(self.flash[:self.highest])

    def written_summary(self):
        return {"pages": len(self.written_pages), "sha256": hashlib.sha256(self.dump()).hexdigest()}


class BootLoaderUsb:
    """The boot loader's USB device on its port, for as long as it is plugged in."""

    def __init__(self, sysfs, dev, usb_bus, usb_port, picoboot, log, owner=None, root_only=False):
        self.picoboot = picoboot
        self.log = log
        self.usb_port = usb_port
        self.device_dir = os.path.join(sysfs, usb_bus, usb_port)
        self.link = os.path.join(sysfs, "bus/usb/devices", usb_port)
        self.address = 10 + int("".join(c for c in usb_port.split("-", 1)[1] if c.isdigit()) or "0") % 117
        self.node = os.path.join(dev, "bus/usb/001/%03d" % self.address)
        self.owner = None if root_only else owner
        self.entries = []
        self.server = None
        self.connections = []
        self.claimed_by = None
        self.lock = threading.Lock()

    def plug_in(self):
        os.makedirs(self.device_dir, exist_ok=True)
        for name, value in (("idVendor", "2e8a\n"), ("idProduct", "0003\n"), ("busnum", "1\n"),
                            ("devnum", "%d\n" % self.address)):
            path = os.path.join(self.device_dir, name)
            if not os.path.exists(path):
                with open(path, "w") as out:
                    out.write(value)
                self.entries.append(path)
        path = os.path.join(self.device_dir, "descriptors")
        with open(path, "wb") as out:
            out.write(descriptors())
        self.entries.append(path)
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        os.symlink(os.path.relpath(self.device_dir, os.path.dirname(self.link)), self.link)
        self.entries.append(self.link)
        os.makedirs(os.path.dirname(self.node), exist_ok=True)
        if os.path.exists(self.node):
            os.unlink(self.node)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.server.bind(self.node)
        os.chmod(self.node, 0o600)
        if self.owner is not None:
            os.chown(self.node, self.owner, self.owner)
        self.server.listen(4)
        threading.Thread(target=self.accept, name="boot loader usb", daemon=True).start()
        self.log("usb-plugged-in", usb_port=self.usb_port, node=self.node)

    def unplug(self):
        """Gone from the bus: every connection breaks, the node and the sysfs entry go."""
        with self.lock:
            server, self.server = self.server, None
            connections, self.connections = self.connections, []
        if server is not None:
            server.close()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for entry in [self.node] + list(reversed(self.entries)):
            try:
                os.unlink(entry)
            except OSError:
                pass
        self.entries = []
        for directory in (self.device_dir,):
            try:
                os.rmdir(directory)    # only when nothing else (the drive, the serial port) is there
            except OSError:
                pass

    def accept(self):
        while True:
            server = self.server
            if server is None:
                return
            try:
                connection, _ = server.accept()
            except OSError:
                return
            with self.lock:
                if self.server is None:
                    connection.close()
                    return
                self.connections.append(connection)
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        try:
            while True:
                message = connection.recv(1 << 20)
                if len(message) < REQUEST.size:
                    break
                status, data = self.transfer(connection, REQUEST.unpack_from(message), message[REQUEST.size:])
                if self.picoboot.unplugged:
                    break
                connection.send(ANSWER.pack(status, len(data)) + data)
        except OSError:
            pass
        finally:
            with self.lock:
                if self.claimed_by is connection:
                    self.claimed_by = None
                if connection in self.connections:
                    self.connections.remove(connection)
            connection.close()

    def transfer(self, connection, request, data):
        """One transfer; only one connection at a time has the interface claimed, so the rules are
        never entered twice at once. Nothing is logged under the lock: the log takes the simulator's."""
        kind, endpoint, request_type, request_code, value, index, length, _ = request
        if kind in (CLAIM, RELEASE):
            with self.lock:
                if kind == RELEASE:
                    if self.claimed_by is connection:
                        self.claimed_by = None
                    return SUCCESS, b""
                # The drive's interface belongs to the kernel's driver; the vendor one to one program.
                taken = index == VENDOR_INTERFACE and self.claimed_by in (None, connection)
                if taken:
                    self.claimed_by = connection
            if not taken:
                return ERROR_BUSY, b""
            self.log("usb-claimed", interface=index)
            return SUCCESS, b""
        if kind == CLEAR_HALT:
            return SUCCESS, b""
        if self.claimed_by is not connection:
            return ERROR_IO, b""
        if kind == CONTROL:
            if request_type == 0x41 and request_code == RESET_REQUEST and index == VENDOR_INTERFACE:
                self.picoboot.reset()
                return SUCCESS, b""
            if request_type == 0xC1 and request_code == STATUS_REQUEST and index == VENDOR_INTERFACE and length == 16:
                return SUCCESS, self.picoboot.status_bytes()
            return ERROR_PIPE, b""
        if kind == BULK and endpoint == VENDOR_OUT:
            return self.picoboot.bulk_out(bytes(data)), b""
        if kind == BULK and endpoint == VENDOR_IN:
            return self.picoboot.bulk_in(length)
        return ERROR_PIPE, b""
