"""The boot loader's drive, served to the kernel over FUSE.

A real RP2040 boot loader is a USB mass-storage device: it sees the host's writes sector by
sector, keeps none of the file data, and acts on every 512-byte sector that holds a UF2 block it
accepts. Serving the drive from this process gives the same view: every write that reaches the
drive arrives here, in order, can be slowed down to a USB-like rate, and can be refused.

As with a block device, the kernel's page cache stands between the updater and the drive (the
write-back cache is on): a write reaches the drive when the updater syncs, closes the file, or
the kernel writes it back on its own. Each FSYNC is logged with what it covered, so that a copy
that leaves part of the image in the cache when the boot loader restarts is seen.

Only what a FAT volume offers to a copy is implemented: a flat root directory with INFO_UF2.TXT,
INDEX.HTM and any files that the host creates, read, write, truncate, fsync and unlink.
"""

import ctypes
import errno
import os
import stat
import struct
import threading
import time

import uf2

# Opcodes of the kernel's FUSE protocol (linux/fuse.h).
LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
MKNOD, MKDIR, UNLINK, RMDIR, RENAME = 8, 9, 10, 11, 12
OPEN, READ, WRITE, STATFS, RELEASE, FSYNC = 14, 15, 16, 17, 18, 20
GETXATTR, LISTXATTR, FLUSH, INIT = 22, 23, 25, 26
OPENDIR, READDIR, RELEASEDIR, FSYNCDIR = 27, 28, 29, 30
ACCESS, CREATE, INTERRUPT, DESTROY = 34, 35, 36, 38
BATCH_FORGET, RENAME2 = 42, 45

NO_REPLY = {FORGET, BATCH_FORGET, INTERRUPT}

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
INIT_OUT = struct.Struct("<IIIIHHIIHHII24x")
WRITE_IN = struct.Struct("<QQIIQII")
READ_IN = WRITE_IN
SETATTR_IN = struct.Struct("<IIQQQQQQIIIIIIII")
CREATE_IN = struct.Struct("<IIII")

FATTR_MODE, FATTR_SIZE = 1 << 0, 1 << 3
FUSE_BIG_WRITES, FUSE_WRITEBACK_CACHE, FUSE_MAX_PAGES = 1 << 5, 1 << 16, 1 << 22
MAX_WRITE = 128 * 1024

MS_RDONLY, MS_NOSUID, MS_NODEV = 1, 2, 4
MNT_DETACH = 2

ROOT = 1
libc = ctypes.CDLL(None, use_errno=True)


def info_text(board_id):
    return ("UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: %s\r\n" % board_id).encode()


INDEX_HTM = (b"<html><head><meta http-equiv=\"refresh\" content=\"0;URL='https://www.velmir.com/'\"/>"
             b"</head><body>Redirecting to the maker's web site</body></html>")


class Node:
    def __init__(self, ino, name, mode, content=b""):
        self.ino, self.name, self.mode = ino, name, mode
        self.content = bytearray(content)
        self.mtime = time.time()


def boot_loader_files(board_id):
    return {"INDEX.HTM": INDEX_HTM, "INFO_UF2.TXT": info_text(board_id)}


