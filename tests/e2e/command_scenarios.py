#!/usr/bin/python3
"""End-to-end scenarios of the terminal command (velmir-tw38-update): the real command, run as a
person runs it over ssh (its output on a pseudo-terminal) or as a script does (its output in a
pipe), with no display, against the simulated TW38 and the local HTTPS server, each in a sandbox of
its own (tools/sandbox.sh). The device and server checks are the window scenarios' own.

    command_scenarios.py list                                 the names, one a line (for CTest)
    command_scenarios.py run NAME --command BINARY --app WINDOW_BINARY --work DIR
                                                              one scenario, in a sandbox; files in DIR/NAME

Only the scenario that keeps the window and the command apart opens a window (on the sandbox's
X server); the command itself never sees a display.
"""

import dataclasses
import fcntl
import json
import os
import pty
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
from typing import Callable, List

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import scenario_script  # noqa: E402
import scenarios  # noqa: E402
from desktop import SCREEN_TEXTS  # noqa: E402
from scenarios import CLOSED_DESCRIPTOR_STARTS, FAST, FULL_RUN  # noqa: E402

STAGES = ["looking", "downloading", "preparing", "updating", "restarting"]

# The exit statuses that the README promises, besides 1 to 6 for Error 1 to Error 6: copied but
# not restarted, a wrong argument (EX_USAGE), another run holds the device (EX_TEMPFAIL), and a
# signal that ended the run before the device was changed (128 + its number).
UPDATED, NOT_RESTARTED, WRONG_ARGUMENT, ANOTHER_RUN = 0, 7, 64, 75
ENDED_BY = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129, signal.SIGQUIT: 131}
INTERRUPTED = ENDED_BY[signal.SIGINT]

COMMAND_NAME = "velmir-tw38-update"
USAGE = "Usage: %s [--serial-number SERIAL] [--firmware FILE]\n       %s --list [--serial-number SERIAL] | --help | --version" \
    % (COMMAND_NAME, COMMAND_NAME)
with open(os.path.join(scenarios.ROOT, "CMakeLists.txt")) as project:
    VERSION = re.search(r"^project \(\w+ VERSION ([0-9.]+)", project.read(), re.MULTILINE).group(1)
REFUSAL = "Do not disconnect the device: the update goes on, and cannot be stopped while the device is being changed."


#===================================================================================================
class CommandRun:
    """One start of the command: its standard output on a pseudo-terminal (of the given width, or
    one that does not tell its width) or in a pipe, its error output in a pipe, no display. Both
    are read as they come. Like a job that a shell starts, it has a process group of its own, in
    the session of the process that started it (so that Ctrl-Z can stop it)."""

    def __init__(self, command, work, terminal, name="command", user=0, columns=None, arguments=(), closing="",
                 ignored=(), shared=False, shell="", environment=None, piped_from="", input_from_terminal=False):
        self.terminal = terminal
        self.master = None
        self.out, self.err = bytearray(), bytearray()
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(environment or {})
        ignore = scenarios.ignoring(ignored)  # as nohup, or a script's background job, starts it
        # An ordinary user, with that user's group only, where the scenario says so.
        as_user = dict(user=user, group=user, extra_groups=[]) if user else {}
        argv = [command] + list(arguments)
        if closing:  # what a script's line closes before it starts the command ("<&- >&-")
            argv = ["/bin/sh", "-c", 'exec "$0" "$@" ' + closing] + argv
        if shell:  # a script's line around the command ('"$0" | head'); its status is the command's
            argv = ["/bin/bash", "-c", shell + '; exit ${PIPESTATUS[0]}'] + argv
        if piped_from:  # a script's line that pipes a command's output in ('cat FILE | "$0"'); the status is the command's
            argv = ["/bin/bash", "-c", piped_from + ' | "$0" "$@"; exit ${PIPESTATUS[1]}'] + argv
        if terminal:
            master, slave = pty.openpty()
            self.master = master
            if columns:
                self.resize(columns)
            # Shared: both outputs on the one terminal, as over ssh.
            self.process = subprocess.Popen(argv, cwd=work, stdin=slave if input_from_terminal else subprocess.DEVNULL,
                                            stdout=slave, stderr=slave if shared else subprocess.PIPE, env=env,
                                            process_group=0, preexec_fn=ignore, **as_user)
            os.close(slave)
            out_reader = self.reader(master, self.out)
            if shared:
                self.readers = [out_reader]
                self.log = os.path.join(work, name + ".log")
                return
        else:
            self.process = subprocess.Popen(argv, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, env=env, process_group=0, preexec_fn=ignore,
                                            **as_user)
            out_reader = self.reader(self.process.stdout.fileno(), self.out)
        self.readers = [out_reader, self.reader(self.process.stderr.fileno(), self.err)]
        self.log = os.path.join(work, name + ".log")

    @staticmethod
    def reader(descriptor, into):
        def read():
            while True:
                try:
                    chunk = os.read(descriptor, 4096)
                except OSError:  # the pseudo-terminal's other side has gone
                    chunk = b""
                if not chunk:
                    break
                into.extend(chunk)
        thread = threading.Thread(target=read, daemon=True)
        thread.start()
        return thread

    def signal(self, number=signal.SIGINT):
        self.process.send_signal(number)

    def type(self, keys):
        """What a person types on the terminal, through its line discipline (Ctrl-S, Ctrl-Q)."""
        os.write(self.master, keys)

    def resize(self, columns):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    def stopped(self):
        """True while the process is stopped (by Ctrl-Z, say)."""
        try:
            with open("/proc/%d/stat" % self.process.pid) as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] == "T"
        except FileNotFoundError:
            return False

    def wait(self, timeout):
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the command did not end within %.1f s" % timeout)
        for thread in self.readers:
            thread.join(5)
        with open(self.log, "w") as log:
            log.write("status %d\n--- standard output\n%s\n--- error output\n%s\n"
                      % (status, self.out.decode(errors="replace"), self.err.decode(errors="replace")))
        return status

    def running(self):
        return self.process.poll() is None

    def output_lines(self):
        """The output's lines; on a terminal, each redrawing of the bar (after a carriage return) counts as one."""
        return [line for line in re.split(r"\r\n|\r|\n", self.out.decode()) if line]


class CommandSession(scenarios.Session):
    """The window scenarios' session without a window: the device, the server and their checks."""

    def __init__(self, scenario, command, window_app, work):  # noqa: the window's own set-up is not wanted
        self.scenario = scenario
        self.app_path = scenarios.runnable_by_every_user(command)
        self.window_app = scenarios.runnable_by_every_user(window_app)
        self.work = work
        self.device_dir = os.path.join(work, "device")
        self.second_device_dir = None
        self.second_simulator = None
        self.third_device_dir = None
        self.third_simulator = None
        self.simulator = None
        self.device_cursor = 0
        self.started = time.monotonic()
        self.started_wall = time.time()
        self.actions = []
        self.runs = []
        self.helpers = []
        self.owner_image = None

    def start(self, terminal=False, name="command", user=None, columns=None, arguments=(), closing="", **more):
        """As the scenario's user (root unless it names one), or as the given one; `more` as CommandRun takes it."""
        user = self.scenario.app_user if user is None else user
        self.note("starts %s%s on a %s%s%s%s" % (name, "".join(" " + a for a in arguments),
                                                 "%s-column terminal" % columns if columns else
                                                 "terminal" if terminal else "pipe", " as user %d" % user if user else "",
                                                 " with " + closing if closing else "",
                                                 "".join(" %s=%s" % item for item in more.items())))
        run = CommandRun(self.app_path, self.work, terminal, name, user, columns, arguments, closing, **more)
        self.runs.append(run)
        return run

    def image_path(self):
        """With --firmware, the owner's file is the image that the devices must get, not the served one."""
        return self.owner_image or super().image_path()

    def image_name(self):
        return "owner's firmware file" if self.owner_image else super().image_name()

    def check_requests(self):
        """Given a firmware file, the command reaches no server at all: not one connection, and with a
        name server, not one name looked up."""
        super().check_requests()
        if self.scenario.offline:
            assert not self.requests(), "the server was reached: %s" % self.requests()
            if self.scenario.name_server != "none":
                assert not self.name_queries(), "names were looked up: %s" % self.name_queries()

    def close(self):
        for run in self.runs:
            if run.running():
                run.process.kill()
                run.process.wait()
        for helper in self.helpers:
            helper.kill()
            helper.wait()
        scenarios.stop_simulators(self)

    def report(self):
        lines = ["person:"] + ["  %6.2f s  %s" % action for action in self.actions]
        lines.append("device:")
        lines += ["  %6.2f s  %s" % (e["time"] - self.started_wall, e["event"]) for e in self.device_events()]
        for number, directory in enumerate(self.other_device_dirs(), 2):
            lines.append("TW38 %d:" % number)
            lines += ["  %6.2f s  %s" % (e["time"] - self.started_wall, e["event"]) for e in scenarios.events_in(directory)]
        for run in self.runs:
            lines.append("%s:" % os.path.basename(run.log))
            lines += ["  " + line for line in open(run.log).read().splitlines()] if os.path.exists(run.log) else []
        return "\n".join(lines)


#===================================================================================================
# What the command must print.

# The success with several devices names how many, which the window's reading does not tell apart.
EXACT_TEXTS = dict(SCREEN_TEXTS, **{"success-2": "Both of your %ss have been updated." % desktop.DEVICE_NAME,
                                    "success-3": "All 3 of your %ss have been updated." % desktop.DEVICE_NAME})
# Beside a boot drive that the run left alone, the final text ends with a line that says so.
EXACT_TEXTS["error5-beside-boot-drive"] = SCREEN_TEXTS["error5"] + "\n" + SCREEN_TEXTS["success-beside-boot-drive"].split("\n")[1]
# A failure after a device that took the firmware but never came back: that one is not counted as
# updated, and a third line names it.
# --serial-number with a number that two TW38s give: neither is updated, and their USB ports are named.
EXACT_TEXTS["error1-same-serial-number"] = (
    "Error 1: several %ss have the serial number SAME-SERIAL-0001, on USB ports 1-2 and 1-4, and nothing "
    "tells which one to update.\nLeave connected only the one to update, then retry." % desktop.DEVICE_NAME)
# --serial-number with a number that none of the TW38s connected gives: the number is named.
EXACT_TEXTS["error1-serial-number-unknown"] = (
    "Error 1: no %s with the serial number NO-SUCH-NUMBER is connected.\n"
    "--list shows the serial numbers of the %ss connected." % (desktop.DEVICE_NAME, desktop.DEVICE_NAME))
