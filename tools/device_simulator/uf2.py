#!/usr/bin/python3
"""UF2 blocks for the RP2040 as the TW38's boot loader reads them, and test images made of them.

As a program: `uf2.py make SIZE OUTPUT [--seed N]` writes a valid RP2040 image of SIZE bytes
(a multiple of 512) with pseudo-random payloads, so that every run can serve a fresh image.
"""

import argparse
import os
import random
import struct

BLOCK_SIZE = 512
PAYLOAD_SIZE = 256
MAGIC_START0 = 0x0A324655
MAGIC_START1 = 0x9E5D5157
MAGIC_END = 0x0AB16F30
FLAG_FAMILY_ID_PRESENT = 0x00002000
FLAG_NOT_MAIN_FLASH = 0x00000001   # the boot loader ignores such a block (uf2-block-rules.txt)
RP2040_FAMILY_ID = 0xE48BFF56
FLASH_START = 0x10000000

HEADER = struct.Struct("<8I")
RULES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "uf2-block-rules.txt")

RULE_TESTS = {
    "equals": lambda word, value, block: word == value,
    "allOf": lambda word, value, block: word & value == value,
    "noneOf": lambda word, value, block: word & value == 0,
    "atLeast": lambda word, value, block: word >= value,
    "atMost": lambda word, value, block: word <= value,
    "multipleOf": lambda word, value, block: word % value == 0,
    "belowWordAt": lambda word, value, block: word < word_at(block, value),
}


def word_at(raw, offset):
    return struct.unpack_from("<I", raw, offset)[0]


def read_rules(path=RULES_FILE):
    """[(offset, rule, value)] from the boot ROM's table, shared with the C++ tests' stand-in."""
    rules = []
    with open(path) as table:
        for line in table:
            fields = line.split("#", 1)[0].split()
            if fields:
                offset, rule, value = fields[:3]
                if rule not in RULE_TESTS:
                    raise ValueError("unknown rule %r in %s" % (rule, path))
                rules.append((int(offset), rule, int(value, 0)))
    return rules


RULES = read_rules()


def accepts(raw):
    """Whether the boot ROM takes this 512-byte block."""
    return len(raw) == BLOCK_SIZE and all(RULE_TESTS[rule](word_at(raw, offset), value, raw)
                                          for offset, rule, value in RULES)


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
        return accepts(self.raw)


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
