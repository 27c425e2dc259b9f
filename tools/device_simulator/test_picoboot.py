#!/usr/bin/python3
"""The simulator's boot loader USB interface refuses what the C++ tests' stand-in refuses
(tests/device/PicobootFlashWriterTests.cpp, the table of refused commands), holds a refusal until
the interface is reset, and keeps what is written where it was written."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import picoboot as pb  # noqa: E402

START, PAGE, SECTOR = pb.FLASH_START, pb.PAGE, pb.SECTOR

# name, command, size of its arguments, transfer length, address, size, status, prepared, magic
REFUSED = [
    ("a wrong magic", pb.EXIT_XIP, 0, 0, 0, 0, pb.UNKNOWN_COMMAND, True, pb.MAGIC + 1),
    ("an unknown command", 0x08, 0, 0, 0, 0, pb.UNKNOWN_COMMAND, True, pb.MAGIC),
    ("arguments of the wrong size", pb.FLASH_ERASE, 4, 0, START, SECTOR, pb.INVALID_COMMAND_LENGTH, True, pb.MAGIC),
    ("an erase with a data phase", pb.FLASH_ERASE, 8, SECTOR, START, SECTOR, pb.INVALID_TRANSFER_LENGTH, True, pb.MAGIC),
    ("a write whose data phase is not its size", pb.WRITE, 8, 512, START, PAGE, pb.INVALID_TRANSFER_LENGTH, True, pb.MAGIC),
    ("an erase not on a sector", pb.FLASH_ERASE, 8, 0, START + PAGE, SECTOR, pb.BAD_ALIGNMENT, True, pb.MAGIC),
    ("an erase of part of a sector", pb.FLASH_ERASE, 8, 0, START, SECTOR // 2, pb.BAD_ALIGNMENT, True, pb.MAGIC),
    ("a write not on a page", pb.WRITE, 8, PAGE, START + 128, PAGE, pb.BAD_ALIGNMENT, True, pb.MAGIC),
    ("a write of part of a page", pb.WRITE, 8, 100, START, 100, pb.BAD_ALIGNMENT, True, pb.MAGIC),
    ("a read of part of a page", pb.READ, 8, 100, START, 100, pb.BAD_ALIGNMENT, True, pb.MAGIC),
    ("an erase outside the flash", pb.FLASH_ERASE, 8, 0, 0x20000000, SECTOR, pb.INVALID_ADDRESS, True, pb.MAGIC),
    ("an erase past the flash's end", pb.FLASH_ERASE, 8, 0, 0x10FFF000, 2 * SECTOR, pb.INVALID_ADDRESS, True, pb.MAGIC),
    ("a write below the flash", pb.WRITE, 8, PAGE, START - PAGE, PAGE, pb.INVALID_ADDRESS, True, pb.MAGIC),
    ("a read past the flash's end", pb.READ, 8, 2 * PAGE, 0x10FFFF00, 2 * PAGE, pb.INVALID_ADDRESS, True, pb.MAGIC),
    ("a write to a page not erased", pb.WRITE, 8, PAGE, START, PAGE, pb.INTERLEAVED_WRITE, True, pb.MAGIC),
    ("an erase before exclusive access and XIP left", pb.FLASH_ERASE, 8, 0, START, SECTOR, pb.UNKNOWN_ERROR, False, pb.MAGIC),
]


def packet(command, arguments_size=0, transfer_length=0, address=0, size=0, magic=pb.MAGIC, token=1, first=0):
    raw = bytearray(struct.pack("<IIBBHIII", magic, token, command, arguments_size, 0, transfer_length, address, size))
    if command == pb.EXCLUSIVE_ACCESS:
        raw[16] = first
    return bytes(raw.ljust(32, b"\0"))


def acknowledged(device, raw):
    assert device.bulk_out(raw) == pb.SUCCESS
    assert device.bulk_in(64) == (pb.SUCCESS, b"")


class Refusals(unittest.TestCase):
    def test_each_refusal_stalls_with_its_status_until_the_reset(self):
        for name, command, arguments, transfer, address, size, status, prepared, magic in REFUSED:
            with self.subTest(name):
                device = pb.Picoboot(lambda *_, **__: None)
                if prepared:
                    acknowledged(device, packet(pb.EXCLUSIVE_ACCESS, 1, first=2))
                    acknowledged(device, packet(pb.EXIT_XIP))
                self.assertEqual(device.bulk_out(packet(command, arguments, transfer, address, size, magic, token=77)),
                                 pb.ERROR_PIPE)
                token, code = struct.unpack_from("<II", device.status_bytes())
                self.assertEqual((token, code), (77, status))
                self.assertEqual(device.bulk_out(packet(pb.EXIT_XIP)), pb.ERROR_PIPE, "taken before the reset")
                device.reset()
                acknowledged(device, packet(pb.EXIT_XIP))
                self.assertEqual(bytes(device.flash[:pb.EARLIER_FIRMWARE_SIZE]), pb.earlier_firmware())


class Flash(unittest.TestCase):
    def test_a_page_erased_written_and_read_back(self):
        device = pb.Picoboot(lambda *_, **__: None)
        acknowledged(device, packet(pb.EXCLUSIVE_ACCESS, 1, first=2))
        acknowledged(device, packet(pb.EXIT_XIP))
        acknowledged(device, packet(pb.FLASH_ERASE, 8, 0, START + SECTOR, SECTOR))
        page = bytes(range(256))
        self.assertEqual(device.bulk_out(packet(pb.WRITE, 8, PAGE, START + SECTOR + PAGE, PAGE)), pb.SUCCESS)
        self.assertEqual(device.bulk_out(page), pb.SUCCESS)
        self.assertEqual(device.bulk_in(64), (pb.SUCCESS, b""))
        self.assertEqual(device.bulk_out(packet(pb.READ, 8, SECTOR, START + SECTOR, SECTOR)), pb.SUCCESS)
        status, data = device.bulk_in(SECTOR)
        self.assertEqual(status, pb.SUCCESS)
        self.assertEqual(data, b"\xff" * PAGE + page + b"\xff" * (SECTOR - 2 * PAGE))
        self.assertEqual(device.bulk_out(b""), pb.SUCCESS)
        self.assertTrue(device.boots(), "the earlier firmware's first page is still there")


if __name__ == "__main__":
    unittest.main()