EXACT_TEXTS["error6-2-of-2-after-one-not-restarted"] = (
    "Error 6: the update did not complete (device 2 of 2; none has been updated).\n"
    "Do not disconnect the device, and retry.\n"
    "The firmware has been copied to device 1, but it did not restart as expected: turn it off and on again. "
    "If it does not work, contact support.")


# The owner's firmware file (--firmware), in the sandbox's own /tmp: a name with spaces, as a download may give it.
FIRMWARE_FILE = "/tmp/firmware/TW38 firmware 1.2.uf2"
MISSING_FIRMWARE_FILE = "/tmp/firmware/TW38 firmware 1.3.uf2"
# Its status texts, which the window never shows.
COMMAND_TEXTS = dict(SCREEN_TEXTS, **{"reading": "Reading the firmware file...",
                                      "reading-stdin": "Reading the firmware from standard input..."})
EXACT_TEXTS["error3-firmware-file"] = ("Error 3: the firmware file '%s' is not valid.\nYour device has not been changed."
                                       % FIRMWARE_FILE)
EXACT_TEXTS["error2-firmware-file-missing"] = ("Error 2: unable to read the firmware file '%s': there is no such file.\n"
                                               "Check the file's name and folder, then retry." % MISSING_FIRMWARE_FILE)


def final_text(key):
    """The window's final text for `key`, as printed: its two lines."""
    return EXACT_TEXTS[key]


TERMINAL_ERROR5_ADVICE = "If its RPI-RP2 drive was not mounted automatically, mount it with udisksctl mount -b "


def expect_final(run, key, status):
    got = run.wait(run.scenario_limit)
    printed_on, other = (run.out, run.err) if key.startswith(("success", "warning")) else (run.err, run.out)
    # A terminal turns each line feed into a carriage return and a line feed.
    lines = printed_on.decode().replace("\r\n", "\n").rstrip("\n").split("\n")
    line_count = final_text(key).count("\n") + 1
    one_line = line_count == 1
    final = "\n".join(lines[-line_count:])
    if key in ("error5", "error5-beside-boot-drive"):
        # The second line names the terminal's way to mount the drive instead of the file manager.
        got_lines, expected_lines = final.split("\n"), final_text(key).split("\n")
        assert got_lines[0] == expected_lines[0] and got_lines[1].startswith(TERMINAL_ERROR5_ADVICE) \
            and got_lines[2:] == expected_lines[2:], "the final text is %r" % final
    else:
        assert final == final_text(key), "the final text is %r, not %r" % (final, final_text(key))
    if not one_line:
        assert len(lines) >= 2 and lines[-2].endswith("."), "the final text is not on two lines: %r" % lines[-2:]
    assert final_text(key)[:20] not in other.decode(), "the final text went to both outputs"
    assert got == status, "the command ended with status %d, not %d" % (got, status)


def expect_stages(run, keys):
    """The status texts, each on a line of its own, in this order."""
    texts = [COMMAND_TEXTS[k] for k in keys]
    lines = run.output_lines()
    position = 0
    for text in texts:
        assert text in lines[position:], "the output is %r; expected %r in order" % (lines, texts)
        position = lines.index(text, position) + 1


def percent_lines(lines, after):
    """The lines that follow the status text `after` up to the next status text."""
    start = lines.index(COMMAND_TEXTS[after]) + 1
    end = next((i for i in range(start, len(lines)) if lines[i] in COMMAND_TEXTS.values()), len(lines))
    return lines[start:end]


#===================================================================================================
# The flows.

def one_run(terminal, columns=None, arguments=()):
    def flow(s):
        return expect_run(s, s.start(terminal, columns=columns, arguments=arguments), terminal, columns)
    return flow


def write_over_usb_cut_short(s):
    """Error 6, and the device back in its boot loader with its first sector erased."""
    one_run(terminal=False)(s)
    s.wait_device("back-in-boot-loader", timeout=10)
    with open(os.path.join(s.device_dir, "flash.bin"), "rb") as kept:
        assert kept.read(4096) == b"\xff" * 4096, "the first sector was not left erased"


def expect_run(s, run, terminal, columns=None):
    """The run ends with the scenario's final text and status, after its stages; on a terminal as wide as the bar,
    with a full bar after each stage that knows its fraction (the download, a firmware file's reading, the copy)."""
    run.scenario_limit = s.scenario.limit
    expect_final(run, s.scenario.final, s.scenario.status)
    expect_stages(run, s.scenario.stages)
    if terminal and not columns and "updating" in s.scenario.stages:
        for stage in [stage for stage in ("downloading", "reading", "updating") if stage in s.scenario.stages]:
            bars = percent_lines(run.output_lines(), stage)
            assert bars and all(re.fullmatch(r"\[[#-]{40}\] +\d+ %", b) for b in bars), \
                "no progress bar after %r: %r" % (stage, bars)
            assert bars[-1] == "[" + "#" * 40 + "] 100 %", "the bar did not end full: %r" % bars[-1]
    return run


def owner_firmware_file(s, path=FIRMWARE_FILE, edit=None):
    """Writes the owner's firmware file, in a folder that every user may enter: a valid image of the scenario's size
    but another than the one the maker's server serves, so that a download cannot pass for it. The devices that are
    flashed must get these bytes."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    content = bytearray(scenarios.uf2.make_image(s.scenario.image_size, seed=len(s.scenario.name) + 1))
    if edit:
        edit(content)
    with open(path, "wb") as image:
        image.write(content)
    os.chmod(path, 0o644)
    s.owner_image = path
    s.note("writes the owner's firmware file %s (%d bytes)" % (path, len(content)))
    return path


def from_firmware_file(terminal=False, piped=False, arguments=(), edit=None):
    """The owner's firmware file given with --firmware, by its name or piped into standard input ('-')."""
    def flow(s):
        path = owner_firmware_file(s, edit=edit)
        if piped:
            run = s.start(terminal, arguments=list(arguments) + ["--firmware", "-"], piped_from="cat " + shlex.quote(path))
        else:
            run = s.start(terminal, arguments=list(arguments) + ["--firmware", path])
        return expect_run(s, run, terminal)
    return flow


def firmware_file_for_the_second(s):
    """--serial-number with --firmware: the TW38 with that number alone gets the owner's file."""
    from_firmware_file(arguments=["--serial-number", usb_serial_number("1-4")])(s)
    assert os.path.exists(os.path.join(s.second_device_dir, "flashed.uf2")), "the TW38 on USB port 1-4 was not updated"


def firmware_file_missing(s):
    return expect_run(s, s.start(arguments=["--firmware", MISSING_FIRMWARE_FILE]), terminal=False)


NAME_THE_FILE = "Name the firmware file itself, then retry."


def firmware_files_that_cannot_be_read(s):
    """Each firmware file that cannot be read ends the run with Error 2 (status 2), naming it and saying why, before a
    device is touched; none holds the run: not a FIFO without a writer, not a terminal on standard input, not the
    TW38's own serial port."""
    folder = os.path.dirname(FIRMWARE_FILE)
    unreadable = owner_firmware_file(s, os.path.join(folder, "private.uf2"))
    os.chmod(unreadable, 0o600)
    fifo = os.path.join(folder, "fifo.uf2")
    os.mkfifo(fifo)
    large = os.path.join(folder, "large.uf2")
    with open(large, "wb") as sparse:  # one block more than the largest image, none of it written
        sparse.truncate(16 * 1024 * 1024 + 512)
    cases = [
        ("folder", folder, {}, "it is a folder, not a file", NAME_THE_FILE),
        ("fifo", fifo, {}, "it is a named pipe, not a file", NAME_THE_FILE),
        ("serial-port", "/dev/ttyACM0", {}, "it is a device, not a file", NAME_THE_FILE),
        ("too-large", large, {}, "it is larger than the largest firmware image (16 MiB)",
         "Check that it is the firmware of the %s, then retry." % desktop.DEVICE_NAME),
        ("not-permitted", unreadable, {"user": scenarios.OTHER_USER}, "this user may not read it",
         "Let this user read it, or copy it into a folder of this user's, then retry."),
        ("terminal", "-", {"terminal": True, "input_from_terminal": True}, "it is a terminal",
         "Pipe the firmware file in, or name the file in place of -, then retry."),
    ]
    for name, path, options, reason, advice in cases:
        what = "the firmware from standard input" if path == "-" else "the firmware file '%s'" % path
        key = "error2-" + name
        EXACT_TEXTS[key] = "Error 2: unable to read %s: %s.\n%s" % (what, reason, advice)
        run = s.start(name=key, arguments=["--firmware", path], **options)
        run.scenario_limit = 10
        expect_final(run, key, 2)
        expect_stages(run, ["looking", "reading-stdin" if path == "-" else "reading"])


def terminal_way_to_mount(s):
    """Error 5 where nothing mounts the boot drive: its second line names the command that does."""
    run = one_run(terminal=False)(s)
    second_line = run.err.decode().rstrip("\n").split("\n")[-1]
    assert second_line.startswith("If its RPI-RP2 drive was not mounted automatically, mount it with udisksctl mount -b") \
        and second_line.endswith(", then retry."), "Error 5's second line is %r" % second_line


def advice_names_the_devices_own_drive(s):
    """Error 5 where udisks is there but refuses this user the mount, with the device's own drive
    and another board's both unmounted: the advice names the device's drive (its node, as the
    device reports it), never the other board's."""
    run = one_run(terminal=False)(s)
    nodes = {e["event"]: e["node"] for e in s.device_events() if e["event"] in ("drive-appeared", "other-drive-appeared")}
    assert len(nodes) == 2, "the two drives did not both appear: %s" % nodes
    # The last line says that a boot drive was left alone; the advice comes before it.
    second_line = run.err.decode().rstrip("\n").split("\n")[-2]
    s.note("the device's drive is %s, the other board's %s" % (nodes["drive-appeared"], nodes["other-drive-appeared"]))
    wanted = TERMINAL_ERROR5_ADVICE + nodes["drive-appeared"] + ", then retry."
    assert second_line == wanted, "Error 5's second line is %r, not %r" % (second_line, wanted)
    assert nodes["other-drive-appeared"] + "," not in second_line, "the advice names the other board's drive"


def output_to_a_pipe(s):
    run = one_run(terminal=False)(s)
    assert b"\r" not in run.out and b"\x1b" not in run.out and b"[#" not in run.out, \
        "a progress bar or a terminal control went into the pipe: %r" % bytes(run.out[:400])
    for stage in ("downloading", "updating"):
        got = percent_lines(run.output_lines(), stage)
        wanted = ["%d %%" % p for p in range(10, 101, 10)]
        assert got == wanted, "after %r the pipe got %r, not a line every 10 %%" % (stage, got)


