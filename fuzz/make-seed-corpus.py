#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: small valid and near-valid UF2 images for the image
check, and a few mount tables in the kernel's format for the mount-table reader.

usage: make-seed-corpus.py OUTPUT_DIRECTORY   (makes OUTPUT_DIRECTORY/image and /mounttable)
"""
import os
import struct
import sys

BLOCK_SIZE = 512
FIELDS = {
    "magicStart0": 0, "magicStart1": 4, "flags": 8, "targetAddr": 12, "payloadSize": 16,
    "blockNo": 20, "numBlocks": 24, "familyId": 28, "magicEnd": 508,
}


def valid_image(blocks):
    image = bytearray()
    for i in range(blocks):
        block = bytearray(BLOCK_SIZE)
        values = {
            "magicStart0": 0x0A324655, "magicStart1": 0x9E5D5157, "flags": 0x00002000,
            "targetAddr": 0x10000000 + 256 * i, "payloadSize": 256, "blockNo": i,
            "numBlocks": blocks, "familyId": 0xE48BFF56, "magicEnd": 0x0AB16F30,
        }
        for name, value in values.items():
            struct.pack_into("<I", block, FIELDS[name], value)
        block[32:288] = bytes((i * 7 + b) & 0xFF for b in range(256))
        image += block
    return image


def with_field(image, block, name, value):
    changed = bytearray(image)
    struct.pack_into("<I", changed, block * BLOCK_SIZE + FIELDS[name], value)
    return changed


def image_seeds():
    one, two, three = valid_image(1), valid_image(2), valid_image(3)
    yield "valid-1-block", one
    yield "valid-3-blocks", three
    yield "valid-other-flag-bits", with_field(one, 0, "flags", 0x0000E002)
    yield "bad-not-main-flash-flag", with_field(three, 1, "flags", 0x00002001)
    yield "valid-last-flash-page", with_field(one, 0, "targetAddr", 0x10FFFF00)
    yield "bad-family", with_field(two, 1, "familyId", 0xE48BFF57)
    yield "bad-flags-zero", with_field(one, 0, "flags", 0)
    yield "bad-payload-476", with_field(one, 0, "payloadSize", 476)
    yield "bad-address-unaligned", with_field(one, 0, "targetAddr", 0x10FFFF80)
    yield "bad-address-past-flash", with_field(one, 0, "targetAddr", 0x11000000)
    yield "bad-block-order", with_field(with_field(two, 0, "blockNo", 1), 1, "blockNo", 0)
    yield "bad-num-blocks", with_field(with_field(two, 0, "numBlocks", 3), 1, "numBlocks", 3)
    yield "bad-magic-end", with_field(one, 0, "magicEnd", 0)
    yield "bad-size-513", one + b"\n"
    yield "bad-html-page", b"<html><body>404 Not Found</body></html>\n"


TYPICAL_TABLE = (
    b"22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    b"28 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    b"97 28 8:17 / /media/user/RPI-RP2 rw,nosuid,nodev,relatime shared:50 - vfat /dev/sdb1 rw,uid=1000\n")


def mount_table_seeds():
    yield "typical", TYPICAL_TABLE
    # Longer than the reader's 8 KiB buffer, so that lines straddle two reads.
    yield "long", TYPICAL_TABLE * 40
    yield "escaped-names", (
        b"98 28 8:33 / /media/user/RPI-RP2\\0401 rw shared:51 - vfat /dev/sdc1 rw\n"
        b"99 28 8:49 / /mnt/back\\134slash\\011tab\\012nl rw - vfat /dev/sdd1 rw\n"
        b"100 28 8:50 / /mnt/odd\\400\\000\\12 rw - vfat /dev/sdd2 rw\n"
        b"101 28 8:51 / /mnt/edges\\001\\377\\7777 rw - vfat /dev/sdd3 rw")
    yield "short-and-empty-fields", b"1 2 3 4\n\n1  3 4 /x\n1 2 3 4 relative rw\n"


def write_all(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    write_all(os.path.join(sys.argv[1], "image"), image_seeds())
    write_all(os.path.join(sys.argv[1], "mounttable"), mount_table_seeds())
