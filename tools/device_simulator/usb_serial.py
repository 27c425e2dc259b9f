"""The device's normal-mode face as Linux shows it: a CDC-ACM serial port.

The port is a pseudo-terminal whose slave is bind-mounted onto /dev/ttyACM0 (so that the node
opens as a terminal and has the name that the kernel would give it), and the USB device that owns
it is entered into sysfs with its ids, the way the kernel lists a real one:

    /sys/class/tty/ttyACM0 -> ../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0
    /sys/devices/.../usb1/1-2/idVendor, idProduct, ...
    /sys/devices/.../usb1/1-2/1-2:1.0/tty/ttyACM0/device -> ../../../1-2:1.0

The USB port ("1-2") and the tty's name ("ttyACM0") may be chosen, so that a second device can sit
on another port beside the first.

The boot-mode signal is read from the master side: tcgetattr on the master returns the slave's
settings, and POLLHUP on the master says that nobody holds the slave open. The signal is "1200
baud set while open, then closed"; the DTR pulse that comes with it cannot be seen on a pty.
"""

import ctypes
import os
import select
import shutil
import termios

USB_BUS = "devices/pci0000:00/0000:00:14.0/usb1"
USB_PORT = "1-2"
TTY_NAME = "ttyACM0"
ACM_MAJOR = 166

libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096
MNT_DETACH = 2


def write_file(path, text):
    with open(path, "w") as out:
        out.write(text)


class SerialPort:
    """One appearance of the port; `remove()` makes it disappear as an unplugged device does."""

    def __init__(self, sysfs, dev, vendor_id, product_id, serial_number, terminal=True, root_only=False, owner=None,
                 usb_port=USB_PORT, tty_name=TTY_NAME):
        self.sysfs = sysfs
        self.usb_device = USB_BUS + "/" + usb_port
        self.interface = usb_port + ":1.0"
        self.tty_name = tty_name
        self.root_only = root_only    # root's alone, mode 0600: a computer without the updater's udev rule
        self.owner = owner            # this user's, as the udev rule gives it to the desktop's user
        self.restart_on_speed = False # firmware that restarts the moment it sees 1200 baud, port still open
        self.node = os.path.join(dev, tty_name)
        self.vendor_id, self.product_id = vendor_id, product_id
        self.serial_number = serial_number
        self.terminal = terminal
        self.master = -1
        self.slave_open = False
        self.saw_1200 = False
        self.last_speed = None

    # -------------------------------------------------------------------------------------------
    def add(self):
        if self.terminal:
            self.master, slave = os.openpty()
            slave_path = os.ttyname(slave)
            if self.root_only or self.owner is not None:
                os.chown(slave_path, self.owner or 0, self.owner or 0)
                os.chmod(slave_path, 0o600)
            write_file(self.node, "")
            if libc.mount(slave_path.encode(), self.node.encode(), None, MS_BIND, None) != 0:
                error = ctypes.get_errno()
                raise OSError(error, "binding %s onto %s" % (slave_path, self.node))
            os.close(slave)  # from now on, POLLHUP on the master means "nobody has the port open"
        else:
            write_file(self.node, "")  # something that opens but is not a terminal
        self.add_to_sysfs()

    def remove(self):
        shutil.rmtree(os.path.join(self.sysfs, self.usb_device), ignore_errors=True)
        try:
            os.unlink(os.path.join(self.sysfs, "class/tty", self.tty_name))
        except FileNotFoundError:
            pass
        if self.terminal:
            libc.umount2(self.node.encode(), MNT_DETACH)
        try:
            os.unlink(self.node)
        except FileNotFoundError:
            pass
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def add_to_sysfs(self):
        device = os.path.join(self.sysfs, self.usb_device)
        interface = os.path.join(device, self.interface)
        tty = os.path.join(interface, "tty", self.tty_name)
        os.makedirs(tty, exist_ok=True)
        attributes = {
            "idVendor": "%04x" % self.vendor_id, "idProduct": "%04x" % self.product_id,
            "manufacturer": "VELMIR", "product": "TW38", "serial": self.serial_number,
            "bDeviceClass": "ef", "busnum": "1", "devnum": "7", "speed": "12",
            "uevent": "MAJOR=189\nMINOR=6\nDEVNAME=bus/usb/001/007\nDEVTYPE=usb_device\n"
                      "PRODUCT=%x/%x/100\nTYPE=239/2/1\nBUSNUM=001\nDEVNUM=007\n" % (self.vendor_id, self.product_id),
        }
        for name, value in attributes.items():
            write_file(os.path.join(device, name), value + ("" if value.endswith("\n") else "\n"))
        write_file(os.path.join(interface, "bInterfaceClass"), "02\n")
        write_file(os.path.join(interface, "bInterfaceNumber"), "00\n")
        write_file(os.path.join(interface, "uevent"), "DEVTYPE=usb_interface\nDRIVER=cdc_acm\n"
                   "PRODUCT=%x/%x/100\nINTERFACE=2/2/1\n" % (self.vendor_id, self.product_id))
        minor = int("".join(c for c in self.tty_name if c.isdigit()) or "0")
        write_file(os.path.join(tty, "dev"), "%d:%d\n" % (ACM_MAJOR, minor))
        write_file(os.path.join(tty, "uevent"), "MAJOR=%d\nMINOR=%d\nDEVNAME=%s\n" % (ACM_MAJOR, minor, self.tty_name))
        os.symlink("../../../" + self.interface, os.path.join(tty, "device"))
        os.symlink("../../class/tty", os.path.join(tty, "subsystem"))
        class_entry = os.path.join(self.sysfs, "class/tty", self.tty_name)
        os.symlink(os.path.relpath(tty, os.path.dirname(class_entry)), class_entry)

    # -------------------------------------------------------------------------------------------
    def watch(self):
        """Looks at the port once and returns what happened since the last look: a list of events
        among "opened", "closed" and "touch" (closed after 1200 baud had been set while open), or
        with restart_on_speed "touch-while-open" as soon as 1200 baud is set.
        """
        if self.master < 0:
            return []
        poller = select.poll()
        poller.register(self.master, select.POLLHUP)
        nobody_holds_it = any(flags & select.POLLHUP for _, flags in poller.poll(0))
        speed = termios.tcgetattr(self.master)[5]
        events = []
        if not nobody_holds_it and not self.slave_open:
            self.slave_open = True
            self.saw_1200 = False
            events.append("opened")
        if self.slave_open and speed == termios.B1200:
            self.saw_1200 = True
            if self.restart_on_speed:
                return events + ["touch-while-open"]
        if nobody_holds_it and self.slave_open:
            self.slave_open = False
            events.append("closed")
            if self.saw_1200:
                events.append("touch")
        elif nobody_holds_it and speed == termios.B1200 and self.last_speed != termios.B1200:
            events += ["opened", "closed", "touch"]  # the whole exchange fell between two looks
        self.last_speed = speed
        return events

    def drain(self):
        """Reads and drops whatever the host wrote, so that a writer never blocks."""
        if self.master < 0 or not self.slave_open:
            return 0
        total = 0
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            total += len(chunk)
        return total
