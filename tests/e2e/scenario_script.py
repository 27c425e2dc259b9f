"""What the end-to-end scenario scripts share: their command line, the sandbox each scenario runs
in, and the report at its end.

    SCRIPT list                                 the names, one a line (for CTest)
    SCRIPT run NAME --work DIR PROGRAMS...      one scenario, in a sandbox of its own; files in DIR/NAME
                                                (--usb-library FILE: the sandbox's libusb stand-in)
    SCRIPT inside NAME --work DIR PROGRAMS...   the scenario itself, as the sandbox starts it

Each script names the programs it runs (--app BINARY, --command BINARY): `run` needs them all and
hands them on to `inside` as absolute paths, with any further path the script takes (--out).
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SANDBOX = os.path.join(ROOT, "tools", "sandbox.sh")
PYTHON = "/usr/bin/python3"
SKIPPED = 77

sys.path.insert(0, os.path.join(ROOT, "tools", "device_simulator"))
import uf2  # noqa: E402


def main(description, script, scenarios, run_inside, programs, extras=None, unlisted=()):
    """The script's command line. `programs` and `extras` map each option to its help (or None);
    `run_inside(scenario, work, **options)` runs one scenario inside its sandbox. The `unlisted`
    scenarios run on request only (the demo), never from CTest."""
    extras = extras or {}
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["list", "run", "inside"])
    parser.add_argument("name", nargs="?")
    for option, help_text in programs.items():
        parser.add_argument(option, help=help_text)
    parser.add_argument("--work")
    parser.add_argument("--usb-library", help="the USB library stand-in that the sandbox loads in place of libusb")
    for option, help_text in extras.items():
        parser.add_argument(option, help=help_text)
    args = parser.parse_args()
    if args.action == "list":
        print("\n".join(s.name for s in scenarios))
        return 0
    values = {option: getattr(args, name_of(option)) for option in [*programs, *extras]}
    if not args.name or not args.work or not all(values[option] for option in programs):
        parser.error("run needs a scenario name, %s and --work" % ", ".join(programs))
    scenario = scenario_named(args.name, [*scenarios, *unlisted])
    if args.action == "run":
        passed_on = []
        for option, value in values.items():
            if value:
                passed_on += [option, os.path.abspath(value)]
        return run_in_sandbox(scenario, args.work, script, passed_on, args.usb_library)
    return run_inside(scenario, args.work, **{name_of(option): value for option, value in values.items()})


def name_of(option):
    """The name argparse gives an option's value: --app is app."""
    return option[2:].replace("-", "_")


def scenario_named(name, scenarios):
    for scenario in scenarios:
        if scenario.name == name:
            return scenario
    raise SystemExit("no scenario %r" % name)


def run_in_sandbox(scenario, work_root, script, options, usb_library=None):
    """Prepares the scenario's directory and image, then runs `script inside NAME --work DIR options`
    inside a sandbox of its own, with the USB library stand-in in place of libusb when one is given."""
    if os.geteuid() != 0:
        print("SKIPPED: the end-to-end scenarios need root for their sandbox")
        return SKIPPED
    work = os.path.join(os.path.abspath(work_root), scenario.name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    image = os.path.join(work, "firmware.uf2")
    content = bytearray(uf2.make_image(scenario.image_size, seed=len(scenario.name)))
    if getattr(scenario, "image_edit", None):
        scenario.image_edit(content)
    with open(image, "wb") as image_file:
        image_file.write(content)
    command = ["bash", SANDBOX, "--state", work, "--image", image,
               "--serve", scenario.serve, "--rate", str(scenario.rate), "--udisks", scenario.udisks,
               "--name-server", scenario.name_server] + scenario.sandbox \
        + (["--usb-library", os.path.abspath(usb_library)] if usb_library else []) + ["--",
               PYTHON, os.path.abspath(script), "inside", scenario.name, "--work", work] + options
    return subprocess.call(command)


def report(name, session, failure):
    """Says how the scenario ended and all it saw. A fault of the scenario itself (no failed check)
    is raised again after that, so that its trace shows."""
    print("%s: %s" % (name, "FAILED: %s" % failure if failure else "passed"))
    print(session.report())
    if failure is not None and not isinstance(failure, AssertionError):
        raise failure
    return 1 if failure else 0