def closed_descriptors(redirections, closed):
    """Started by a shell with some of descriptors 0, 1 and 2 closed (a cron line, a script that
    closes its output): no file of the run takes one of their numbers, and the update goes through."""
    def flow(s):
        s.note("starts the command as: exec COMMAND %s" % redirections)
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        with open(os.path.join(s.work, "command.log"), "w") as log:
            process = subprocess.Popen(["/bin/bash", "-c", 'exec "$0" ' + redirections, s.app_path], cwd=s.work,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        try:
            s.wait_device("transfer-started")
            scenarios.expect_on_dev_null(s, process.pid, closed)
            status = process.wait(s.scenario.limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise AssertionError("the command did not end within %.0f s" % s.scenario.limit)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        s.note("the command ended with status %d" % status)
        assert status == 0, "the command ended with status %d, not 0" % status
    return flow


def expect_ended_at_once(s, run, moment, number=signal.SIGINT):
    """A signal before the device is touched (Ctrl-C, a kill, the ssh link dropping) ends the
    command within a second, with no final text, and with the status that names the signal."""
    name = signal.Signals(number).name
    s.note("sends %s %s" % (name, moment))
    pressed = time.monotonic()
    run.signal(number)
    status = run.wait(20)
    took = time.monotonic() - pressed
    s.note("the command ended %.2f s after %s, status %d" % (took, name, status))
    assert took < 1.0, "the command took %.2f s to end after %s" % (took, name)
    assert status == ENDED_BY[number], "%s ended the command with status %d, not %d" % (name, status, ENDED_BY[number])
    assert "Error" not in run.err.decode() + run.out.decode(), "an error was reported after %s" % name


def signal_during_stalled_download(number):
    def flow(s):
        run = s.start(terminal=True)
        s.wait_server("stalled")
        time.sleep(0.5)
        expect_ended_at_once(s, run, "while the download stalls", number)
    return flow


def ctrl_c_during_hung_name_lookup(s):
    """The maker's server is looked up through a name server that never answers (the network
    library's resolver waits for it up to its own limit, 15 s here): Ctrl-C ends the run at once
    all the same."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 53))
    threading.Thread(target=lambda: [silent.recvfrom(2048) for _ in iter(int, 1)], daemon=True).start()
    for name, text in (("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n"),
                       ("hosts", "127.0.0.1\tlocalhost\n")):
        with open(os.path.join(s.work, name), "w") as replacement:
            replacement.write(text)
        subprocess.check_call(["mount", "--bind", os.path.join(s.work, name), "/etc/" + name])
    run = s.start(terminal=True)
    deadline = time.monotonic() + 10
    while SCREEN_TEXTS["downloading"] not in run.output_lines() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1.5)
    expect_ended_at_once(s, run, "while the name is being looked up")


def ctrl_c_refused_during_copy(s):
    run = s.start(terminal=True)
    run.scenario_limit = s.scenario.limit
    s.wait_device("transfer-started")
    for _ in range(2):  # twice within two seconds: the second changes nothing, and prints nothing
        s.note("presses Ctrl-C")
        run.signal(signal.SIGINT)
        time.sleep(0.4)
    assert run.running(), "the command ended on Ctrl-C while the device was being changed"
    s.wait_device("flashed")
    time.sleep(0.1)
    assert len(run.err.decode().splitlines()) == 1, "not one line for two Ctrl-C: %r" % run.err.decode()
    s.note("sends SIGTERM, then SIGHUP, while the device restarts")
    run.signal(signal.SIGTERM)
    run.signal(signal.SIGHUP)
    time.sleep(0.3)
    assert run.running(), "the command ended on SIGTERM or SIGHUP while the drive was still there"
    expect_final(run, "success", 0)
    refusals = run.err.decode().splitlines()
    assert len(refusals) == 2 and all(r.startswith("Do not disconnect the device") for r in refusals), \
        "the refusals printed were %r, not one line for each pair of signals" % refusals


def ctrl_c_refused_between_devices(s):
    """With two TW38s, Ctrl-C while device 2 is being prepared is refused, as during the copy: the
    devices stay the run's until the last one's drive has gone, and both are updated."""
    run = s.start()
    run.scenario_limit = s.scenario.limit
    deadline = time.monotonic() + 30
    while "Preparing device 2 of 2..." not in run.output_lines():
        assert run.running() and time.monotonic() < deadline, "device 2 was never prepared: %r" % run.output_lines()
        time.sleep(0.02)
    s.note("presses Ctrl-C while device 2 is being prepared")
    run.signal(signal.SIGINT)
    time.sleep(0.3)
    assert run.running(), "the command ended on Ctrl-C between the devices"
    expect_final(run, "success-2", 0)
    refusals = run.err.decode().splitlines()
    assert len(refusals) == 1 and refusals[0] == REFUSAL, "the command printed %r, not the refusal" % refusals


# Each argument line and what it must give: the status, the stream that carries the answer (the
# other stays empty) and the answer, whole. Nothing else happens: no request, the device untouched.
ARGUMENT_CASES = [
    (["--help"], UPDATED, "out", re.escape(USAGE) + r"\n(.*\n)+"),
    (["--version"], UPDATED, "out", re.escape("%s %s" % (COMMAND_NAME, VERSION)) + r"\n"),
    (["--frobnicate"], WRONG_ARGUMENT, "err", r".*'--frobnicate'.*\n" + re.escape(USAGE) + r"\n"),
    (["update"], WRONG_ARGUMENT, "err", r".*'update'.*\n" + re.escape(USAGE) + r"\n"),
    ([""], WRONG_ARGUMENT, "err", r".*''.*\n" + re.escape(USAGE) + r"\n"),
    (["--help", "--version"], WRONG_ARGUMENT, "err", r".*\n" + re.escape(USAGE) + r"\n"),
    (["--version", "now"], WRONG_ARGUMENT, "err", r".*\n" + re.escape(USAGE) + r"\n"),
    (["--serial-number"], WRONG_ARGUMENT, "err", r".*--serial-number.*\n" + re.escape(USAGE) + r"\n"),
    (["--serial-number", ""], WRONG_ARGUMENT, "err", r".*--serial-number.*\n" + re.escape(USAGE) + r"\n"),
    (["--list", "now"], WRONG_ARGUMENT, "err", r".*'now'.*\n" + re.escape(USAGE) + r"\n"),
    (["--serial-number", "A", "B"], WRONG_ARGUMENT, "err", r".*'B'.*\n" + re.escape(USAGE) + r"\n"),
    (["--list", "--serial-number"], WRONG_ARGUMENT, "err", r".*--serial-number needs.*\n" + re.escape(USAGE) + r"\n"),
    (["--serial-number", "--list"], WRONG_ARGUMENT, "err", r".*--serial-number needs.*\n" + re.escape(USAGE) + r"\n"),
    (["--list", "--list"], WRONG_ARGUMENT, "err", r".*'--list' is given twice.*\n" + re.escape(USAGE) + r"\n"),
    (["--serial-number", "A", "--serial-number", "B"], WRONG_ARGUMENT, "err",
     r".*'--serial-number' is given twice.*\n" + re.escape(USAGE) + r"\n"),
    (["--firmware"], WRONG_ARGUMENT, "err", r".*--firmware needs one firmware file.*\n" + re.escape(USAGE) + r"\n"),
    (["--firmware", ""], WRONG_ARGUMENT, "err", r".*--firmware needs one firmware file.*\n" + re.escape(USAGE) + r"\n"),
    (["--firmware", "--serial-number", "A"], WRONG_ARGUMENT, "err",
     r".*--firmware needs one firmware file.*\n" + re.escape(USAGE) + r"\n"),
    (["--firmware", "a.uf2", "--firmware", "b.uf2"], WRONG_ARGUMENT, "err",
     r".*'--firmware' is given twice.*\n" + re.escape(USAGE) + r"\n"),
    (["--list", "--firmware", "a.uf2"], WRONG_ARGUMENT, "err",
     r".*'--list' and '--firmware' cannot be given together.*\n" + re.escape(USAGE) + r"\n"),
    (["--firmware", "a.uf2", "--list"], WRONG_ARGUMENT, "err",
     r".*'--list' and '--firmware' cannot be given together.*\n" + re.escape(USAGE) + r"\n"),
    (["--firmware", "a.uf2", "now"], WRONG_ARGUMENT, "err", r".*'now'.*\n" + re.escape(USAGE) + r"\n"),
]


def arguments_answered(s):
    for number, (arguments, status, stream, answer) in enumerate(ARGUMENT_CASES):
        run = s.start(name="arguments-%d" % number, arguments=arguments)
        got = run.wait(5)
        printed, other = (run.out, run.err) if stream == "out" else (run.err, run.out)
        what = "%s %s" % (COMMAND_NAME, " ".join(repr(a) for a in arguments))
        assert got == status, "%s ended with status %d, not %d" % (what, got, status)
        assert re.fullmatch(answer, printed.decode()), \
            "%s printed %r on standard %s" % (what, printed.decode(), "output" if stream == "out" else "error")
        assert not other, "%s also printed %r on the other stream" % (what, other.decode())


def usb_serial_number(usb_port):
    """The serial number that the simulated TW38 on this USB port gives, as sysfs lists it."""
    with open("/sys/devices/pci0000:00/0000:00:14.0/usb1/%s/serial" % usb_port) as serial:
        return serial.read().strip()


def listed(expected_lines, status, arguments=("--list",), errors=None):
    """--list prints a line for each TW38 that a run would take, in the order of their USB ports, and
    changes nothing; where a run would take none, it says why on its error output."""
    def flow(s):
        serial_numbers = lambda text: re.sub(r"SERIAL-(\d)", lambda m: usb_serial_number("1-" + m.group(1)), text)
        run = s.start(name="list", arguments=[serial_numbers(argument) for argument in arguments])
        got = run.wait(8)
        wanted = [serial_numbers(line) for line in expected_lines]
        lines = run.out.decode().splitlines()
        assert got == status, "--list ended with status %d, not %d" % (got, status)
        assert lines == wanted, "--list printed %r, not %r" % (lines, wanted)
        assert bool(run.err) == (status != 0), "--list printed %r on its error output" % run.err.decode()
        if errors is not None:
            assert run.err.decode().rstrip("\n") == EXACT_TEXTS.get(errors, errors), \
                "--list said %r on its error output" % run.err.decode()
    return flow


def listed_serial_number_given_back(s):
    """A serial number as --list shows it (a backslash as \\x5c) names the same TW38 when given back."""
    shown = s.start(name="list", arguments=["--list"])
    assert shown.wait(8) == 0, "--list failed: %r" % shown.err.decode()
    line = shown.out.decode().splitlines()[0]
    serial_number = re.match(r"serial number (\S+),", line).group(1)
    assert "\\x5c" in serial_number, "--list showed the serial number as %r" % serial_number
    for order in (["--list", "--serial-number", serial_number], ["--serial-number", serial_number, "--list"]):
        again = s.start(name="list-" + order[0][2:], arguments=order)
        assert again.wait(8) == 0 and again.out.decode().splitlines() == [line], \
            "%s printed %r and %r" % (" ".join(order), again.out.decode(), again.err.decode())


def serial_number_picks(usb_port, other_dir):
    """--serial-number updates the TW38 with that number alone: the one on that USB port."""
    def flow(s):
        run = s.start(name="picked", arguments=["--serial-number", usb_serial_number(usb_port)])
        run.scenario_limit = s.scenario.limit
        expect_final(run, "success", 0)
        picked = getattr(s, other_dir)
        assert os.path.exists(os.path.join(picked, "flashed.uf2")), "the TW38 on USB port %s was not updated" % usb_port
    return flow


def each_device_named_in_turn(count):
    """With several TW38s the status lines name each by its own number and the run's count, in order."""
    def flow(s):
        run = one_run(terminal=False)(s)
        expected = [line for number in range(1, count + 1) for line in (
            "Preparing device %d of %d..." % (number, count),
            "Updating the firmware of device %d of %d. Do not disconnect the devices..." % (number, count),
            "Restarting device %d of %d..." % (number, count))]
        shown = [line for line in run.output_lines() if re.fullmatch(r"(Preparing|Updating|Restarting) .*\.\.\.", line)]
        assert shown == expected, "the status lines were %r, not %r" % (shown, expected)
    return flow


def second_run_updates_both_again(s):
    """On Linux the updated TW38 comes back under its old name, listed first again: a second run
    must still update every one, never the first alone."""
    for name in ("first", "second"):
        run = s.start(name=name)
        run.scenario_limit = s.scenario.limit
        expect_final(run, "success-2", 0)
    for directory in (s.device_dir, s.second_device_dir):
        touches = [e for e in scenarios.events_in(directory) if e["event"] == "touch"]
        assert len(touches) == 2, "a TW38 was signalled %d times in two runs" % len(touches)


def rename(directory, commands):
    """Has the simulated TW38 in `directory` carry out each command, one after the other: each ends
    with its port added or removed (a name is only ever taken once it is free)."""
    for command, event in commands:
        after = len(scenarios.events_in(directory))
        scenarios.tell_simulator(directory, command)
        scenarios.wait_simulator(directory, event, after)


def names_swapped_during_the_download(s):
    """During the download both TW38s re-enumerate and each gets the other's serial port name (the
    first, on USB port 1-2, comes back as ttyACM2; the second, on 1-4, as ttyACM0): each is still
    signalled under its own new name, by its serial number on its own USB port, in its turn, and
    both are updated."""
    run = s.start()
    run.scenario_limit = s.scenario.limit
    s.wait_server("request")
    s.note("the two TW38s swap their serial port names")
    rename(s.device_dir, [("unplug", "port-removed")])
    rename(s.second_device_dir, [("replug 1-4 ttyACM0", "port-added")])
    rename(s.device_dir, [("plug ttyACM2", "port-added")])
    expect_final(run, "success-2", 0)
    for directory, name in ((s.device_dir, "ttyACM2"), (s.second_device_dir, "ttyACM0")):
        ports = [e["node"] for e in scenarios.events_in(directory) if e["event"] == "port-added"]
        assert ports[-1] == "/dev/" + name, "a TW38 came back as %s, not %s" % (ports[-1], name)


def port_back_under_another_name(s):
    """Only the first TW38 is updated (by its serial number). While it is in its boot loader the
    second re-enumerates into its free name, ttyACM0, and the first restarts as the lowest one free
    then, the second's old ttyACM2 (ttyACM1 is another board's): the wait for its return looks on its
    USB port, so the run succeeds once the first is back, never on the second's port now under the
    first one's old name."""
    run = s.start(arguments=["--serial-number", usb_serial_number("1-2")])
    run.scenario_limit = s.scenario.limit
    s.wait_device("port-removed", timeout=20)
    s.note("the second TW38 takes ttyACM0; the first will come back as ttyACM2")
    rename(s.second_device_dir, [("replug 1-4 ttyACM0", "port-added")])
    scenarios.tell_simulator(s.device_dir, "name ttyACM2")
    final_seen = None
    while run.running() and final_seen is None:
        if SCREEN_TEXTS["success"].encode() in run.out:
            final_seen = time.time()
        time.sleep(0.002)
    expect_final(run, "success", 0)
    s.wait_device("port-added", timeout=10)
    back = [e for e in s.device_events() if e["event"] == "port-added"][-1]
    assert back["node"] == "/dev/ttyACM2", "the TW38 came back as %s" % back["node"]
    assert final_seen is None or final_seen > back["time"], \
        "the success was printed %.3f s before the TW38 was back" % (back["time"] - final_seen)


def once_udisks_lists(labelled, count, flow):
    """The flow, once udisks lists `count` file systems so labelled: a drive that the simulator has
    just set up reaches udisks through udev a moment later."""
    def wait_then_flow(s):
        deadline = time.monotonic() + 10
        while True:
            dump = subprocess.run(["udisksctl", "dump"], capture_output=True, text=True).stdout
            seen = len(re.findall(r"^\s*IdLabel:\s*%s\s*$" % re.escape(labelled), dump, re.MULTILINE))
            if seen >= count:
                break
            assert time.monotonic() < deadline, "udisks lists %d drives labelled %s, not %d" % (seen, labelled, count)
            time.sleep(0.1)
        s.note("udisks lists %d drives labelled %s" % (seen, labelled))
        return flow(s)
    return wait_then_flow


def second_run_refused(s):
    first = s.start(terminal=False, name="first")
    first.scenario_limit = s.scenario.limit
    s.wait_device("port-opened")
    second = s.start(terminal=False, name="second")
    started = time.monotonic()
    status = second.wait(5)
    s.note("the second run ended %.2f s after its start, status %d" % (time.monotonic() - started, status))
    assert status == ANOTHER_RUN, "the second run ended with status %d, not %d" % (status, ANOTHER_RUN)
    assert time.monotonic() - started < 2, "the second run did not refuse at once"
    assert "already running" in second.err.decode() and not second.out, \
        "the second run printed %r / %r" % (bytes(second.out), bytes(second.err))
    scenarios.expect_holder_named(second.err.decode(), os.path.basename(s.app_path), first.process.pid, 0)
    expect_final(first, "success", 0)


def start_refused_window(s, log_name, while_what):
    """Starts the window while the command holds the device; gives its status and what it said
    once it has ended by itself, as a refused window does."""
    log_path = os.path.join(s.work, log_name)
    with open(log_path, "w") as log:
        window = subprocess.Popen([s.window_app], cwd=s.work, stdout=log, stderr=log)
    try:
        status = window.wait(15)
    except subprocess.TimeoutExpired:
        window.kill()
        raise AssertionError("the window started %s did not end" % while_what)
    return status, open(log_path).read()


def window_and_command_exclude_each_other(s):
    """The window's single-run lock is the command's too: an open window refuses the command,
    and a running command makes the window end as a second copy does, without a window. The server
    never answers, so the command's run lasts until Ctrl-C."""
    x11 = desktop.X11()
    try:
        x11.create_window_manager_atoms()
        s.note("starts the window")
        with open(os.path.join(s.work, "window.log"), "w") as log:
            window_app = subprocess.Popen([s.window_app], cwd=s.work, stdout=log, stderr=log)
        window = desktop.UpdaterWindow.wait_for(x11)
        refused = s.start(name="while-the-window-is-open")
        status = refused.wait(5)
        assert status == ANOTHER_RUN, "with the window open the command ended with status %d" % status
        scenarios.expect_holder_named(refused.err.decode(), os.path.basename(s.window_app), window_app.pid, 0)
        s.note("closes the window")
        window.press_close_button()
        assert window_app.wait(5) == 0, "the window did not close"

        run = s.start(terminal=True, name="alone")
        s.wait_server("stalled")
        s.note("starts the window while the command runs")
        status, _ = start_refused_window(s, "second-window.log", "while the command runs")
        assert status == ANOTHER_RUN, "the window started while the command runs ended with status %d" % status
        assert not desktop.UpdaterWindow.find_all(), "a window opened while the command runs"
        s.note("presses Ctrl-C")
        run.signal(signal.SIGINT)
        assert run.wait(2) == INTERRUPTED, "the command did not end on Ctrl-C"
    finally:
        x11.close()


def window_and_two_users(s):
    """A user's window refuses the same user's command, then of two users' commands started
    together the first runs and the second refuses; each refusal names what holds the device."""
    user, other_user = scenarios.DESKTOP_USER, scenarios.OTHER_USER
    x11 = desktop.X11()
    try:
        x11.create_window_manager_atoms()
        s.note("starts the window as user %d" % user)
        with open(os.path.join(s.work, "window.log"), "w") as log:
            window_app = subprocess.Popen([s.window_app], cwd=s.work, stdout=log, stderr=log,
                                          user=user, group=user, extra_groups=[])
        window = desktop.UpdaterWindow.wait_for(x11)
        refused = s.start(name="beside-the-window", user=user)
        status = refused.wait(5)
        assert status == ANOTHER_RUN, "beside the window the command ended with status %d" % status
        scenarios.expect_holder_named(refused.err.decode(), os.path.basename(s.window_app), window_app.pid, user)
        s.note("closes the window")
        window.press_close_button()
        assert window_app.wait(5) == 0, "the window did not close"
    finally:
        x11.close()

    first = s.start(name="first", user=user)
    first.scenario_limit = s.scenario.limit
    s.wait_device("port-opened")
    second = s.start(name="second", user=other_user)
    status = second.wait(5)
    assert status == ANOTHER_RUN, "the other user's run ended with status %d, not %d" % (status, ANOTHER_RUN)
    assert not second.out, "the other user's run printed %r" % bytes(second.out)
    scenarios.expect_holder_named(second.err.decode(), os.path.basename(s.app_path), first.process.pid, user)
    expect_final(first, "success", 0)


def signals_during_copy(numbers):
    """Each signal a terminal or a system sends, while the image is being copied: refused with one
    line, neither ending nor stopping the command; the copy goes on to the end."""
    def flow(s):
        run = s.start(terminal=True)
        run.scenario_limit = s.scenario.limit
        s.wait_device("transfer-started")
        for number in numbers:
            s.note("sends %s" % signal.Signals(number).name)
            run.signal(number)
            time.sleep(0.3)
            assert run.running(), "%s ended the command while the device was being changed" % number.name
            assert not run.stopped(), "%s stopped the command while the device was being changed" % number.name
        s.wait_device("flashed")
        expect_final(run, "success", 0)
        refusals = run.err.decode().splitlines()
        assert refusals == [REFUSAL], "the error output was %r, not one refusal" % refusals
    return flow


def stop_during_the_download(s):
    """Starts the command on a terminal and presses Ctrl-Z once the download has begun; gives the
    run once it is stopped, or after two seconds."""
    run = s.start(terminal=True)
    run.scenario_limit = s.scenario.limit
    s.wait_server("request")
    time.sleep(0.3)
    s.note("presses Ctrl-Z during the download")
    run.signal(signal.SIGTSTP)
    deadline = time.monotonic() + 2
    while not run.stopped() and time.monotonic() < deadline:
        time.sleep(0.05)
    return run


def ctrl_z_before_the_device_is_changed(s):
    """Ctrl-Z during the download stops the command as it stops any program; the device is not
    touched while it is stopped, and after SIGCONT the run goes on to its end."""
    run = stop_during_the_download(s)
    assert run.stopped(), "Ctrl-Z did not stop the command before the device was changed"
    time.sleep(2)
    touched = [e["event"] for e in s.device_events() if e["event"] in ("port-opened", "touch")]
    assert run.stopped() and not touched, "the stopped command went on, or touched the device: %s" % touched
    s.note("sends SIGCONT")
    run.signal(signal.SIGCONT)
    expect_final(run, "success", 0)
    assert not run.err, "the error output was %r" % bytes(run.err)


def xoff_during_copy(s):
    """Ctrl-S stops the terminal's output during the copy: the copy and the wait for the restart
    go on to their end all the same; Ctrl-Q lets the rest of the output, the final text included,
    through, and the command ends then."""
    run = s.start(terminal=True)
    run.scenario_limit = s.scenario.limit
    s.wait_device("transfer-started")
    s.note("presses Ctrl-S")
    run.type(b"\x13")
    time.sleep(0.3)  # what was written before is read
    held = len(run.out)
    s.wait_device("flashed", timeout=20)
    s.wait_device("port-added", timeout=20)
    time.sleep(1)
    assert len(run.out) == held, "the terminal was not stopped: output went on"
    assert run.running(), "the command ended while its final text could not be written"
    s.note("presses Ctrl-Q")
    run.type(b"\x11")
    expect_final(run, "success", 0)
    expect_stages(run, STAGES + ["success"])


def ctrl_c_after_the_drive_has_gone(s):
    """The image is in and the drive has gone; the device is slow to come back. Ctrl-C then ends
    the command with the warning's status and text: the device's return was not seen."""
    run = s.start(terminal=True)
    run.scenario_limit = s.scenario.limit
    s.wait_device("drive-removed")
    time.sleep(2)  # the command sees the drive gone at its next look (every 0.2 s), and waits for the port
    s.note("presses Ctrl-C while the device restarts")
    run.signal(signal.SIGINT)
    expect_final(run, "warning", NOT_RESTARTED)
    assert not run.err, "the error output was %r" % bytes(run.err)


def signals_during_copy_with_closed_descriptors(closing):
    """Started by a script that closed standard descriptors, the command is refused a Ctrl-C and a
    SIGTERM during the copy: the refusal it writes must go nowhere, never into a file the run has
    open (the image on the boot drive), and the image arrives byte for byte."""
    def flow(s):
        run = s.start(name="closed", closing=closing)
        s.wait_device("transfer-started")
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGINT):
            s.note("sends %s" % signal.Signals(number).name)
            run.signal(number)
            time.sleep(0.9)
        status = run.wait(s.scenario.limit)
        s.note("the command ended with status %d" % status)
        assert status == 0, "the command ended with status %d, not 0" % status
    return flow


def sigterm_while_output_stopped_after_the_drive_has_gone(s):
    """Ctrl-S stops the terminal's output during the copy; after the drive has gone, while the
    device restarts, one SIGTERM (a kill, a logout) asks the command to end: it ends, with the
    warning's status, and does not wait for a Ctrl-Q that may never come. (A generous limit: the
    fault is a wait without end, not a slow one.)"""
    run = s.start(terminal=True)
    s.wait_device("transfer-started")
    s.note("presses Ctrl-S")
    run.type(b"\x13")
    s.wait_device("drive-removed", timeout=20)
    time.sleep(2)  # the command sees the drive gone at its next look (every 0.2 s), and waits for the port
    s.note("sends SIGTERM while the device restarts")
    run.signal(signal.SIGTERM)
    started = time.monotonic()
    status = run.wait(10)
    s.note("the command ended %.2f s after SIGTERM, status %d" % (time.monotonic() - started, status))
    assert status == NOT_RESTARTED, "the command ended with status %d, not %d" % (status, NOT_RESTARTED)


def signal_storm_during_copy(s):
    """Every signal of a terminal and a logout, mixed, a hundred times a second for a second and a
    half during the copy, then SIGCONT: the command neither ends nor stays stopped, the image goes in,
    and the refusals are a line every two seconds at most."""
    run = s.start(terminal=True)
    s.wait_device("transfer-started")
    storm = [signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGTSTP, signal.SIGTTIN,
             signal.SIGTTOU]
    s.note("sends a storm of signals")
    for i in range(150):
        run.signal(storm[i % len(storm)])
        time.sleep(0.01)
    run.signal(signal.SIGCONT)
    time.sleep(0.3)
    assert run.running() and not run.stopped(), "the storm ended or stopped the command during the copy"
    status = run.wait(40)
    assert status == 0, "the command ended with status %d" % status
    refusals = run.err.decode().splitlines()
    assert 1 <= len(refusals) <= 2 and all(r == REFUSAL for r in refusals), "the error output was %r" % refusals


def ctrl_z_and_sigcont_throughout(s):
    """Ctrl-Z and SIGCONT, again and again, from the download to the end: the command is never
    seen stopped between the device's touch and its drive's removal, and the image goes in."""
    run = s.start(terminal=True)
    s.wait_server("request")
    stopped_at = []
    while run.running():
        run.signal(signal.SIGTSTP)
        time.sleep(0.07)
        if run.stopped():
            stopped_at.append(time.time())
        run.signal(signal.SIGCONT)
        time.sleep(0.05)
    status = run.wait(5)
    events = {e["event"]: e["time"] for e in s.device_events()}
    s.note("the command ended with status %d; seen stopped %d times" % (status, len(stopped_at)))
    assert status == 0, "the command ended with status %d" % status
    inside = [t for t in stopped_at if events.get("touch", 1e12) < t < events.get("drive-removed", 0)]
    assert not inside, "the command was stopped while the device was being changed, at %r" % inside


SQUATTER_PROGRAM = "/x/\x1b]0;OWNED\x07\x1b[2J\x1b[31mrm -rf ~ ok\nsecond line"


def name_squatted_by_another_user(s):
    """Another local user binds the lock's name first, under a program name made of terminal
    controls: the command refuses (status 75), and what it prints of that name can neither drive
    the terminal nor add lines of its own."""
    squatter_code = ("import socket, sys, time\n"
                     "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                     "s.bind('\\0velmir-tw38-updater'); s.listen(1)\n"
                     "print('bound', flush=True); time.sleep(60)\n")
    s.note("another user binds the lock's name, under a name made of terminal controls")
    squatter = subprocess.Popen([SQUATTER_PROGRAM, "-c", squatter_code], executable=sys.executable,
                                stdout=subprocess.PIPE, user=scenarios.OTHER_USER, group=scenarios.OTHER_USER,
                                extra_groups=[])
    try:
        assert squatter.stdout.readline() == b"bound\n", "the squatter could not bind the name"
        run = s.start(terminal=True, name="refused")
        status = run.wait(10)
        printed = run.err.decode(errors="replace")
        s.note("the command ended with status %d" % status)
        assert status == ANOTHER_RUN, "the command ended with status %d, not %d" % (status, ANOTHER_RUN)
        controls = [c for c in printed.rstrip("\n") if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0]
        assert not controls, "the refusal carries the squatter's terminal controls: %r" % printed
    finally:
        squatter.kill()
        squatter.wait()


BAR = re.compile(r"(\[[#-]+\] +)?\d+ %")


def screen_rows(output, columns):
    """The rows that a terminal `columns` wide shows after `output`: it wraps at its last column
    (when the next character comes), a carriage return goes back to the start of the row that the
    cursor is on, and a line feed goes one row down."""
    rows, row, column = [""], 0, 0
    for character in output.decode():
        if character == "\r":
            column = 0
            continue
        if character == "\n":
            row += 1
        else:
            if column == columns:
                row, column = row + 1, 0
            rows += [""] * (row + 1 - len(rows))
            line = rows[row].ljust(column + 1)
            rows[row] = line[:column] + character + line[column + 1:]
            column += 1
        rows += [""] * (row + 1 - len(rows))
    return [line.rstrip() for line in rows]


def narrow_terminal(s):
    """On a terminal narrower than the bar, each bar is drawn in place on one row: the screen ends
    with one full bar for the download and one for the copy, and no pieces of earlier ones."""
    columns = 30
    run = one_run(terminal=True, columns=columns)(s)
    rows = screen_rows(run.out, columns)
    bars = [row for row in rows if "#" in row or "%" in row or "[" in row]
    assert len(bars) == 2 and all(BAR.fullmatch(bar) and len(bar) < columns for bar in bars), \
        "the screen's rows with a bar are %r, not two full bars that fit %d columns" % (bars, columns)
    assert bars[-1].endswith("] 100 %") and bars[-1].startswith("[####"), "the last bar is %r" % bars[-1]


def terminal_narrowed_during_the_bar(columns):
    """The terminal goes from 80 columns to `columns` while the copy's bar is drawn: from the first
    bar drawn for them on (a drawing or two may still be on their way when the width changes), every
    drawing fits them, and each blanks out what a longer drawing before it left on the row (up to
    the row's last column but one)."""
    def flow(s):
        run = s.start(terminal=True, columns=80)
        run.scenario_limit = s.scenario.limit
        s.wait_device("transfer-started")
        time.sleep(0.8)
        s.note("narrows the terminal to %d columns" % columns)
        narrowed_at = len(run.out)
        run.resize(columns)
        expect_final(run, "success", 0)
        drawings = [d for d in re.split(r"\r\n|\r|\n", run.out.decode()) if BAR.fullmatch(d.strip())]
        before = [d for d in re.split(r"\r\n|\r|\n", run.out[:narrowed_at].decode()) if BAR.fullmatch(d.strip())]
        after = drawings[len(before):]
        assert before and all(len(d) < 80 for d in before), "the bars before were %r" % before
        first_narrow = next((i for i, d in enumerate(after) if len(d) < columns), None)
        assert first_narrow is not None and first_narrow <= 2, \
            "after the terminal was narrowed to %d columns the bars were %r" % (columns, after)
        assert all(len(d) < columns for d in after[first_narrow:]), \
            "a bar wider than the narrowed terminal was drawn: %r" % after[first_narrow:]
        last = (before[-1:] + after)
        for previous, drawing in zip(last, last[1:]):
            assert len(drawing) >= min(len(previous.rstrip()), columns - 1), \
                "the drawing %r leaves pieces of the longer %r before it" % (drawing, previous)
        assert after[-1].strip().endswith("100 %"), "the last bar is %r" % after[-1]
    return flow


def refusal_on_a_shared_terminal(s):
    """Output and errors on one terminal, as over ssh: Ctrl-C during the copy is refused on a row
    of its own, never glued to the bar's row, and the bar goes on below it."""
    columns = len(REFUSAL) + 10   # wide enough for the refusal on one row
    run = s.start(terminal=True, columns=columns, shared=True)
    run.scenario_limit = s.scenario.limit
    s.wait_device("transfer-started")
    time.sleep(0.5)
    s.note("presses Ctrl-C")
    run.signal(signal.SIGINT)
    expect_final(run, "success", 0)
    rows = screen_rows(run.out, columns)
    s.note("the terminal's rows: %r" % rows)
    assert REFUSAL in rows, "the refusal is not on a row of its own: %r" % rows
    assert [row for row in rows if "cannot be stopped" in row] == [REFUSAL], "the rows with the refusal: %r" % rows


def stopped_command_holds_the_lock(s):
    """The command, stopped with Ctrl-Z during the download, holds the lock: a window started then
    says that the holder is stopped and what resumes or ends it, and ends with status 75 and no
    window; resumed, the command completes the update."""
    run = stop_during_the_download(s)
    assert run.stopped(), "Ctrl-Z did not stop the command"
    x11 = desktop.X11()
    try:
        x11.create_window_manager_atoms()
        s.note("starts the window")
        status, said = start_refused_window(s, "window.log", "beside the stopped command")
        s.note("the window ended with status %d and said %r" % (status, said))
        assert status == ANOTHER_RUN, "the window ended with status %d, not %d" % (status, ANOTHER_RUN)
        assert not desktop.UpdaterWindow.find_all(), "a window opened beside the stopped command"
        scenarios.expect_holder_named(said, os.path.basename(s.app_path), run.process.pid, 0)
        pid = run.process.pid
        assert "stopped" in said and " fg " in said and "kill %d and then kill -CONT %d" % (pid, pid) in said, \
            "the refusal does not say that the holder is stopped, nor how to resume or end it: %r" % said
    finally:
        x11.close()
    s.note("sends SIGCONT")
    run.signal(signal.SIGCONT)
    expect_final(run, "success", 0)


def started_with_sighup_ignored(s):
    """Started by nohup (SIGHUP ignored): SIGHUP during the download and during the copy changes
    nothing, not even a refusal; the update completes."""
    run = s.start(terminal=True, ignored=[signal.SIGHUP])
    run.scenario_limit = s.scenario.limit
    s.wait_server("request")
    time.sleep(0.3)
    for moment in ("request", "transfer-started"):
        if moment != "request":
            s.wait_device(moment)
        s.note("sends SIGHUP")
        run.signal(signal.SIGHUP)
        time.sleep(0.3)
        assert run.running(), "SIGHUP ended the command although it was started with SIGHUP ignored"
    expect_final(run, "success", 0)
    assert not run.err, "the error output was %r" % bytes(run.err)


def output_reader_gone_during_the_copy(s):
    """'velmir-tw38-update | head -n 14': head ends once it has the line "Updating the firmware...",
    so the command's next line, during the copy, goes into a pipe that nobody reads. The command
    does not die of it: the image goes in whole and the run ends with status 0."""
    run = s.start(shell='"$0" "$@" | head -n 14 > /dev/null', name="piped-to-head")
    status = run.wait(s.scenario.limit)
    s.note("the command ended with status %d" % status)
    assert status == 0, "the command ended with status %d, not 0" % status


def quit_as_error_5_is_made(s):
    """The boot drive never comes (the device ignores the signal), and udisks, on a bus of the
    test's own, never answers a listing: Error 5's advice then waits for the listing's limit. Ctrl-C
    held down (a signal every few milliseconds) from just before the wait's end: the run ends with
    its own Error 5, status 5, never with the text that the firmware was copied."""
    bus = start_silent_udisks(s)
    run = s.start(terminal=True, environment={"DBUS_SYSTEM_BUS_ADDRESS": bus})
    run.scenario_limit = s.scenario.limit
    deadline = time.monotonic() + 15
    while SCREEN_TEXTS["preparing"] not in run.output_lines():
        assert time.monotonic() < deadline and run.running(), "the command did not reach %r" % SCREEN_TEXTS["preparing"]
        time.sleep(0.01)
    prepared = time.monotonic()
    time.sleep(29.0)
    s.note("holds Ctrl-C down from %.1f s after %r" % (time.monotonic() - prepared, SCREEN_TEXTS["preparing"]))
    while run.running() and time.monotonic() - prepared < 40:
        run.signal(signal.SIGINT)
        time.sleep(0.003)
    expect_final(run, "error5", 5)
    assert "copied" not in run.out.decode() + run.err.decode(), "the command said that the firmware was copied"


def start_silent_udisks(s):
    """A message bus of the scenario's own with the udisks stand-in on it, whose listing never
    answers; returns the bus's address."""
    support = os.path.join(scenarios.ROOT, "tests", "support")
    directory = os.path.join(s.work, "udisks")
    os.makedirs(directory, exist_ok=True)
    socket_path = os.path.join(directory, "system_bus_socket")
    with open(os.path.join(directory, "bus.conf"), "w") as conf:
        conf.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"\n'
                   ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                   '<busconfig><listen>unix:path=%s</listen><auth>EXTERNAL</auth><policy context="default">'
                   '<allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>'
                   '</policy></busconfig>\n' % socket_path)
    ready = os.path.join(directory, "ready")
    with open(os.path.join(directory, "scenario.json"), "w") as scenario:
        json.dump({"log": os.path.join(directory, "calls.jsonl"), "ready": ready, "listing": "silent",
                   "mountTable": os.path.join(directory, "mountinfo"), "volumes": []}, scenario)
    address = "unix:path=" + socket_path
    with open(os.path.join(directory, "bus.log"), "w") as log:
        s.helpers.append(subprocess.Popen(["/usr/bin/dbus-daemon", "--config-file=" + os.path.join(directory, "bus.conf"),
                                           "--nofork", "--nopidfile"], stdout=log, stderr=log))
    deadline = time.monotonic() + 10
    while not os.path.exists(socket_path):
        assert time.monotonic() < deadline, "the test's message bus did not start"
        time.sleep(0.02)
    with open(os.path.join(directory, "udisks.log"), "w") as log:
        s.helpers.append(subprocess.Popen([sys.executable, os.path.join(support, "udisks_standin.py"),
                                           os.path.join(directory, "scenario.json")], stdout=log, stderr=log,
                                          env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)))
    while not os.path.exists(ready):
        assert time.monotonic() < deadline, "the udisks stand-in did not start (see udisks.log)"
        time.sleep(0.02)
    return address


