#!/usr/bin/python3
"""A VELMIR TW38 on a Linux computer, for running the real updater without the device.

In its normal mode the device is a USB serial port (16d0:13a1) at /dev/ttyACM0. Opening that
port, setting 1200 baud and closing it again sends it into its UF2 boot loader: the port
disappears and, after a delay, the boot drive RPI-RP2 is mounted. The boot loader takes UF2 blocks
written to any file in the drive's root; once every block of an image has arrived it flashes the
image, the drive goes away and, after another delay, the serial port comes back.

The simulator changes the real /dev, /sys and mount table, so it runs only inside the sandbox
(tools/sandbox.sh), which gives it private ones. Everything it sees is logged with timestamps to
STATE/events.jsonl; the image it flashed is kept as STATE/flashed.uf2 (the accepted blocks in block
order, byte for byte as the host sent them) and STATE/flash.bin (the flash contents).

With --picoboot its boot loader also has the vendor USB interface through which a computer erases,
writes and reads the flash (picoboot.py), reached through the USB library stand-in that the sandbox
loads in place of libusb. The flash then starts with an earlier firmware; what the computer writes
there is kept as STATE/flash.bin (from the flash's start, as far as it was ever written) whenever the
device reboots or is unplugged.

A second TW38 on the desk is a second simulator with a state directory, a USB port (--usb-port)
and a tty name (--tty) of its own.

Commands can be written, one a line, to the FIFO STATE/control: "plug [TTY]" connects the device in
its normal mode if it is absent, "unplug" takes it away, "replug PORT [TTY]" moves it, in its normal
mode, to the USB port PORT (1-6, say), "name TTY" gives its serial port that name from its next
appearance on (its return after an update), "quit" ends the simulator. A TTY named with a command is
the name of the port from then on, as a computer gives a returning device the lowest free ttyACM
number: with several devices, names move, and two of them can swap theirs (the one that takes the
other's name must wait until it is free).
"""

import argparse
import hashlib
import json
import os
import signal
import sys
import threading
import time

import boot_drive
import loop_drive
import picoboot
import uf2
import usb_serial

TICK_SECONDS = 0.02
LAST_PIECE_BLOCKS = 32 * 1024 // uf2.BLOCK_SIZE

# Where another board in its boot loader sits: beside the TW38 (1-2), the sandbox's other USB
# devices (1-1, 1-3) and a second TW38 (1-4).
OTHER_BOARD_USB_PORT = "1-5"

# How the port's events are logged when they are the boot-mode signal.
SIGNAL_EVENTS = {"touch": "baud-1200-then-closed", "touch-while-open": "baud-1200-seen-while-open"}

# INFO_UF2.TXT of another maker's UF2 boot loader: neither "Raspberry Pi" nor "RP2" in it.
DECOY_INFO = b"UF2 Bootloader v3.14.0\r\nModel: Adafruit Feather M0\r\nBoard-ID: SAMD21G18A-Feather-v0\r\n"