class BootDrive:
    """A mounted volume. `on_block(block, file_name)` is called for every accepted UF2 block.

    With `wake_delay`, the first request waits that long, as a disk that spins up does.
    """

    def __init__(self, mount_point, files, on_block, log, read_only=False, write_rate=0.0, wake_delay=0.0,
                 capacity=None):
        self.mount_point = mount_point
        self.on_block = on_block
        self.log = log
        self.read_only = read_only
        self.write_rate = write_rate
        self.wake_delay = wake_delay
        self.capacity = capacity    # bytes of file data the drive takes before it is full; None: no limit
        self.full = False
        self.refuse_sync = False    # set once the boot loader restarts: a sync can no longer complete
        self.unsynced = set()       # (inode, sector) written since that file's last FSYNC
        self.synced_pieces = 0      # FSYNCs that covered written sectors
        self.nodes = {ROOT: Node(ROOT, "", stat.S_IFDIR | 0o755)}
        self.next_ino = 2
        self.gone = False
        self.fd = -1
        for name, content in files.items():
            self.add_file(name, content)

    # -------------------------------------------------------------------------------------------
    def mount(self):
        os.makedirs(self.mount_point, exist_ok=True)
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % self.fd
        flags = MS_NOSUID | MS_NODEV | (MS_RDONLY if self.read_only else 0)
        if libc.mount(b"RPI-RP2", self.mount_point.encode(), b"fuse.velmir-boot-drive", flags, options.encode()) != 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "mounting the boot drive on %s: %s" % (self.mount_point, os.strerror(error)))
        threading.Thread(target=self.serve, name="boot drive", daemon=True).start()

    def vanish(self):
        """The device left its boot loader: the volume goes, and whatever is still open fails."""
        self.gone = True
        if libc.umount2(self.mount_point.encode(), MNT_DETACH) != 0:
            self.log("drive-unmount-failed", error=os.strerror(ctypes.get_errno()))
        try:
            os.rmdir(self.mount_point)
        except OSError:
            pass

    # -------------------------------------------------------------------------------------------
    def add_file(self, name, content=b""):
        node = Node(self.next_ino, name, stat.S_IFREG | 0o644, content)
        self.nodes[node.ino] = node
        self.next_ino += 1
        return node

    def child(self, name):
        return next((n for n in self.nodes.values() if n.ino != ROOT and n.name == name), None)

    def attr(self, node):
        size = len(node.content)
        nlink = 2 if stat.S_ISDIR(node.mode) else 1
        seconds = int(node.mtime)
        return ATTR.pack(node.ino, size, (size + 511) // 512, seconds, seconds, seconds, 0, 0, 0,
                         node.mode, nlink, 0, 0, 0, 512, 0)

    def entry(self, node):
        return struct.pack("<QQQQII", node.ino, 0, 0, 0, 0, 0) + self.attr(node)

    def attr_out(self, node):
        return struct.pack("<QII", 0, 0, 0) + self.attr(node)

    # -------------------------------------------------------------------------------------------
    def serve(self):
        while True:
            try:
                request = os.read(self.fd, MAX_WRITE + 4096)
            except OSError as error:
                if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                break  # ENODEV: the volume is gone and nobody holds it any more
            length, opcode, unique, nodeid, _, _, _, _, _ = IN_HEADER.unpack_from(request)
            body = memoryview(request)[IN_HEADER.size:length]
            try:
                result = self.handle(opcode, nodeid, body)
            except OSError as error:
                result = -error.errno
            except Exception as error:  # a bug here must not hang the host's copy
                self.log("drive-internal-error", opcode=opcode, error=repr(error))
                result = -errno.EIO
            if opcode in NO_REPLY:
                continue
            if isinstance(result, int):
                reply = OUT_HEADER.pack(OUT_HEADER.size, result, unique)
            else:
                reply = OUT_HEADER.pack(OUT_HEADER.size + len(result), 0, unique) + result
            try:
                os.write(self.fd, reply)
            except OSError:
                pass  # the request was interrupted, or the connection has gone
        os.close(self.fd)

    def handle(self, opcode, nodeid, body):
        if opcode == INIT:
            major, minor = struct.unpack_from("<II", body)
            flags = FUSE_BIG_WRITES | FUSE_MAX_PAGES | FUSE_WRITEBACK_CACHE
            return INIT_OUT.pack(7, min(minor, 31), 0, flags, 16, 12, MAX_WRITE, 1, MAX_WRITE // 4096, 0, 0, 0)
        if opcode in NO_REPLY or opcode == DESTROY:
            return 0
        if self.wake_delay > 0:
            self.log("volume-waking-up", mount_point=self.mount_point, seconds=self.wake_delay)
            time.sleep(self.wake_delay)
            self.wake_delay = 0
        if self.gone:
            return -errno.EIO
        node = self.nodes.get(nodeid)
        if node is None:
            return -errno.ENOENT
        if opcode == LOOKUP:
            found = self.child(bytes(body).split(b"\0")[0].decode(errors="replace"))
            return self.entry(found) if found else -errno.ENOENT
        if opcode == GETATTR:
            return self.attr_out(node)
        if opcode == SETATTR:
            return self.set_attr(node, body)
        if opcode in (OPEN, OPENDIR):
            return struct.pack("<QII", 0, 0, 0)
        if opcode == CREATE:
            return self.create(body)
        if opcode == MKNOD:
            return self.create(body, with_open=False)
        if opcode == READ:
            _, offset, size, _, _, _, _ = READ_IN.unpack_from(body)
            return bytes(node.content[offset:offset + size])
        if opcode == WRITE:
            return self.write(node, body)
        if opcode == READDIR:
            return self.read_dir(body)
        if opcode == UNLINK:
            found = self.child(bytes(body).split(b"\0")[0].decode(errors="replace"))
            if not found:
                return -errno.ENOENT
            del self.nodes[found.ino]
            return 0
        if opcode == STATFS:
            blocks = 128 * 1024 * 1024 // 512
            return struct.pack("<QQQQQIIII24x", blocks, blocks - 8, blocks - 8, 512, 500, 512, 255, 512, 0)
        if opcode == FSYNC:
            self.note_sync(node)
        if opcode in (FLUSH, FSYNC) and self.refuse_sync:
            self.log("sync-refused", opcode="flush" if opcode == FLUSH else "fsync")
            return -errno.EIO
        if opcode in (FLUSH, RELEASE, RELEASEDIR, FSYNC, FSYNCDIR, ACCESS):
            return 0
        if opcode in (MKDIR, RMDIR, RENAME, RENAME2):
            return -errno.EPERM
        return -errno.ENOSYS

    def note_sync(self, node):
        """The host asks that what it wrote to this file be on the drive: it is, as it came."""
        covered = {entry for entry in self.unsynced if entry[0] == node.ino}
        if covered:
            self.synced_pieces += 1
            self.unsynced -= covered
        self.log("drive-fsync", file=node.name, sectors=len(covered))

    def sync_report(self):
        """What of the files' data the host had synced so far."""
        return {"unsynced_bytes": len(self.unsynced) * uf2.BLOCK_SIZE, "synced_pieces": self.synced_pieces}

    def create(self, body, with_open=True):
        _, mode, _, _ = CREATE_IN.unpack_from(body)
        name = bytes(body[CREATE_IN.size:]).split(b"\0")[0].decode(errors="replace")
        if self.read_only:
            return -errno.EROFS
        node = self.child(name) or self.add_file(name)
        self.log("drive-file-created", file=name)
        reply = self.entry(node)
        return reply + struct.pack("<QII", 0, 0, 0) if with_open else reply

    def set_attr(self, node, body):
        valid, _, _, size = struct.unpack_from("<IIQQ", body)
        if valid & FATTR_SIZE:
            if self.read_only:
                return -errno.EROFS
            del node.content[size:]
            node.content.extend(b"\0" * (size - len(node.content)))
        return self.attr_out(node)

    def write(self, node, body):
        _, offset, size, _, _, _, _ = WRITE_IN.unpack_from(body)
        data = bytes(body[WRITE_IN.size:WRITE_IN.size + size])
        if self.read_only:
            return -errno.EROFS
        end = offset + size
        if self.capacity is not None and end > self.capacity:
            if not self.full:
                self.full = True
                self.log("drive-full", at=self.capacity)
            return -errno.ENOSPC
        if self.write_rate > 0:
            time.sleep(size / self.write_rate)
        if len(node.content) < end:
            node.content.extend(b"\0" * (end - len(node.content)))
        node.content[offset:end] = data
        node.mtime = time.time()
        # The device sees sectors, not files: every whole sector touched by this write counts.
        first = offset // uf2.BLOCK_SIZE
        last = end // uf2.BLOCK_SIZE
        self.unsynced.update((node.ino, sector) for sector in range(first, (end + uf2.BLOCK_SIZE - 1) // uf2.BLOCK_SIZE))
        for sector in range(first, last):
            raw = node.content[sector * uf2.BLOCK_SIZE:(sector + 1) * uf2.BLOCK_SIZE]
            block = uf2.Block(raw)
            if block.accepted:
                self.on_block(block, node.name)
        return struct.pack("<II", size, 0)

    def read_dir(self, body):
        _, offset, size, _, _, _, _ = READ_IN.unpack_from(body)
        entries = [(ROOT, ".", stat.S_IFDIR), (ROOT, "..", stat.S_IFDIR)]
        entries += [(n.ino, n.name, stat.S_IFREG) for n in self.nodes.values() if n.ino != ROOT]
        out = b""
        for index in range(offset, len(entries)):
            ino, name, kind = entries[index]
            encoded = name.encode()
            record = struct.pack("<QQII", ino, index + 1, len(encoded), kind >> 12) + encoded
            record += b"\0" * (-len(record) % 8)
            if len(out) + len(record) > size:
                break
            out += record
        return out