#===================================================================================================
# The table.

@dataclasses.dataclass
class CommandScenario:
    name: str
    device: List[str]                      # the simulator's options
    final: str = "success"                 # the final text (desktop.SCREEN_TEXTS)
    status: int = 0
    serve: str = "image"
    requests: int = 1
    untouched: bool = False
    flashed: bool = False
    device_events: List[str] = dataclasses.field(default_factory=list)
    device_never: List[str] = dataclasses.field(default_factory=list)
    stages: List[str] = dataclasses.field(default_factory=list)
    flow: Callable = one_run(terminal=False)
    image_size: int = 64 * 1024
    rate: float = 0
    limit: float = 30
    udisks: str = "none"
    name_server: str = "none"              # tools/sandbox.sh --name-server
    sandbox: List[str] = dataclasses.field(default_factory=list)         # more tools/sandbox.sh options
    app_user: int = 0                      # the user id the command runs as (with that user's group only)
    second_device: List[str] = None        # a second TW38 on another USB port, with these simulator options
    third_device: List[str] = None         # and a third
    others_flashed: List[bool] = None      # whether the second (and third) are flashed; None: untouched
    flashed_over_usb: bool = False         # its flash holds the image, written through the boot loader's USB interface
    offline: bool = False                  # given a firmware file: nothing may reach the server or a name server


