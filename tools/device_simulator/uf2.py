#!/usr/bin/python3
"""UF2 blocks for the RP2040 as the TW38's boot loader reads them, and test images made of them.

As a program: `uf2.py make SIZE OUTPUT [--seed N]` writes a valid RP2040 image of SIZE bytes
(a multiple of 512) with pseudo-random payloads, so that every run can serve a fresh image.
"""

import argparse
import random
import struct

BLOCK_SIZE = 512
PAYLOAD_SIZE = 256
MAGIC_START0 = 0x0A324655
MAGIC_START1 = 0x9E5D5157
MAGIC_END = 0x0AB16F30
FLAG_NOT_MAIN_FLASH = 0x00000001
FLAG_FAMILY_ID_PRESENT = 0x00002000
RP2040_FAMILY_ID = 0xE48BFF56
FLASH_START = 0x10000000
FLASH_END = 0x11000000

HEADER = struct.Struct("<8I")


class Block:
    """One 512-byte block; `accepted` is False for anything the boot loader ignores."""

    def __init__(self, raw):
        (self.magic0, self.magic1, self.flags, self.target, self.payload_size,
         self.block_no, self.num_blocks, self.family) = HEADER.unpack_from(raw, 0)
        (self.magic_end,) = struct.unpack_from("<I", raw, 508)
        self.payload = bytes(raw[32:32 + PAYLOAD_SIZE])
        self.raw = bytes(raw)

    @property
    def accepted(self):
        return (self.magic0 == MAGIC_START0 and self.magic1 == MAGIC_START1 and self.magic_end == MAGIC_END
                and (self.flags & FLAG_FAMILY_ID_PRESENT) != 0
                and (self.flags & FLAG_NOT_MAIN_FLASH) == 0
                and self.family == RP2040_FAMILY_ID
                and self.payload_size == PAYLOAD_SIZE
                and FLASH_START <= self.target and self.target + PAYLOAD_SIZE <= FLASH_END
                and self.target % PAYLOAD_SIZE == 0
                and self.block_no < self.num_blocks)


def make_block(block_no, num_blocks, payload, target=None, family=RP2040_FAMILY_ID,
               flags=FLAG_FAMILY_ID_PRESENT):
    if target is None:
        target = FLASH_START + block_no * PAYLOAD_SIZE
    payload = payload.ljust(476, b"\0")
    return HEADER.pack(MAGIC_START0, MAGIC_START1, flags, target, PAYLOAD_SIZE,
                       block_no, num_blocks, family) + payload + struct.pack("<I", MAGIC_END)


def make_image(size, seed=0):
    if size <= 0 or size % BLOCK_SIZE:
        raise ValueError("an image is a whole number of 512-byte blocks")
    rng = random.Random(seed)
    count = size // BLOCK_SIZE
    return b"".join(make_block(n, count, rng.randbytes(PAYLOAD_SIZE)) for n in range(count))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("make", help="write a valid RP2040 image")
    make.add_argument("size", type=int, help="bytes, a multiple of 512")
    make.add_argument("output")
    make.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    with open(args.output, "wb") as out:
        out.write(make_image(args.size, args.seed))


if __name__ == "__main__":
    main()
