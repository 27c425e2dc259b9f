#!/usr/bin/python3
"""The simulator's boot loader takes exactly the blocks that the boot ROM takes (the cases of the
C++ tests' stand-in device, tests/SimulatedDeviceTests.cpp)."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uf2  # noqa: E402

FIELDS = {"magic0": 0, "magic1": 4, "flags": 8, "target": 12, "payload_size": 16, "block_no": 20,
          "num_blocks": 24, "family": 28, "magic_end": 508}


def block_with(field, value):
    raw = bytearray(uf2.make_block(1, 4, bytes(range(256))))
    struct.pack_into("<I", raw, FIELDS[field], value)
    return bytes(raw)


class BootRomRules(unittest.TestCase):
    def test_a_valid_block_is_taken(self):
        self.assertTrue(uf2.Block(uf2.make_block(1, 4, bytes(256))).accepted)

    def test_blocks_at_the_edges_of_each_rule_are_taken(self):
        # The last value that each bounded rule allows: the first and last pages of flash, the
        # last block of the image, a target on a page boundary high in flash.
        cases = [("target", 0x10000000), ("target", 0x10FFFF00), ("target", 0x10800000),
                 ("block_no", 3), ("block_no", 0), ("flags", 0x00002000 | 0x00008000)]
        for field, value in cases:
            with self.subTest(field=field, value=hex(value)):
                self.assertTrue(uf2.Block(block_with(field, value)).accepted)

    def test_a_block_that_breaks_any_rule_is_ignored(self):
        cases = [("magic0", 0x0A324656), ("magic1", 0x9E5D5156), ("magic_end", 0x0AB16F31),
                 ("flags", 0x00000000), ("flags", 0x00002001), ("family", 0xADA52840),
                 ("payload_size", 255), ("payload_size", 476), ("target", 0x0FFFFF00),
                 ("target", 0x10FFFF80), ("target", 0x11000000), ("target", 0x10000101),
                 ("block_no", 4), ("block_no", 7)]
        for field, value in cases:
            with self.subTest(field=field, value=hex(value)):
                self.assertFalse(uf2.Block(block_with(field, value)).accepted)


if __name__ == "__main__":
    unittest.main()
