"""The boot loader's drive as a real block device that nobody mounts: a loop device over a small
ext2 image labelled RPI-RP2 holding the boot loader's files.

This is the drive as a desktop without an automounter sees it: the kernel announces a new block
device, udev probes it, udisks lists it, and it stays unmounted until someone asks udisks to mount
it. (This machine's kernel has no vfat; the updater does not care which file system it is.) The
device watches its mount, wherever it appears, and takes the UF2 blocks written into any file.

The loop device is set up with autoclear and held open by this process alone: when the drive is
taken away, or this process ends however it ends, the kernel detaches it as soon as no mount uses it.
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

LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LOOP_CLR_FD = 0x4C01
LO_FLAGS_AUTOCLEAR = 4
LOOP_MAJOR = 7
MNT_DETACH = 2
IMAGE_BYTES = 8 * 1024 * 1024
BOOT_LOADER_FILES = {"INFO_UF2.TXT", "INDEX.HTM", "lost+found"}

libc = ctypes.CDLL(None, use_errno=True)


def loop_config(backing_fd, file_name):
    """struct loop_config: the backing file, a block size of 0 (the default) and a loop_info64."""
    info = struct.pack("<QQQQQIIII64s64s32s2Q", 0, 0, 0, 0, 0, 0, 0, 0, LO_FLAGS_AUTOCLEAR,
                       file_name.encode()[:63], b"", b"", 0, 0)
    return struct.pack("<II", backing_fd, 0) + info + bytes(64)


class LoopDrive:
    """Same interface as boot_drive.BootDrive: mount() makes the drive appear, vanish() takes it away."""

    def __init__(self, work_dir, files, on_block, log, label="RPI-RP2", image_name="boot-drive.img"):
        self.work_dir = work_dir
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
        subprocess.run(["mkfs.ext2", "-q", "-F", "-L", self.label, "-d", contents, self.image, str(IMAGE_BYTES // 1024)],
                       check=True, stdout=subprocess.DEVNULL)
        self.attach()
        self.log("drive-appeared", node=self.node, mounted=False)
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
                    with open(os.path.join(where, name), "rb") as written:
                        content = written.read()
                    for offset in range(0, len(content) - uf2.BLOCK_SIZE + 1, uf2.BLOCK_SIZE):
                        block = uf2.Block(content[offset:offset + uf2.BLOCK_SIZE])
                        if block.accepted and self.seen.get((name, offset)) != block.raw:
                            self.seen[(name, offset)] = block.raw
                            self.on_block(block, name)
            except OSError:
                pass

    def vanish(self):
        """The device left its boot loader: its mount goes and the block device is detached."""
        self.gone.set()
        where = self.mount_point()
        if where is not None and libc.umount2(where.encode(), MNT_DETACH) != 0:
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
