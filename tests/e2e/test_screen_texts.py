#!/usr/bin/python3
"""The end-to-end scenarios' reading of the status label (desktop.classify): each text that the
updater shows is told apart, as OCR returns it, and a text that says something else, says less
or says the macOS advice is none of them."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

T = desktop.SCREEN_TEXTS


def as_wrapped(text, width=62):
    """The label's word wrap: lines of at most `width` characters, as OCR reads them back."""
    lines, line = [], ""
    for word in text.replace("\n", " ").split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = (line + " " + word).strip()
    return "\n".join(lines + [line])


class ScreenTexts(unittest.TestCase):
    def test_every_text_is_told_apart_wrapped_and_with_a_misread_letter(self):
        for key, text in T.items():
            with self.subTest(key=key):
                self.assertEqual(desktop.classify(as_wrapped(text)), key)
                self.assertEqual(desktop.classify(as_wrapped(text.replace("m", "rn", 1))), key)

    def test_numbers_are_read_exactly(self):
        cases = {
            "Preparing device 1 of 3...": "preparing-1-of-3",
            "Preparing device 3 of 3...": "preparing-3-of-3",
            "Restarting device 2 of 3...": "restarting-2-of-3",
            "Updating the firmware of device 3 of 3. Do not disconnect the devices...": "updating-3-of-3",
            "Both of your VELMIR TW38s have been updated.": "success-both",
            "All 3 of your VELMIR TW38s have been updated.": "success-several",
            # OCR's reading of a 1 as a lone l.
            "Preparing device l of 3...": "preparing-1-of-3",
        }
        for text, key in cases.items():
            with self.subTest(text):
                self.assertEqual(desktop.classify(as_wrapped(text)), key)

    def test_a_text_that_says_otherwise_or_less_is_none_of_them(self):
        cases = {
            "success negated": "Your VELMIR TW38 has not been updated.",
            "success of another device": "Your device has been updated.",
            "error 6 without its warning": "Error 6: the update did not complete.\nDisconnect the device, and retry.",
            "error 6 first line only": "Error 6: the update did not complete.",
            "error 4 cut off": T["error4"][:T["error4"].index(" disconnect")],
            "error 4 port text cut off": T["error4-port-refused"][:T["error4-port-refused"].index(" then")],
            "warning cut off": T["warning"][:T["warning"].index(" If it")],
            "error 5 first line only": "Error 5: the device did not respond.",
            "error 5 with the macOS advice": "Error 5: the device did not respond.\nIf macOS asked to access a "
                                              "removable volume, allow it in System Settings > Privacy & Security "
                                              "> Files & Folders, then retry.",
            "error 3 claiming a change": "Error 3: the downloaded firmware is not valid.\nYour device has been changed.",
            "updating without its warning": "Updating the firmware. Disconnect the device...",
            "two texts at once": T["preparing"] + "\n" + T["updating"],
            "a device that is not one of three": "Preparing device 4 of 3...",
            "a count of devices that none has": "All 2 of your VELMIR TW38s have been updated.",
            "error 6 naming no device's number": T["error6-2-of-2"].replace("2 of 2", "of 2"),
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertIsNone(desktop.classify(as_wrapped(text)), as_wrapped(text))


if __name__ == "__main__":
    unittest.main()