class DeviceSimulator:
    def __init__(self, args):
        self.args = args
        self.state_dir = args.state
        self.lock = threading.RLock()
        self.events = open(os.path.join(self.state_dir, "events.jsonl"), "a", buffering=1)
        self.port = None
        self.drive = None
        self.transfer = {}
        self.num_blocks = None
        self.timers = []
        self.running = True
        self.boots = 0
        self.slow_disk = None
        self.decoy = None
        self.other_board = None
        self.other_unmounted = None
        self.stick = None
        self.vanishing = False
        self.pulled = False
        self.logged_once = set()
        self.usb = None
        self.other_usb = None
        self.flash_memory = picoboot.Picoboot(self.usb_event, args.usb_unplugged_at_write) if args.picoboot else None

    # -------------------------------------------------------------------------------------------
    def log(self, event, **details):
        now = time.time()
        record = {"time": round(now, 4), "event": event, **details}
        with self.lock:
            self.events.write(json.dumps(record) + "\n")
        stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (now % 1 * 1000)
        extra = " ".join("%s=%s" % item for item in details.items())
        print("[%s] %s %s" % (stamp, event, extra), file=sys.stderr, flush=True)

    def log_once(self, event):
        if event not in self.logged_once:
            self.logged_once.add(event)
            self.log(event)

    def after(self, seconds, action):
        with self.lock:
            self.timers.append((time.monotonic() + seconds, action))

    def take_due_timers(self):
        """The actions whose time has come, taken off the list. One reading of the clock for both
        lists: a timer that fell due between two readings would be in neither, and its action (a
        restart, a port coming back) would never happen."""
        with self.lock:
            now = time.monotonic()
            due = [action for when, action in self.timers if when <= now]
            self.timers = [(when, action) for when, action in self.timers if when > now]
            return due

    # -------------------------------------------------------------------------------------------
    def add_port(self):
        self.port = usb_serial.SerialPort(self.args.sysfs, self.args.dev, self.args.vendor_id, self.args.product_id,
                                          self.args.serial_number or "E6614C311B%06d" % os.getpid(), terminal=not self.args.port_not_terminal,
                                          root_only=self.args.port_root_only, owner=self.args.owner,
                                          usb_port=self.args.usb_port, tty_name=self.args.tty)
        self.port.restart_on_speed = self.args.restart_at_1200
        self.port.add()
        self.log("port-added", node=self.port.node, terminal=self.port.terminal)

    def remove_port(self):
        if self.port is not None:
            self.port.remove()
            self.port = None
            self.log("port-removed")

    def mount_drive(self):
        self.boots += 1
        self.transfer, self.num_blocks = {}, None
        if self.flash_memory is not None:
            # The USB device first: its ids in sysfs are its own, and stay when its drive is ejected.
            self.flash_memory.power_on()
            self.usb = picoboot.BootLoaderUsb(self.args.sysfs, self.args.dev, usb_serial.USB_BUS, self.args.usb_port,
                                              self.flash_memory, self.log, owner=self.args.owner,
                                              root_only=self.args.usb_root_only)
            self.usb.plug_in()
        if self.args.drive_kind == "loop":
            self.drive = loop_drive.LoopDrive(self.state_dir, boot_drive.boot_loader_files(self.args.board_id),
                                              self.take_block, self.log, owner=self.args.owner,
                                              sysfs=self.args.sysfs, usb_port=self.args.usb_port,
                                              by_hand_at=self.args.drive if self.args.mounted_by_hand else None)
            self.drive.mount()
            return
        self.drive = boot_drive.BootDrive(self.args.drive, boot_drive.boot_loader_files(self.args.board_id),
                                          self.take_block, self.log,
                                          read_only=self.args.read_only, write_rate=self.args.write_rate,
                                          capacity=self.args.fill_after)
        self.drive.mount()
        self.log("drive-mounted", mount_point=self.args.drive, read_only=self.args.read_only)

    def remove_drive(self):
        """The boot loader has gone: its drive, and its USB device with it."""
        if self.drive is not None:
            self.drive.vanish()
            self.drive = None
            self.log("drive-removed")
        if self.usb is not None:
            self.usb.unplug()
            self.usb = None
            self.log("usb-unplugged")

    # -------------------------------------------------------------------------------------------
    def usb_event(self, event, **details):
        """What the boot loader's USB interface did, called on its connection's thread."""
        self.log(event, **details)
        if event == "usb-exclusive-access" and details.get("eject"):
            with self.lock:
                self.eject_drive()
        elif event == "usb-reboot":
            self.after((details.get("delay_ms") or 0) / 1000.0, self.reboot_from_usb)
        elif event == "usb-unplugged-mid-write":
            self.after(0.0, self.unplugged_mid_write)

    def eject_drive(self):
        """Exclusive access with the drive ejected: the drive goes, the USB device stays."""
        if self.drive is not None:
            self.drive.vanish()
            self.drive = None
            self.log("drive-ejected")

    def keep_flash(self):
        with open(os.path.join(self.state_dir, "flash.bin"), "wb") as out:
            out.write(self.flash_memory.dump())

    def reboot_from_usb(self):
        """The chip restarts: into the firmware when its first page holds one, else into its boot loader."""
        self.keep_flash()
        if self.flash_memory.boots():
            self.log("flashed-over-usb", **self.flash_memory.written_summary())
            self.reboot_into_firmware()
        else:
            self.log("back-in-boot-loader")
            self.remove_drive()
            self.after(0.3, self.mount_drive)

    def unplugged_mid_write(self):
        """The cable pulled during a write and plugged in again: the device starts whatever its flash
        starts, its boot loader when the first sector is erased."""
        self.keep_flash()
        self.remove_drive()
        self.remove_port()

        def plugged_in_again():
            if self.flash_memory.boots():
                self.add_port()
            else:
                self.log("back-in-boot-loader")
                self.mount_drive()

        self.after(self.args.return_delay, plugged_in_again)

    # -------------------------------------------------------------------------------------------
    def start(self):
        if self.args.slow_disk > 0:
            # Someone's USB stick with a confusingly similar name, asleep: no marker file, and a
            # first access that takes a while. The updater must pass over it.
            path = os.path.join(os.path.dirname(self.args.drive), "RPI-RP2-BACKUP")
            self.slow_disk = boot_drive.BootDrive(path, {"NOTES.TXT": b"Backup of my projects\r\n"},
                                                  lambda *_: None, self.log, wake_delay=self.args.slow_disk)
            self.slow_disk.mount()
            self.log("slow-disk-mounted", mount_point=path)
        if self.args.decoy_volume:
            # A second volume whose name begins like the boot loader's, mounted first, with an
            # INFO_UF2.TXT of another maker's board: the updater must neither pick it nor write to it.
            path = os.path.join(os.path.dirname(self.args.drive), "RPI-RP2-2")
            decoy_log = lambda event, **details: self.log("decoy-" + event, **details)
            self.decoy = boot_drive.BootDrive(path, {"INFO_UF2.TXT": DECOY_INFO},
                                              lambda *_: self.log("decoy-block-written"), decoy_log)
            self.decoy.mount()
            self.log("decoy-mounted", mount_point=path)
        if self.args.other_board:
            # Another RP2040 board on the desk, in its boot loader: the very same drive, mounted
            # before the TW38's (so the desktop named its mount point RPI-RP21). Nothing may touch it.
            path = os.path.join(os.path.dirname(self.args.drive), "RPI-RP21")
            other_log = lambda event, **details: self.log("other-" + event, **details)
            self.other_board = boot_drive.BootDrive(path, boot_drive.boot_loader_files("RPI-RP2"),
                                                    lambda *_: self.log_once("other-block-written"), other_log)
            self.other_board.mount()
            self.log("other-board-mounted", mount_point=path)
        if self.args.other_board_unmounted:
            # Another RP2040 board in its boot loader on USB port 1-5, whose drive nobody has mounted:
            # the updater must neither mount nor name it, nor write it through its USB interface.
            other_log = lambda event, **details: self.log("other-" + event, **details)
            if self.args.picoboot:
                self.other_usb = picoboot.BootLoaderUsb(self.args.sysfs, self.args.dev, usb_serial.USB_BUS,
                                                        OTHER_BOARD_USB_PORT, picoboot.Picoboot(other_log), other_log)
                self.other_usb.plug_in()
            self.other_unmounted = loop_drive.LoopDrive(self.state_dir, boot_drive.boot_loader_files("RPI-RP2"),
                                                        lambda *_: self.log_once("other-block-written"), other_log,
                                                        image_name="other-board.img", sysfs=self.args.sysfs,
                                                        usb_port=OTHER_BOARD_USB_PORT)
            self.other_unmounted.mount()
        if self.args.unmounted_stick:
            # Someone's USB stick labelled like the boot drive, plugged in and not mounted.
            stick_log = lambda event, **details: self.log("stick-" + event, **details)
            self.stick = loop_drive.LoopDrive(self.state_dir, {"NOTES.TXT": b"Backup of my projects\r\n"},
                                              lambda *_: None, stick_log, label=self.args.unmounted_stick,
                                              image_name="stick.img")
            self.stick.mount()
        start = self.args.start
        if start in ("normal", "both"):
            self.add_port()
        if start in ("bootloader", "both"):
            self.mount_drive()
        self.log("ready", start=start)

    def touched(self):
        if self.args.ignore_touch:
            self.log("touch-ignored")
            return
        self.log("touch", action="restarting into the boot loader")
        self.remove_port()
        self.after(self.args.boot_delay, self.mount_drive)

    def take_block(self, block, file_name):
        """Called by the drive for each accepted block, as the boot loader's USB handler would be."""
        with self.lock:
            if self.drive is None:
                return
            if block.num_blocks != self.num_blocks:
                if self.transfer:
                    self.log("transfer-restarted", num_blocks=block.num_blocks)
                self.transfer, self.num_blocks = {}, block.num_blocks
                self.log("transfer-started", file=file_name, num_blocks=block.num_blocks)
            if block.block_no in self.transfer or self.pulled:
                return
            if self.args.pulled_in_last_piece and block.block_no >= block.num_blocks - LAST_PIECE_BLOCKS:
                self.pull_and_plug_back_in()
                return
            self.transfer[block.block_no] = block
            if self.args.vanish_mid_copy and len(self.transfer) * 2 >= self.num_blocks:
                if not self.vanishing:
                    self.vanishing = True
                    self.log("vanishing-mid-copy", blocks=len(self.transfer), of=self.num_blocks)
                    self.after(0.0, self.vanish)
                return
            if len(self.transfer) == self.num_blocks:
                self.flash()

    def flash(self):
        blocks = [self.transfer[n] for n in range(self.num_blocks)]
        image = b"".join(b.raw for b in blocks)
        with open(os.path.join(self.state_dir, "flashed.uf2"), "wb") as out:
            out.write(image)
        base = uf2.FLASH_START
        flash = bytearray(max(b.target for b in blocks) + uf2.PAYLOAD_SIZE - base)
        for b in blocks:
            flash[b.target - base:b.target - base + uf2.PAYLOAD_SIZE] = b.payload
        with open(os.path.join(self.state_dir, "flash.bin"), "wb") as out:
            out.write(flash)
        self.log("flashed", blocks=self.num_blocks, bytes=len(image), sha256=hashlib.sha256(image).hexdigest())
        if self.args.sync_fails_once_flashed and self.drive is not None:
            self.drive.refuse_sync = True
        self.transfer, self.num_blocks = {}, None
        if self.args.stay_in_bootloader:
            self.log("staying-in-boot-loader")
            return
        self.after(self.args.reboot_delay, self.reboot_into_firmware)

    def pull_and_plug_back_in(self):
        """The cable is pulled as the image's last 32 KiB go out: what was written sits in the
        computer's cache and never reaches the device, so every sync fails; the device comes back
        in its normal mode with the firmware it had."""
        self.pulled = True
        self.log("pulled-in-last-piece", blocks=len(self.transfer), of=self.num_blocks)
        self.drive.refuse_sync = True
        self.after(0.0, self.vanish)
        self.after(self.args.return_delay, self.add_port)

    def vanish(self):
        """Unplugged halfway through the copy: the drive goes, and the device does not come back."""
        self.remove_drive()
        self.remove_port()

    def reboot_into_firmware(self):
        # A drive served here knows what the host synced before the boot loader restarts.
        report = getattr(self.drive, "sync_report", None)
        if report is not None:
            self.log("restarting", **report())
        self.remove_drive()
        self.remove_port()
        if self.args.never_return:
            self.log("not-coming-back")
            return
        self.after(self.args.return_delay, self.add_port)

    # -------------------------------------------------------------------------------------------
    def command(self, line):
        self.log("command", command=line)
        words = line.split()
        if not words:
            return
        if words[0] in ("plug", "replug", "name") and len(words) > (2 if words[0] == "replug" else 1):
            self.args.tty = words[-1]
        if words[0] == "plug" and self.port is None and self.drive is None:
            self.add_port()
        elif line == "unplug":
            self.remove_drive()
            self.remove_port()
        elif words[0] == "replug" and len(words) > 1 and self.port is not None:
            # Moved to another USB port (or the same one): it comes back at once, in its normal
            # mode, and from then on its boot drive sits on that port too.
            self.remove_port()
            self.args.usb_port = words[1]
            self.add_port()
        elif line == "quit":
            self.running = False

    def run(self):
        control_path = os.path.join(self.state_dir, "control")
        if not os.path.exists(control_path):
            os.mkfifo(control_path)
        control = os.open(control_path, os.O_RDWR | os.O_NONBLOCK)  # also a writer, so never at EOF
        pending = b""
        self.start()
        while self.running:
            time.sleep(TICK_SECONDS)
            with self.lock:
                if self.port is not None:
                    for event in self.port.watch():
                        self.log(SIGNAL_EVENTS.get(event, "port-" + event))
                        if event in SIGNAL_EVENTS:
                            self.touched()
                    self.port and self.port.drain()
                due = self.take_due_timers()
            for action in due:
                with self.lock:
                    action()
            try:
                pending += os.read(control, 4096)
            except BlockingIOError:
                pass
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                with self.lock:
                    self.command(line.decode().strip())
        self.stop()

    def stop(self):
        with self.lock:
            self.remove_drive()
            self.remove_port()
            if self.slow_disk is not None:
                self.slow_disk.vanish()
            if self.decoy is not None:
                self.decoy.vanish()
            if self.other_board is not None:
                self.other_board.vanish()
            if self.other_unmounted is not None:
                self.other_unmounted.vanish()
            if self.other_usb is not None:
                self.other_usb.unplug()
            if self.stick is not None:
                self.stick.vanish()
        self.log("stopped")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True, help="directory for events.jsonl, flashed.uf2, flash.bin, control")
    parser.add_argument("--start", choices=["normal", "bootloader", "both", "absent"], default="normal",
                        help="normal mode, already in the boot loader, both faces present, or not plugged in")
    parser.add_argument("--sysfs", default="/sys")
    parser.add_argument("--dev", default="/dev")
    parser.add_argument("--drive", default="/media/root/RPI-RP2", help="where the boot drive is mounted")
    parser.add_argument("--drive-kind", choices=["fuse", "loop"], default="fuse",
                        help="fuse: the drive is mounted by itself at --drive; loop: it appears as a loop "
                             "device (ext2) that nobody mounts, for udisks (tools/sandbox.sh --udisks)")
    parser.add_argument("--mounted-by-hand", action="store_true",
                        help="with --drive-kind loop: the drive is mounted at --drive as soon as it appears, as a person "
                             "does with mount, and that mount stays when the device restarts (its block device goes)")
    parser.add_argument("--board-id", default="RPI-RP2")
    parser.add_argument("--vendor-id", type=lambda v: int(v, 16), default=0x16D0)
    parser.add_argument("--product-id", type=lambda v: int(v, 16), default=0x13A1)
    parser.add_argument("--boot-delay", type=float, default=1.0, help="seconds from the touch to the drive")
    parser.add_argument("--reboot-delay", type=float, default=0.5, help="seconds from the last block to the restart")
    parser.add_argument("--return-delay", type=float, default=1.0, help="seconds from the restart to the serial port")
    parser.add_argument("--write-rate", type=float, default=0.0, help="bytes per second the drive takes; 0: at once")
    parser.add_argument("--ignore-touch", action="store_true", help="never enter the boot loader")
    parser.add_argument("--restart-at-1200", action="store_true",
                        help="restart the moment the port is set to 1200 baud: the port vanishes while the host "
                             "still holds it open, and its DTR requests and close fail")
    parser.add_argument("--stay-in-bootloader", action="store_true", help="flash, but never leave the boot loader")
    parser.add_argument("--never-return", action="store_true", help="leave the boot loader, but no serial port after")
    parser.add_argument("--read-only", action="store_true", help="the boot drive refuses every write")
    parser.add_argument("--port-not-terminal", action="store_true", help="/dev/ttyACM0 is not a terminal")
    parser.add_argument("--port-root-only", action="store_true",
                        help="/dev/ttyACM0 belongs to root with mode 0600, as without the updater's udev rule")
    parser.add_argument("--owner", type=int, default=None,
                        help="the desktop user's id: the serial port is theirs (mode 0600), as the updater's udev "
                             "rule makes it, and so is the loop-device drive's file system")
    parser.add_argument("--decoy-volume", action="store_true",
                        help="also mount RPI-RP2-2, a UF2 volume of another board (no valid marker text)")
    parser.add_argument("--vanish-mid-copy", action="store_true",
                        help="unplugged once half the image's blocks have arrived; never comes back")
    parser.add_argument("--fill-after", type=int, default=None,
                        help="the boot drive is full after this many bytes of a file: later writes fail (ENOSPC)")
    parser.add_argument("--sync-fails-once-flashed", action="store_true",
                        help="once the last block is in, the restarting boot loader fails every flush and sync")
    parser.add_argument("--other-board", action="store_true",
                        help="also mount RPI-RP21, the boot drive of another RP2040 board (the boot loader's own files)")
    parser.add_argument("--other-board-unmounted", action="store_true",
                        help="also plug in another RP2040 board in its boot loader on USB port %s: its RPI-RP2 "
                             "drive is a loop device that nobody mounts (for udisks)" % OTHER_BOARD_USB_PORT)
    parser.add_argument("--serial-number", default=None,
                        help="the USB serial number (by default one of its own for each simulator)")
    parser.add_argument("--usb-port", default=usb_serial.USB_PORT,
                        help="the USB port the device is plugged into, as sysfs names it (default %(default)s)")
    parser.add_argument("--tty", default=usb_serial.TTY_NAME, help="the serial port's name (default %(default)s)")
    parser.add_argument("--unmounted-stick", metavar="LABEL",
                        help="also plug in a USB stick with this label that nobody mounts (a loop device, for udisks)")
    parser.add_argument("--pulled-in-last-piece", action="store_true",
                        help="the cable is pulled as the image's last 32 KiB arrive (every sync fails from then "
                             "on), and the device is plugged in again in its normal mode after --return-delay")
    parser.add_argument("--picoboot", action="store_true",
                        help="its boot loader also has the vendor USB interface (PICOBOOT), reached through the USB "
                             "library stand-in (tools/sandbox.sh --usb-library); so has --other-board-unmounted's board")
    parser.add_argument("--usb-root-only", action="store_true",
                        help="the boot loader's USB device node is root's alone (mode 0600), as without the updater's "
                             "udev rule; by default it is --owner's, as the rule gives it to the desktop's user")
    parser.add_argument("--usb-unplugged-at-write", type=int, default=0, metavar="N",
                        help="the cable is pulled as the Nth write over USB arrives, and plugged in again after "
                             "--return-delay")
    parser.add_argument("--slow-disk", type=float, default=0.0,
                        help="also mount RPI-RP2-BACKUP, an unrelated volume whose first access takes this long")
    return parser.parse_args()


def main():
    args = parse_arguments()
    os.makedirs(args.state, exist_ok=True)
    simulator = DeviceSimulator(args)
    signal.signal(signal.SIGTERM, lambda *_: setattr(simulator, "running", False))
    signal.signal(signal.SIGINT, lambda *_: setattr(simulator, "running", False))
    try:
        simulator.run()
    except Exception:
        simulator.stop()
        raise


if __name__ == "__main__":
    main()