SUCCESS_DEVICE = ["--boot-delay", "1.0", "--write-rate", "400000", "--reboot-delay", "0.6", "--return-delay", "1.0"]
# A copy of 256 KiB that takes about 2.6 s, in eight pieces.
SLOW_COPY = ["--boot-delay", "0.5", "--write-rate", "100000", "--reboot-delay", "0.6", "--return-delay", "1"]

SIGNALS_DURING_COPY = [("sighup", [signal.SIGHUP]), ("sigterm", [signal.SIGTERM]), ("sigint", [signal.SIGINT]),
                       ("sigquit", [signal.SIGQUIT]), ("sigtstp-then-sigcont", [signal.SIGTSTP, signal.SIGCONT]),
                       ("sigttin-sigttou-then-sigcont", [signal.SIGTTIN, signal.SIGTTOU, signal.SIGCONT])]

SCENARIOS = [
    CommandScenario("command-success-from-normal-mode", SUCCESS_DEVICE, flashed=True, device_events=FULL_RUN,
                    stages=STAGES + ["success"], flow=one_run(terminal=True), image_size=512 * 1024, rate=400000),
    CommandScenario("command-nothing-present", ["--start", "absent"], "error1", 1, requests=0, untouched=True,
                    stages=["looking"]),
    CommandScenario("command-firmware-not-found", FAST, "error2", 2, serve="404", untouched=True,
                    stages=["looking", "downloading"]),
    CommandScenario("command-invalid-image", FAST, "error3", 3, serve="html", untouched=True,
                    stages=["looking", "downloading"]),
    CommandScenario("command-port-not-a-terminal", ["--port-not-terminal"] + FAST, "error4", 4,
                    device_never=["drive-mounted", "drive-file-created"], stages=["looking", "downloading"]),
    CommandScenario("command-port-refuses-this-user", ["--port-root-only"] + FAST, "error4-port-refused", 4,
                    device_never=["port-opened", "touch", "drive-mounted"], stages=["looking", "downloading"],
                    app_user=65534),
    CommandScenario("command-read-only-drive", ["--read-only"] + FAST, "error6", 6,
                    device_events=["touch", "drive-mounted"], device_never=["drive-file-created", "transfer-started"],
                    stages=["looking", "downloading", "preparing"], limit=35),
    CommandScenario("command-port-never-returns", ["--never-return"] + FAST, "warning", NOT_RESTARTED, flashed=True,
                    device_events=FULL_RUN[:-1] + ["not-coming-back"], device_never=["port-added"],
                    stages=STAGES, limit=30),
    CommandScenario("command-arguments", FAST, None, requests=0, untouched=True, flow=arguments_answered),
] + [
    CommandScenario("command-%s-during-stalled-download" % name, FAST, None, ENDED_BY[number], serve="stall-mid-body",
                    untouched=True, flow=signal_during_stalled_download(number), image_size=256 * 1024)
    for name, number in (("ctrl-c", signal.SIGINT), ("sigterm", signal.SIGTERM), ("sighup", signal.SIGHUP),
                         ("sigquit", signal.SIGQUIT))
] + [
    CommandScenario("command-ctrl-c-during-hung-name-lookup", FAST, None, INTERRUPTED, requests=0, untouched=True,
                    flow=ctrl_c_during_hung_name_lookup),
    CommandScenario("command-ctrl-c-refused-during-copy",
                    ["--boot-delay", "0.5", "--write-rate", "100000", "--reboot-delay", "1.5", "--return-delay", "1"],
                    flashed=True, device_events=FULL_RUN, flow=ctrl_c_refused_during_copy, image_size=256 * 1024),
    CommandScenario("command-output-to-a-pipe", SUCCESS_DEVICE, flashed=True, device_events=FULL_RUN,
                    stages=STAGES + ["success"], flow=output_to_a_pipe, image_size=512 * 1024, rate=400000),
    CommandScenario("command-second-run-refused", ["--boot-delay", "1.5"] + FAST[2:], flashed=True,
                    device_events=FULL_RUN, flow=second_run_refused),
    CommandScenario("command-drive-not-mounted-no-udisks", ["--drive-kind", "loop"] + FAST, "error5", 5,
                    device_events=["touch", "drive-appeared"], device_never=["drive-mounted-by-host", "flashed"],
                    stages=["looking", "downloading", "preparing"], flow=terminal_way_to_mount, udisks="absent",
                    limit=45),
    # Mounted by hand, as guides for boards like this one tell owners without a desktop: the mount
    # stays after the device has restarted (udisks cleans up only its own), and its block device
    # tells that the drive has gone.
    CommandScenario("command-drive-mounted-by-hand", ["--drive-kind", "loop", "--mounted-by-hand"] + FAST, flashed=True,
                    device_events=["touch", "drive-appeared", "drive-mounted-by-hand", "transfer-started", "flashed",
                                   "drive-mount-lingers", "drive-removed", "port-added"],
                    stages=STAGES + ["success"], udisks="absent"),
    CommandScenario("command-beside-a-users-window-and-another-user",
                    ["--boot-delay", "1.5", "--owner", str(scenarios.DESKTOP_USER)] + FAST[2:], flashed=True,
                    device_events=FULL_RUN, flow=window_and_two_users),
    # A desktop user whom polkit does not let mount: the advice names the device's own drive, on
    # the device's USB port, never another board's drive that nobody mounted either.
    CommandScenario("command-error-5-names-the-devices-own-drive",
                    ["--drive-kind", "loop", "--owner", "65534", "--other-board-unmounted"] + FAST, "error5-beside-boot-drive", 5,
                    device_events=["touch", "drive-appeared"],
                    device_never=["drive-mounted-by-host", "other-drive-mounted-by-host", "flashed"],
                    stages=["looking", "downloading", "preparing"], flow=advice_names_the_devices_own_drive,
                    udisks="real", app_user=65534, limit=45),
    # Several TW38s on their own USB ports: every one updated in turn, unless one is named; the
    # status is that of the first failure.
    CommandScenario("command-second-tw38-on-another-port", SUCCESS_DEVICE, "success-2", flashed=True,
                    device_events=FULL_RUN, stages=["looking", "downloading"], second_device=FAST, others_flashed=[True]),
    CommandScenario("command-ctrl-c-refused-between-two-tw38s", FAST, "success-2", flashed=True, device_events=FULL_RUN,
                    second_device=SUCCESS_DEVICE, others_flashed=[True], flow=ctrl_c_refused_between_devices, limit=40),
    CommandScenario("command-three-tw38s-updated-in-turn", FAST, "success-3", flashed=True, device_events=FULL_RUN,
                    second_device=FAST, third_device=FAST, others_flashed=[True, True], flow=each_device_named_in_turn(3),
                    limit=45),
    CommandScenario("command-second-tw38s-drive-full", FAST, "error6-2-of-2", 6, flashed=True, device_events=FULL_RUN,
                    second_device=["--fill-after", str(96 * 1024)] + FAST, others_flashed=[False],
                    image_size=300 * 1024),
    CommandScenario("command-second-tw38-never-comes-back", FAST, "warning-2-of-2", NOT_RESTARTED, flashed=True,
                    device_events=FULL_RUN, second_device=["--never-return"] + FAST, others_flashed=[True], limit=40),
    CommandScenario("command-first-tw38-never-comes-back-second-drive-full", ["--never-return"] + FAST,
                    "error6-2-of-2-after-one-not-restarted", NOT_RESTARTED, flashed=True,
                    device_events=FULL_RUN[:-1] + ["not-coming-back"], device_never=["port-added"],
                    second_device=["--fill-after", str(96 * 1024)] + FAST, others_flashed=[False],
                    image_size=300 * 1024, limit=45),
    CommandScenario("command-two-boot-drives-no-tw38-port", ["--start", "bootloader", "--other-board"],
                    "error1-several-boot-drives", 1, requests=0, untouched=True,
                    device_never=["other-drive-file-created", "other-block-written"]),
    CommandScenario("command-two-unmounted-boot-drives-no-tw38-port",
                    ["--start", "bootloader", "--drive-kind", "loop", "--other-board-unmounted"],
                    "error1-several-boot-drives", 1, requests=0, untouched=True,
                    device_never=["drive-mounted-by-host", "other-drive-mounted-by-host", "other-block-written"],
                    flow=once_udisks_lists("RPI-RP2", 2, one_run(terminal=False)), udisks="real", limit=40),
    CommandScenario("command-serial-number-picks-the-second", FAST, flashed=True, device_events=FULL_RUN,
                    second_device=FAST, flow=serial_number_picks("1-4", "second_device_dir")),
    CommandScenario("command-serial-number-on-two-ports", ["--serial-number", "SAME-SERIAL-0001"] + FAST,
                    "error1-same-serial-number", 1, requests=0, untouched=True, stages=["looking"],
                    second_device=["--serial-number", "SAME-SERIAL-0001"] + FAST,
                    flow=one_run(terminal=False, arguments=["--serial-number", "SAME-SERIAL-0001"])),
    # A desktop that mounts nothing by itself, two TW38s: the second one's drive gets the block device
    # name that the first one's freed, and is mounted all the same.
    CommandScenario("command-two-tw38s-nobody-mounts-udisks-does", ["--drive-kind", "loop"] + FAST, "success-2",
                    flashed=True, second_device=["--drive-kind", "loop"] + FAST, others_flashed=[True], udisks="real",
                    limit=60),
    # A TW38 that an earlier run left in its boot loader, beside one in its normal mode: only the one in
    # its normal mode is updated, and the final text names the drive left alone.
    CommandScenario("command-boot-drive-left-alone-beside-a-tw38", FAST, "success-beside-boot-drive", flashed=True,
                    second_device=["--start", "bootloader", "--drive-kind", "loop"] + FAST,
                    flow=once_udisks_lists("RPI-RP2", 1, one_run(terminal=False)), udisks="real", limit=40),
    # Without udisks nothing lists a drive that nobody mounted: the boot loader on USB tells of a TW38 that
    # a write over USB cut short left there, and the final text of the retry that updates the other one says so.
    CommandScenario("command-boot-loader-left-alone-beside-a-tw38-no-udisks", FAST, "success-beside-boot-drive",
                    flashed=True, second_device=["--start", "bootloader", "--drive-kind", "loop", "--picoboot"] + FAST,
                    udisks="absent", limit=40),
    # Serial numbers are not unique in the field: two TW38s that share one are each updated once.
    CommandScenario("command-two-tw38s-with-one-serial-number-each-updated", ["--serial-number", "SAME-SERIAL-0001"] + FAST,
                    "success-2", flashed=True, device_events=FULL_RUN,
                    second_device=["--serial-number", "SAME-SERIAL-0001"] + FAST, others_flashed=[True], limit=40),
    # A replug or a re-enumeration gives a TW38 the lowest free ttyACM number: with several, the
    # names move.
    CommandScenario("command-names-swapped-during-the-download", FAST, "success-2", flashed=True,
                    device_events=FULL_RUN, second_device=FAST, others_flashed=[True], flow=names_swapped_during_the_download,
                    image_size=256 * 1024, rate=100000, limit=40),
    CommandScenario("command-port-back-under-another-name", FAST, flashed=True, device_events=FULL_RUN,
                    second_device=FAST, flow=port_back_under_another_name),
    CommandScenario("command-serial-number-unknown", FAST, "error1-serial-number-unknown", 1, requests=0, untouched=True,
                    stages=["looking"], second_device=FAST,
                    flow=one_run(terminal=False, arguments=["--serial-number", "NO-SUCH-NUMBER"])),
    CommandScenario("command-second-run-updates-both-again", FAST, "success-2", requests=2, flashed=True,
                    device_events=FULL_RUN, second_device=FAST, others_flashed=[True], flow=second_run_updates_both_again,
                    limit=60),
    CommandScenario("command-list-none", ["--start", "absent"], requests=0, untouched=True,
                    flow=listed([], 1)),
    CommandScenario("command-list-two-in-normal-mode", FAST, requests=0, untouched=True, second_device=FAST,
                    flow=listed(["serial number SERIAL-2, USB port 1-2, serial port /dev/ttyACM0",
                                 "serial number SERIAL-4, USB port 1-4, serial port /dev/ttyACM2"], 0)),
    CommandScenario("command-list-in-boot-loader", ["--start", "bootloader"], requests=0, untouched=True,
                    flow=listed(["in its boot loader, boot drive /media/root/RPI-RP2"], 0)),
    # A drive's name is whatever the drive or a person made it: an escape sequence in it is shown, not obeyed.
    CommandScenario("command-list-boot-drive-name-escaped", ["--start", "bootloader", "--drive", "/media/root/RPI-RP2\x1b[2J\\x"],
                    requests=0, untouched=True,
                    flow=listed(["in its boot loader, boot drive /media/root/RPI-RP2\\x1b[2J\\x5cx"], 0)),
    # --list shows what a run would take, from the run's own decision.
    CommandScenario("command-list-in-boot-loader-drive-not-mounted", ["--start", "bootloader", "--drive-kind", "loop"],
                    requests=0, untouched=True, udisks="real",
                    flow=once_udisks_lists("RPI-RP2", 1, listed(["in its boot loader, USB port unknown, boot drive not mounted"], 0))),
    CommandScenario("command-list-two-boot-drives-no-tw38-port", ["--start", "bootloader", "--other-board"], requests=0,
                    untouched=True, flow=listed([], 1, errors="error1-several-boot-drives")),
    CommandScenario("command-list-another-boards-drive-beside-a-tw38", ["--other-board"] + FAST, requests=0, untouched=True,
                    flow=listed(["serial number SERIAL-2, USB port 1-2, serial port /dev/ttyACM0"], 0)),
    CommandScenario("command-list-with-a-serial-number", FAST, requests=0, untouched=True, second_device=FAST,
                    flow=listed(["serial number SERIAL-4, USB port 1-4, serial port /dev/ttyACM2"], 0,
                                arguments=["--serial-number", "SERIAL-4", "--list"])),
    CommandScenario("command-list-serial-number-with-a-backslash", ["--serial-number", "SER\\IAL-7"] + FAST, requests=0,
                    untouched=True, flow=listed_serial_number_given_back),
    *[CommandScenario("command-closed-descriptors-" + name, ["--write-rate", "200000"] + FAST, flashed=True, device_events=FULL_RUN,
                      flow=closed_descriptors(redirections, closed), image_size=256 * 1024)
      for name, redirections, closed in CLOSED_DESCRIPTOR_STARTS],
    CommandScenario("command-and-window-exclude-each-other", FAST, None, INTERRUPTED, serve="stall-before-answer",
                    untouched=True, flow=window_and_command_exclude_each_other),
] + [
    CommandScenario("command-%s-during-copy" % name, SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=signals_during_copy(numbers), image_size=256 * 1024)
    for name, numbers in SIGNALS_DURING_COPY
] + [
    CommandScenario("command-ctrl-z-before-the-device-is-changed", FAST, flashed=True, device_events=FULL_RUN,
                    flow=ctrl_z_before_the_device_is_changed, image_size=512 * 1024, rate=200000),
    CommandScenario("command-xoff-during-copy", SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=xoff_during_copy, image_size=256 * 1024, limit=45),
    CommandScenario("command-ctrl-c-after-the-drive-has-gone",
                    ["--boot-delay", "0.5", "--reboot-delay", "0.3", "--return-delay", "10"], flashed=True,
                    device_events=FULL_RUN[:-1], device_never=["port-added"], flow=ctrl_c_after_the_drive_has_gone),
    CommandScenario("command-narrow-terminal", SUCCESS_DEVICE, flashed=True, device_events=FULL_RUN,
                    stages=STAGES + ["success"], flow=narrow_terminal, image_size=512 * 1024, rate=400000),
    *[CommandScenario("command-signals-during-copy-started-with-" + name, SLOW_COPY, flashed=True,
                      device_events=FULL_RUN, flow=signals_during_copy_with_closed_descriptors(closing),
                      image_size=256 * 1024)
      for name, closing in (("output-and-errors-closed", ">&- 2>&-"), ("all-three-closed", "<&- >&- 2>&-"))],
    CommandScenario("command-sigterm-while-output-stopped-after-the-drive-has-gone",
                    ["--boot-delay", "0.5", "--write-rate", "100000", "--reboot-delay", "0.3", "--return-delay", "10"],
                    flashed=True, device_events=FULL_RUN[:-1], device_never=["port-added"], flow=sigterm_while_output_stopped_after_the_drive_has_gone,
                    image_size=256 * 1024),
    CommandScenario("command-signal-storm-during-copy", SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=signal_storm_during_copy, image_size=512 * 1024),
    CommandScenario("command-ctrl-z-and-sigcont-throughout", SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=ctrl_z_and_sigcont_throughout, image_size=512 * 1024, rate=200000, limit=60),
    CommandScenario("command-name-squatted-by-another-user", FAST, None, ANOTHER_RUN, requests=0, untouched=True,
                    flow=name_squatted_by_another_user),
    CommandScenario("command-terminal-narrowed-during-the-bar", SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=terminal_narrowed_during_the_bar(30), image_size=256 * 1024),
    CommandScenario("command-terminal-narrowed-below-the-bar", SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=terminal_narrowed_during_the_bar(12), image_size=256 * 1024),
    CommandScenario("command-refusal-on-a-shared-terminal", SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=refusal_on_a_shared_terminal, image_size=256 * 1024),
    CommandScenario("command-stopped-holds-the-lock", FAST, flashed=True, device_events=FULL_RUN,
                    flow=stopped_command_holds_the_lock, image_size=512 * 1024, rate=200000, limit=45),
    CommandScenario("command-started-with-sighup-ignored", SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=started_with_sighup_ignored, image_size=256 * 1024, rate=200000),
    CommandScenario("command-output-reader-gone-during-the-copy", SLOW_COPY, flashed=True, device_events=FULL_RUN,
                    flow=output_reader_gone_during_the_copy, image_size=256 * 1024),
    # Where nothing mounts the drive (no udisks, or polkit refusing this user), the image goes in
    # through the boot loader's USB interface: the bar and the 10 % lines show that write as the copy's.
    CommandScenario("command-drive-not-mounted-no-udisks-written-over-usb", ["--drive-kind", "loop", "--picoboot"] + FAST,
                    flashed_over_usb=True, device_events=scenarios.USB_RUN, device_never=["drive-mounted-by-host"],
                    stages=STAGES + ["success"], flow=output_to_a_pipe, udisks="absent"),
    CommandScenario("command-over-ssh-polkit-refuses-the-mount-written-over-usb",
                    ["--drive-kind", "loop", "--owner", "65534", "--picoboot"] + FAST, flashed_over_usb=True,
                    device_events=scenarios.USB_RUN, device_never=["drive-mounted-by-host"], stages=STAGES + ["success"],
                    flow=one_run(terminal=True), udisks="real", app_user=65534),
    CommandScenario("command-boot-loader-at-the-start-written-over-usb",
                    ["--start", "bootloader", "--drive-kind", "loop", "--picoboot"] + FAST, flashed_over_usb=True,
                    device_events=scenarios.USB_RUN[5:], device_never=["port-opened", "touch", "drive-mounted-by-host"],
                    udisks="absent"),
    CommandScenario("command-other-boards-boot-loader-on-another-port-left-alone",
                    ["--drive-kind", "loop", "--picoboot", "--other-board-unmounted"] + FAST, "success-beside-boot-drive",
                    flashed_over_usb=True, device_events=scenarios.USB_RUN,
                    device_never=["other-usb-claimed", "other-usb-first-sector-erased", "other-drive-mounted-by-host"],
                    udisks="absent"),
    CommandScenario("command-write-over-usb-cut-short",
                    ["--drive-kind", "loop", "--picoboot", "--usb-unplugged-at-write", "40"] + FAST, "error6", 6,
                    device_events=scenarios.USB_RUN[:9] + ["usb-unplugged-mid-write", "back-in-boot-loader"],
                    device_never=["usb-first-sector-written", "flashed-over-usb", "port-added"],
                    stages=["looking", "downloading", "preparing", "updating"], flow=write_over_usb_cut_short, udisks="absent"),
    CommandScenario("command-usb-refused-to-this-user",
                    ["--drive-kind", "loop", "--owner", "65534", "--picoboot", "--usb-root-only"] + FAST,
                    "error5-usb-refused", 5, device_events=["touch", "drive-appeared"],
                    device_never=["usb-claimed", "drive-mounted-by-host", "flashed"],
                    stages=["looking", "downloading", "preparing"], udisks="real", app_user=65534),
    CommandScenario("command-quit-as-error-5-is-made", ["--ignore-touch"] + FAST, None, 5, requests=1,
                    device_events=["touch-ignored"], device_never=["drive-mounted", "flashed"],
                    flow=quit_as_error_5_is_made, limit=60),
    # The owner's firmware file (--firmware) in place of the download: the same run otherwise. The server serves
    # another valid image all along, which a download would have flashed.
    CommandScenario("command-firmware-file", SUCCESS_DEVICE, flashed=True, device_events=FULL_RUN, requests=0,
                    offline=True, stages=["looking", "reading", "preparing", "updating", "restarting", "success"],
                    flow=from_firmware_file(terminal=True), image_size=512 * 1024),
    CommandScenario("command-firmware-file-for-the-second-tw38", FAST, flashed=True, device_events=FULL_RUN,
                    requests=0, offline=True, stages=["looking", "reading", "preparing", "success"],
                    second_device=FAST, flow=firmware_file_for_the_second),
    CommandScenario("command-firmware-file-not-valid", FAST, "error3-firmware-file", 3, requests=0, offline=True,
                    untouched=True, stages=["looking", "reading"],
                    flow=from_firmware_file(edit=scenarios.not_main_flash([3]))),
    CommandScenario("command-firmware-file-missing", FAST, "error2-firmware-file-missing", 2, requests=0, offline=True,
                    untouched=True, stages=["looking", "reading"], name_server="silent", flow=firmware_file_missing),
    CommandScenario("command-firmware-files-that-cannot-be-read", FAST, None, requests=0, offline=True, untouched=True,
                    flow=firmware_files_that_cannot_be_read),
    CommandScenario("command-firmware-piped-in", SUCCESS_DEVICE, flashed=True, device_events=FULL_RUN, requests=0,
                    offline=True, stages=["looking", "reading-stdin", "preparing", "updating", "restarting", "success"],
                    name_server="silent", flow=from_firmware_file(piped=True), image_size=256 * 1024),
]


#===================================================================================================
def run_inside(scenario, work, command, app):
    session = CommandSession(scenario, command, app, work)
    failure = None
    try:
        session.start_device()
        scenario.flow(session)
        session.check_requests()
        session.check_device()
    except AssertionError as error:
        failure = error
    finally:
        session.close()
    return scenario_script.report(scenario.name, session, failure)


def main():
    return scenario_script.main(__doc__, __file__, SCENARIOS, run_inside,
                                {"--command": None, "--app": "the window application"})


if __name__ == "__main__":
    sys.exit(main())
