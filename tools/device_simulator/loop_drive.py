"""The boot loader's drive as a real block device that nobody mounts: a loop device over a small
ext2 image labelled RPI-RP2 holding the boot loader's files.

This is the drive as a desktop without an automounter sees it: the kernel announces a new block
device, udev probes it, udisks lists it, and it stays unmounted until someone asks udisks to mount
it. (This machine's kernel has no vfat; the updater does not care which file system it is.) The
device watches its mount, wherever it appears, and takes the UF2 blocks written into any file,
reading them where the device would: in the loop device's backing image, at the blocks that the
file system gave the file. What the updater wrote but has not synced is still in the computer's
page cache, and the device does not see it (the kernel writes it back on its own only after
30 s, as with a real USB drive).

The loop device is set up with autoclear and held open by this process alone: when the drive is
taken away, or this process ends however it ends, the kernel detaches it as soon as no mount uses it.

Given a (private) sysfs tree and a USB port, the drive is also entered there as the kernel lists a
USB drive's block device, below the USB device of the boot loader on that port (ids 2e8a:0003):

    /sys/class/block/loop5 -> ../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host5/.../block/loop5
    /sys/dev/block/7:5 -> (the same)

so that the USB port of the drive can be told, as on a computer the drive's own port can. udisks,
outside that tree, still sees the loop device itself.

Mounted by hand (`by_hand_at`), the drive is mounted as soon as it appears, as a person does with
`mount` (or fstab does), and that mount stays when the device goes: only the mounts that udisks made
are cleaned up after their device has gone. Its directory stays, and its block device leaves sysfs.
"""

import ctypes
import fcntl
import os
import shutil
import struct
import subprocess
import threading
import time

import uf2
import usb_serial

LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LOOP_CLR_FD = 0x4C01
LO_FLAGS_AUTOCLEAR = 4
LOOP_MAJOR = 7
FS_IOC_FIEMAP = 0xC020660B
FIEMAP_HEADER = struct.Struct("<QQIIII")
FIEMAP_EXTENT = struct.Struct("<QQQ16xI12x")
FIEMAP_EXTENT_LAST = 1
MNT_DETACH = 2
IMAGE_BYTES = 8 * 1024 * 1024
BOOT_LOADER_FILES = {"INFO_UF2.TXT", "INDEX.HTM", "lost+found"}
BOOT_LOADER_IDS = {"idVendor": "2e8a\n", "idProduct": "0003\n"}

libc = ctypes.CDLL(None, use_errno=True)


def loop_config(backing_fd, file_name):
    """struct loop_config: the backing file, a block size of 0 (the default) and a loop_info64."""
    info = struct.pack("<QQQQQIIII64s64s32s2Q", 0, 0, 0, 0, 0, 0, 0, 0, LO_FLAGS_AUTOCLEAR,
                       file_name.encode()[:63], b"", b"", 0, 0)
    return struct.pack("<II", backing_fd, 0) + info + bytes(64)


def extents(descriptor, size, batch=64):
    """[(offset in the file, offset on the device, length)] of the file's allocated extents."""
    found, start = [], 0
    while start < size:
        request = bytearray(FIEMAP_HEADER.pack(start, size - start, 0, 0, batch, 0) + bytes(FIEMAP_EXTENT.size * batch))
        fcntl.ioctl(descriptor, FS_IOC_FIEMAP, request)
        mapped = FIEMAP_HEADER.unpack_from(request)[3]
        if mapped == 0:
            break
        for index in range(mapped):
            logical, physical, length, flags = FIEMAP_EXTENT.unpack_from(request, FIEMAP_HEADER.size + index * FIEMAP_EXTENT.size)
            found.append((logical, physical, length))
            start = logical + length
            if flags & FIEMAP_EXTENT_LAST:
                return found
    return found


