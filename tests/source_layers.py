#!/usr/bin/env python3
"""Holds Source/ to its layers: the includes of each folder run only downward.

    window, command    the two front ends
    update, process    the update sequence; the process among the system's others
    device             the device and its drive, per platform

A file may include headers of its own folder and of any folder on a lower layer, never of a
folder on its own layer or above. A project header is included by its path below Source/
("device/DevicePlatform.h"), or bare when it lies beside the including file.

    source_layers.py SOURCE_DIR    prints each include that breaks the rule; status 1 if any
    source_layers.py --self-check  holds the rule itself to a small tree with one include of each kind
"""
import pathlib
import re
import sys
import tempfile

LAYERS = {"window": 3, "command": 3, "update": 2, "process": 2, "device": 1}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def faults(source):
    found = []
    for path in sorted(source.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".mm") or not path.is_file():
            continue
        relative = path.relative_to(source)
        folder = relative.parts[0] if len(relative.parts) > 1 else None
        if folder not in LAYERS:
            found.append(f"{relative}: lies outside the folders {sorted(LAYERS)}")
            continue
        for included in INCLUDE.findall(path.read_text()):
            if (path.parent / included).is_file() and "/" not in included:
                continue
            target = included.split("/")[0]
            if ".." in included.split("/"):
                found.append(f"{relative}: includes {included} by a relative path")
            elif target not in LAYERS:
                continue  # a generated or system header
            elif target != folder and LAYERS[target] >= LAYERS[folder]:
                found.append(f"{relative}: {folder}/ includes {included}, which is not below it")
    return found


SELF_CHECK_TREE = {
    "window/Main.cpp": '#include "window/Window.h"\n#include "update/Updater.h"\n#include "device/Port.h"\n',
    "window/Window.h": '#include "BinaryData.h"\n',
    "update/Updater.cpp": '#include "Updater.h"\n#include "device/Port.h"\n#include "window/Window.h"\n',
    "update/Updater.h": '#include "process/Lock.h"\n',
    "process/Lock.h": "",
    "device/Port.h": '#include "../update/Updater.h"\n',
    "Loose.h": "",
}

SELF_CHECK_FAULTS = {
    "update/Updater.cpp: update/ includes window/Window.h, which is not below it",
    "update/Updater.h: update/ includes process/Lock.h, which is not below it",
    "device/Port.h: includes ../update/Updater.h by a relative path",
    "Loose.h: lies outside the folders ['command', 'device', 'process', 'update', 'window']",
}


def self_check():
    """The rule finds exactly the includes that break it in a tree made for the purpose."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in SELF_CHECK_TREE.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        found = set(faults(root))
    if found != SELF_CHECK_FAULTS:
        print("self-check: missed %s; wrongly found %s" % (sorted(SELF_CHECK_FAULTS - found), sorted(found - SELF_CHECK_FAULTS)))
        return 1
    print("self-check: the rule finds each kind of fault and nothing else")
    return 0


def main():
    if sys.argv[1] == "--self-check":
        return self_check()
    source = pathlib.Path(sys.argv[1])
    found = faults(source)
    for fault in found:
        print(fault)
    print(f"{len(found)} include(s) against the layers" if found else "the includes run downward")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