class LoopDrive:
    """Same interface as boot_drive.BootDrive: mount() makes the drive appear, vanish() takes it away."""

    def __init__(self, work_dir, files, on_block, log, label="RPI-RP2", image_name="boot-drive.img", owner=None,
                 sysfs=None, usb_port=None, by_hand_at=None):
        self.work_dir = work_dir
        self.by_hand_at = by_hand_at
        self.sysfs = sysfs
        self.usb_port = usb_port
        self.sysfs_entries = []
        self.owner = owner      # the user whose file system it is (its root directory); None: root
        self.files = files
        self.on_block = on_block
        self.log = log
        self.label = label
        self.image = os.path.join(work_dir, image_name)
        self.node = None
        self.holder = -1
        self.gone = threading.Event()
        self.seen = {}

    def mount(self):
        """Appears as a block device; the mount is left to whoever mounts drives on this computer."""
        contents = self.image + "-files"
        shutil.rmtree(contents, ignore_errors=True)
        os.makedirs(contents)
        for name, content in self.files.items():
            with open(os.path.join(contents, name), "wb") as out:
                out.write(content)
        owner = [] if self.owner is None else ["-E", "root_owner=%d:%d" % (self.owner, self.owner)]
        subprocess.run(["mkfs.ext2", "-q", "-F", "-L", self.label] + owner + ["-d", contents, self.image,
                                                                             str(IMAGE_BYTES // 1024)],
                       check=True, stdout=subprocess.DEVNULL)
        self.attach()
        self.add_to_sysfs()
        self.log("drive-appeared", node=self.node, mounted=False, usb_port=self.usb_port)
        if self.by_hand_at is not None:
            os.makedirs(self.by_hand_at, exist_ok=True)
            if libc.mount(self.node.encode(), self.by_hand_at.encode(), b"ext2", 0, None) != 0:
                raise OSError(ctypes.get_errno(), "mounting %s on %s by hand" % (self.node, self.by_hand_at))
            self.log("drive-mounted-by-hand", mount_point=self.by_hand_at)
        threading.Thread(target=self.watch, name="loop drive", daemon=True).start()

    def attach(self):
        control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
        backing = os.open(self.image, os.O_RDWR | os.O_CLOEXEC)
        try:
            for _ in range(20):
                number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
                self.node = "/dev/loop%d" % number
                if not os.path.exists(self.node):
                    os.mknod(self.node, 0o660 | 0o060000, os.makedev(LOOP_MAJOR, number))
                holder = os.open(self.node, os.O_RDWR | os.O_CLOEXEC)
                try:
                    fcntl.ioctl(holder, LOOP_CONFIGURE, loop_config(backing, self.image))
                    self.holder = holder
                    self.minor = number
                    return
                except OSError:
                    os.close(holder)     # taken by someone else in the meantime: the next free one
                    time.sleep(0.05)
            raise OSError("no free loop device")
        finally:
            os.close(backing)
            os.close(control)

    def add_to_sysfs(self):
        """The block device below the boot loader's USB device on its port; the ids are written only
        where the port holds no device yet."""
        if self.sysfs is None or self.usb_port is None:
            return
        usb_device = os.path.join(self.sysfs, usb_serial.USB_BUS, self.usb_port)
        host = os.path.join(usb_device, self.usb_port + ":1.0", "host%d" % self.minor)
        block = os.path.join(host, "target%d:0:0" % self.minor, "%d:0:0:0" % self.minor, "block", "loop%d" % self.minor)
        os.makedirs(block, exist_ok=True)
        self.sysfs_entries.append(host)
        with open(os.path.join(block, "dev"), "w") as out:
            out.write("%d:%d\n" % (LOOP_MAJOR, self.minor))
        for name, value in BOOT_LOADER_IDS.items():
            path = os.path.join(usb_device, name)
            if not os.path.exists(path):
                with open(path, "w") as out:
                    out.write(value)
                self.sysfs_entries.append(path)
        for link in (os.path.join(self.sysfs, "class/block", "loop%d" % self.minor),
                     os.path.join(self.sysfs, "dev/block", "%d:%d" % (LOOP_MAJOR, self.minor))):
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(os.path.relpath(block, os.path.dirname(link)), link)
            self.sysfs_entries.append(link)

    def remove_from_sysfs(self):
        for entry in reversed(self.sysfs_entries):
            if os.path.isdir(entry) and not os.path.islink(entry):
                shutil.rmtree(entry, ignore_errors=True)
            else:
                try:
                    os.unlink(entry)
                except FileNotFoundError:
                    pass
        if self.sysfs_entries:
            usb_device = os.path.join(self.sysfs, usb_serial.USB_BUS, self.usb_port)
            for directory in (os.path.join(usb_device, self.usb_port + ":1.0"), usb_device):
                try:
                    os.rmdir(directory)      # only when nothing else (the serial port) is there
                except OSError:
                    pass
        self.sysfs_entries = []

    def mount_point(self):
        """Where the drive is mounted in this mount namespace, or None."""
        wanted = "%d:%d" % (LOOP_MAJOR, self.minor)
        with open("/proc/self/mountinfo") as table:
            for line in table:
                fields = line.split(" ")
                if len(fields) > 4 and fields[2] == wanted:
                    return fields[4].encode().decode("unicode_escape")
        return None

    def watch(self):
        """Reads every file the host writes, sector by sector, as the boot loader sees its writes."""
        announced = False
        while not self.gone.wait(0.05):
            where = self.mount_point()
            if where is None:
                continue
            if not announced:
                announced = True
                self.log("drive-mounted-by-host", mount_point=where)
            try:
                names = [n for n in os.listdir(where) if n not in BOOT_LOADER_FILES]
                for name in names:
                    content = self.on_the_device(os.path.join(where, name))
                    for offset in range(0, len(content) - uf2.BLOCK_SIZE + 1, uf2.BLOCK_SIZE):
                        block = uf2.Block(content[offset:offset + uf2.BLOCK_SIZE])
                        if block.accepted and self.seen.get((name, offset)) != block.raw:
                            self.seen[(name, offset)] = block.raw
                            self.on_block(block, name)
            except OSError:
                pass

    def on_the_device(self, path):
        """The file's content as the drive holds it: its extents, as the file system has placed
        them, read from the backing image, where only what the computer has written back arrives.
        (FIEMAP without its sync flag; FIBMAP would write the file back first.)"""
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            size = os.fstat(descriptor).st_size
            content = bytearray(size)
            with open(self.image, "rb") as device:
                for logical, physical, length in extents(descriptor, size):
                    device.seek(physical)
                    piece = device.read(min(length, size - logical))
                    content[logical:logical + len(piece)] = piece
            return bytes(content)
        finally:
            os.close(descriptor)

    def vanish(self):
        """The device left its boot loader: its mount goes and the block device is detached."""
        self.gone.set()
        self.remove_from_sysfs()
        where = self.mount_point()
        if where is not None and self.by_hand_at is not None:
            self.log("drive-mount-lingers", mount_point=where)
        elif where is not None and libc.umount2(where.encode(), MNT_DETACH) != 0:
            self.log("drive-unmount-failed", error=os.strerror(ctypes.get_errno()))
        if self.holder >= 0:
            try:
                fcntl.ioctl(self.holder, LOOP_CLR_FD)
            except OSError:
                pass     # still busy: autoclear detaches it when the last user lets go
            os.close(self.holder)
            self.holder = -1
        try:
            os.unlink(self.image)
        except OSError:
            pass
