#!/usr/bin/python3
"""End-to-end scenarios: the real updater, in a real window, against the simulated TW38 and a
local HTTPS server, each in a sandbox of its own (tools/sandbox.sh).

Each scenario is driven the way a person would use the product: wait for the window, press its
button, press the window's close button, read the status text off the screen. Then it checks what
the server was asked for and what the device went through (tools/device_simulator).

    scenarios.py list                                   the names, one a line (for CTest)
    scenarios.py run NAME --app BINARY --work DIR       one scenario, in a sandbox; files in DIR/NAME
    scenarios.py run demo --app BINARY --work DIR --out SHOTS   the demo: a screenshot of each stage
"""

import ctypes
import dataclasses
import json
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from typing import Callable, List

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIMULATOR = os.path.join(ROOT, "tools", "device_simulator", "device_simulator.py")
PYTHON = "/usr/bin/python3"
FIRMWARE_PATH = "/products/46/files/VelmirTW38.uf2.bin"

sys.path.insert(0, os.path.join(ROOT, "tools", "device_simulator"))
import desktop  # noqa: E402
import scenario_script  # noqa: E402
import picoboot  # noqa: E402
import uf2  # noqa: E402


#===================================================================================================
def runnable_by_every_user(program):
    """A copy of the program in a folder of the sandbox's private /tmp that every user may enter.
    Some scenarios start the updater as other users, and a checkout may lie where only its owner
    can reach it: root's home, for one, is closed to others on Debian."""
    folder = tempfile.mkdtemp(prefix="programs.", dir="/tmp")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copyfile(program, copy)
    os.chmod(copy, 0o755)
    return copy


class Session:
    """One scenario's run inside the sandbox: the simulator, the application and its window."""

    def __init__(self, scenario, app, work):
        self.scenario = scenario
        self.app_path = runnable_by_every_user(app)
        self.work = work
        self.device_dir = os.path.join(work, "device")
        self.second_device_dir = None
        self.second_simulator = None
        self.third_device_dir = None
        self.third_simulator = None
        self.app = None
        self.window = None
        self.watcher = None
        self.x11 = desktop.X11()
        self.simulator = None
        self.device_cursor = 0
        self.out = None
        self.started = time.monotonic()
        self.started_wall = time.time()
        self.actions = []

    def note(self, action):
        self.actions.append((time.monotonic() - self.started, action))

    # -- the device ---------------------------------------------------------------------------------
    def start_device(self):
        os.makedirs(self.device_dir, exist_ok=True)
        with open(os.path.join(self.work, "device.log"), "w") as log:
            self.simulator = subprocess.Popen([PYTHON, SIMULATOR, "--state", self.device_dir] + self.scenario.device,
                                              stderr=log, stdout=log)
        self.wait_device("ready", timeout=10)
        if self.scenario.second_device is not None:
            self.second_device_dir, self.second_simulator = self.start_other_device(
                "second", SECOND_TW38 + self.scenario.second_device)
        if getattr(self.scenario, "third_device", None) is not None:
            self.third_device_dir, self.third_simulator = self.start_other_device(
                "third", THIRD_TW38 + self.scenario.third_device)

    def start_other_device(self, which, options):
        """Another TW38 on the desk, on another USB port, with its own state: started once the
        first is there, so that the system lists the first one's port first."""
        directory = os.path.join(self.work, which + "-device")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(self.work, which + "-device.log"), "w") as log:
            simulator = subprocess.Popen([PYTHON, SIMULATOR, "--state", directory] + options, stderr=log, stdout=log)
        deadline = time.monotonic() + 10
        while "ready" not in [e["event"] for e in events_in(directory)]:
            assert time.monotonic() < deadline and simulator.poll() is None, \
                "the %s TW38 did not start (see %s-device.log)" % (which, which)
            time.sleep(0.02)
        return directory, simulator

    def device_events(self):
        return events_in(self.device_dir)

    def wait_device(self, event, timeout=40):
        """Waits for the device's next `event`: the first one after the last event waited for."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            events = [e["event"] for e in self.device_events()]
            if event in events[self.device_cursor:]:
                self.device_cursor = events.index(event, self.device_cursor) + 1
                return
            if self.simulator.poll() is not None:
                raise AssertionError("the device simulator ended early (see device.log)")
            time.sleep(0.02)
        raise AssertionError("the device did not report %r within %.0f s" % (event, timeout))

    def tell_device(self, command):
        self.note("device: " + command)
        with open(os.path.join(self.device_dir, "control"), "w") as control:
            control.write(command + "\n")

    # -- the application ----------------------------------------------------------------------------
    def start_app(self):
        self.x11.create_window_manager_atoms()
        with open(os.path.join(self.work, "app.log"), "w") as log:
            as_user = dict(user=self.scenario.app_user, group=self.scenario.app_user, extra_groups=[]) \
                if self.scenario.app_user else {}
            # As a shell starts it: "exec PROGRAM <&- >&-" closes those descriptors first.
            command = ["/bin/bash", "-c", 'exec "$0" ' + self.scenario.redirections, self.app_path] \
                if self.scenario.redirections else [self.app_path]
            # In a process group of its own, as a shell starts a job: the kernel drops a stop signal
            # sent to a process whose group is orphaned, as the test runner's often is.
            self.app = subprocess.Popen(command, cwd=self.work, stdout=log, stderr=log, process_group=0,
                                        preexec_fn=ignoring(self.scenario.ignored), **as_user)
        self.window = desktop.UpdaterWindow.wait_for(self.x11)
        screenshots = os.path.join(self.work, "screens")
        os.makedirs(screenshots, exist_ok=True)
        self.watcher = desktop.ScreenWatcher(self.window, self.work, screenshots, start=self.started,
                                             linger=self.scenario.linger)
        assert self.window.size() == desktop.WINDOW_SIZE, "the window is %dx%d" % self.window.size()

    def expect_screen(self, key, timeout=10):
        self.watcher.wait_for(key, timeout)

    def expect_button(self, label):
        text = self.window.read(desktop.BUTTON_AREA, os.path.join(self.work, "button.png"))
        assert desktop.coverage(label, text) >= 0.8 and len(desktop.normalise(text)) <= len(label) + 2, \
            "the button reads %r, not %r" % (text, label)

    def click(self):
        self.note("clicks the button")
        self.window.click_button()

    def press_close(self):
        self.note("presses the window's close button")
        self.window.press_close_button()

    def focus_window(self):
        """What a desktop does for a new window: it gets the keyboard (a bare X server gives it none)."""
        desktop.run("xdotool", "windowfocus", "--sync", str(self.window.id))
        # The pointer rests in a corner, off the button: nothing here is done with the mouse.
        desktop.run("xdotool", "mousemove", "0", "0")

    def press_key(self, key):
        self.note("presses %s" % key)
        desktop.run("xdotool", "key", key)  # through XTEST, as a keyboard types, to the focused window

    def pixel(self, x, y):
        """The window's colour at (x, y), as (red, green, blue)."""
        out = desktop.run("import", "-window", str(self.window.id), "-crop", "1x1+%d+%d" % (x, y), "+repage",
                          "-depth", "8", "rgb:-").stdout
        return tuple(out[:3])

    def expect_focus_on_button(self, label, focused=True):
        """The button reads `label` and shows (or not) the keyboard's focus ring over its face, with a
        screenshot of the window for the record."""
        deadline = time.monotonic() + 3
        while True:
            colour = self.pixel(*FOCUS_RING_PIXEL)
            ring = all(abs(a - b) <= 8 for a, b in zip(colour, FOCUS_RING_COLOUR))
            if ring == focused or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.window.screenshot(os.path.join(self.work, "screens", "focus-%s-%s.png"
                                            % (label.lower(), "on" if focused else "off")))
        self.expect_button(label)
        assert ring == focused, \
            "the %s button %s the focus ring (colour %s at %s)" % (label, "lacks" if focused else "shows", colour,
                                                                   FOCUS_RING_PIXEL)

    def name_queries(self):
        with open(os.environ["SANDBOX_NAME_QUERIES"]) as log:
            return [json.loads(line) for line in log if line.strip()]
    def close_once_allowed(self, within, every):
        """Presses the close button every `every` seconds until the application quits, checking
        before each press that it and its window are still there."""
        deadline = time.monotonic() + within
        while True:
            assert self.app.poll() is None, "the application quit by itself before the close"
            assert self.window.exists(), "the window went away by itself before the close"
            self.press_close()
            try:
                self.app.wait(every)
                return
            except subprocess.TimeoutExpired:
                pass
            assert time.monotonic() < deadline, "every close was refused for %.0f s after the drive had gone" % within

    def expect_still_open(self, stage):
        """Half a second after a refused close, the application and its window are still there.
        What the window showed meanwhile the screen watcher notes as it follows it, so that a
        slow reading of the screen does not hold the person up until the stage is over."""
        time.sleep(0.5)
        assert self.app.poll() is None, "the application quit during %r" % stage
        assert self.window.exists(), "the window went away during %r" % stage

    def expect_exit(self, timeout=5, status=0):
        try:
            got = self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the application did not quit within %.0f s" % timeout)
        assert got == status, "the application ended with status %d, not %d" % (got, status)
        if self.x11:
            assert not desktop.UpdaterWindow.find_all(), "a window is still open"

    def send_signal(self, number):
        """Returns when it was sent, by the wall clock (as the device's events are timed)."""
        self.note("sends %s to the application" % signal.Signals(number).name)
        sent = time.time()
        os.kill(self.app.pid, number)
        return sent

    def app_state(self):
        """The process's state letter (/proc/PID/stat): T while it is stopped."""
        with open("/proc/%d/stat" % self.app.pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]

    def kill_x_server(self):
        """The display goes away, as when an ssh -X link drops: the sandbox's own X server (the only
        one in its process namespace) is killed. Nothing here talks to it any more."""
        self.x11.abandon()
        self.x11 = None
        servers = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and process_name(int(pid)) == "Xvfb"]
        assert len(servers) == 1, "the sandbox's X servers: %s" % servers
        self.note("kills the X server")
        killed = time.time()
        os.kill(servers[0], signal.SIGKILL)
        self.watcher.stop_following()
        return killed

    def expect_final(self):
        s = self.scenario
        self.watcher.wait_for(s.final, s.limit)
        self.expect_button(s.button)

    def finish(self):
        """The person leaves: CLOSE after a success, the window's close button after an error."""
        self.watcher.stop_following()  # a window that is closing is not read
        if self.scenario.button == "CLOSE":
            self.click()
        else:
            self.press_close()
        self.expect_exit()

    # -- after the run ------------------------------------------------------------------------------
    def requests(self):
        with open(os.environ["SANDBOX_REQUESTS"]) as log:
            return [json.loads(line) for line in log if line.strip()]

    def check_requests(self):
        s = self.scenario
        entries = self.requests()
        made = [e for e in entries if e["event"] == "request"]
        assert len(made) == s.requests, "%d requests made, not %d: %s" % (len(made), s.requests, made)
        for request in made:
            assert request["method"] == "GET", request
            assert request["path"] == FIRMWARE_PATH, request
            assert request["headers"].get("cache-control") == "no-cache", request
            assert request["headers"].get("host") == "www.velmir.com", request
        if s.serve == "untrusted":
            assert any(e["event"] == "tls-failed" for e in entries), "the client did not try to connect"

    def check_device(self):
        s = self.scenario
        self.take_the_signalled_device()
        seen = [e["event"] for e in self.device_events()]
        seen = seen[seen.index("ready") + 1:]  # what happened once the device was there
        position = 0
        for wanted in s.device_events:
            assert wanted in seen[position:], "the device went %s; expected %s in order" % (seen, s.device_events)
            position = seen.index(wanted, position) + 1
        for forbidden in s.device_never + (UNTOUCHED if s.untouched else []):
            assert forbidden not in seen, "the device went %s, with %r" % (seen, forbidden)
        self.check_synced()
        if getattr(s, "flashed_over_usb", False):
            self.check_flash_over_usb()
        flashed = os.path.join(self.device_dir, "flashed.uf2")
        if s.flashed:
            with open(flashed, "rb") as got, open(self.image_path(), "rb") as image:
                assert got.read() == image.read(), "the device was flashed with other bytes than the %s" % self.image_name()
        else:
            assert not os.path.exists(flashed), "the device was flashed"

    def check_flash_over_usb(self):
        """The image's pages, byte for byte, at their addresses in the flash, written through the boot
        loader's USB interface; the rest of each sector it touches erased, the earlier firmware elsewhere."""
        with open(self.image_path(), "rb") as served:
            image = served.read()
        with open(os.path.join(self.device_dir, "flash.bin"), "rb") as kept:
            flash = kept.read()
        expected = bytearray(picoboot.earlier_firmware())
        blocks = [uf2.Block(image[at:at + uf2.BLOCK_SIZE]) for at in range(0, len(image), uf2.BLOCK_SIZE)]
        for block in blocks:
            sector = (block.target - uf2.FLASH_START) // picoboot.SECTOR * picoboot.SECTOR
            expected.extend(b"\xff" * max(0, sector + picoboot.SECTOR - len(expected)))
            expected[sector:sector + picoboot.SECTOR] = b"\xff" * picoboot.SECTOR
        for block in blocks:
            offset = block.target - uf2.FLASH_START
            expected[offset:offset + uf2.PAYLOAD_SIZE] = block.payload
        assert flash == bytes(expected), "the flash does not hold the %s (%d bytes kept, %d expected; first " \
            "difference at %s)" % (self.image_name(), len(flash), len(expected),
                                   next((hex(i) for i, (a, b) in enumerate(zip(flash, expected)) if a != b), "the end"))

    def image_path(self):
        """The image that the devices must be flashed with: the one that the server serves."""
        return os.path.join(os.environ["SANDBOX_DIR"], "server", "firmware.bin")

    def image_name(self):
        return "served image"

    def other_device_dirs(self):
        return [d for d in (self.second_device_dir, getattr(self, "third_device_dir", None)) if d is not None]

    def check_every_device_in_turn(self):
        """Several TW38s, each updated in turn: each signalled once, one after the other in the
        order of their USB ports (the first one's run done before the next is signalled), and each
        flashed with the served image byte for byte, or not at all, as the scenario says."""
        served = open(self.image_path(), "rb").read()
        for number, (directory, flashed) in enumerate(zip(self.other_device_dirs(), self.scenario.others_flashed), 2):
            events = events_in(directory)
            seen = [e["event"] for e in events]
            touches = [e["time"] for e in events if e["event"] == "touch"]
            image = os.path.join(directory, "flashed.uf2")
            if flashed:
                assert os.path.exists(image) and open(image, "rb").read() == served, \
                    "TW38 %d was not flashed with the %s: %s" % (number, self.image_name(), seen)
            else:
                assert not os.path.exists(image), "TW38 %d was flashed" % number
            if flashed is None:
                for forbidden in UNTOUCHED:
                    assert forbidden not in seen, "TW38 %d went %s, with %r" % (number, seen, forbidden)
                continue
            runs = self.scenario.requests
            assert len(touches) == runs, "TW38 %d was signalled %d times in %d run(s): %s" % (number, len(touches), runs, seen)
            before = events_in(self.device_dir if number == 2 else self.other_device_dirs()[number - 3])
            previous_ends = [e["time"] for e in before if e["event"] == "drive-removed"]
            assert len(previous_ends) >= runs and all(t > end for t, end in zip(touches, previous_ends)), \
                "TW38 %d was signalled before TW38 %d's drive had gone" % (number, number - 1)

    def take_the_signalled_device(self):
        """With a second TW38 on the desk, the device checked is the one that the updater signalled
        (the first the system lists); the other must have seen nothing at all: its port never
        opened, nothing written to it, nothing flashed."""
        if self.second_device_dir is None:
            return
        if getattr(self.scenario, "others_flashed", None) is not None:
            return self.check_every_device_in_turn()
        signalled = [d for d in (self.device_dir, self.second_device_dir)
                     if any(e["event"] in ("touch", "touch-ignored") for e in events_in(d))]
        assert len(signalled) <= 1, "both TW38s were signalled"
        if signalled and signalled[0] == self.second_device_dir:
            self.note("the second TW38 was the one signalled")
            self.device_dir, self.second_device_dir = self.second_device_dir, self.device_dir
        other = without_commanded_replugs([e["event"] for e in events_in(self.second_device_dir)])
        other = other[other.index("ready") + 1:]
        for forbidden in UNTOUCHED:
            assert forbidden not in other, "the other TW38 went %s, with %r" % (other, forbidden)
        assert not os.path.exists(os.path.join(self.second_device_dir, "flashed.uf2")), "the other TW38 was flashed"

    def check_synced(self):
        """The image must reach the drive through the updater's own syncs, piece by piece, and
        all of it before the boot loader restarts: what still sits in the computer's cache then
        never reaches the device. Each 32 KiB piece before the final block is synced on its own,
        then the final block. (The loop-device drive takes only what was written back to it, so
        a missing sync shows there as an image that never arrives.)"""
        s = self.scenario
        if not s.flashed or "loop" in s.device or "--stay-in-bootloader" in s.device:
            return
        restarts = [e for e in self.device_events() if e["event"] == "restarting"]
        assert restarts, "the boot loader never restarted after the flash"
        size = os.path.getsize(self.image_path())
        pieces = synced_pieces(size)
        for restart in restarts:
            assert restart["unsynced_bytes"] == 0, \
                "%d bytes of the image had not been synced when the boot loader restarted" % restart["unsynced_bytes"]
            assert restart["synced_pieces"] == pieces, \
                "the image of %d bytes arrived in %d synced piece(s), not in %d: one for each 32 KiB before its " \
                "final block, then the final block" % (size, restart["synced_pieces"], pieces)

    def check_screens(self):
        keys = [k for k in self.watcher.keys() if k is not None]
        assert keys and keys[0] == "ready", "the window did not first show the ready text: %s" % keys
        position = 0
        for stage in self.scenario.stages:
            assert stage in keys[position:], "the window showed %s; expected %s in order" % (keys, self.scenario.stages)
            position = keys.index(stage, position) + 1
        for stage in self.scenario.never_shown:
            assert stage not in keys, "the window showed %r: %s" % (stage, keys)

    # -- the server and the process, while a fault lasts -------------------------------------------
    def server_events(self):
        return [e["event"] for e in self.requests()]

    def wait_server(self, event, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if event in self.server_events():
                return
            time.sleep(0.05)
        raise AssertionError("the server did not report %r within %.0f s" % (event, timeout))

    def expect_idle_while(self, what, seconds=6):
        """The application's CPU use over the next seconds, in percent of one core: the whole
        process, its message thread, and all its other threads (the update thread and the network
        library's) together. A busy loop anywhere would show as about 100."""
        before, started = cpu_ticks(self.app.pid), time.monotonic()
        time.sleep(seconds)
        after, elapsed = cpu_ticks(self.app.pid), time.monotonic() - started
        process, message, others = (100.0 * (after[part] - before.get(part, 0)) / CLOCK_TICKS / elapsed
                                    for part in ("process", "message thread", "other threads"))
        self.note("CPU while %s, over %.1f s: process %.1f %%, message thread %.1f %%, other threads %.1f %%"
                  % (what, elapsed, process, message, others))
        assert others < 5 and process < 30, \
            "CPU use while %s: process %.1f %%, other threads than the message thread %.1f %%" % (what, process, others)

    def report(self):
        lines = ["person:"]
        lines += ["  %6.2f s  %s" % action for action in self.actions]
        lines.append("screen:")
        lines += ["  %6.2f s  %-12s %s" % (t, key, text.replace("\n", " / ")) for t, key, text in
                  (self.watcher.timeline if self.watcher else [])]
        lines.append("device:")
        lines += ["  %6.2f s  %s" % (e["time"] - self.started_wall, e["event"]) for e in self.device_events()]
        for number, directory in enumerate(self.other_device_dirs(), 2):
            lines.append("TW38 %d:" % number)
            lines += ["  %6.2f s  %s" % (e["time"] - self.started_wall, e["event"]) for e in events_in(directory)]
        lines.append("server:")
        lines += ["  %s %s %s" % (e.get("method", ""), e.get("path", e.get("error", "")), e.get("status", e["event"]))
                  for e in self.requests()]
        return "\n".join(lines)

    def close(self):
        if self.watcher:
            self.watcher.stop_following()
        if self.app and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        stop_simulators(self)
        if self.x11:
            self.x11.close()


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return None


def events_in(device_dir):
    """What a simulated device went through, from its state directory."""
    try:
        with open(os.path.join(device_dir, "events.jsonl")) as events:
            return [json.loads(line) for line in events if line.strip()]
    except FileNotFoundError:
        return []


def without_commanded_replugs(events):
    """The events less the port's going and coming that the scenario itself had the simulator make
    (a replug, a new name): those are the scenario's doing, not the updater's."""
    kept, commanded = [], False
    for event in events:
        if event == "command":
            commanded = True
        elif not (commanded and event in ("port-removed", "port-added")):
            commanded = False
            kept.append(event)
    return kept


def tell_simulator(directory, command):
    with open(os.path.join(directory, "control"), "w") as control:
        control.write(command + "\n")


def wait_simulator(directory, event, after, timeout=10):
    """Waits until the simulator in `directory` logs `event` past its first `after` events; returns
    that event."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        events = events_in(directory)
        for e in events[after:]:
            if e["event"] == event:
                return e
        time.sleep(0.01)
    raise AssertionError("the simulator in %s did not log %r within %.0f s" % (directory, event, timeout))


def stop_simulators(session):
    for simulator in (session.simulator, session.second_simulator, getattr(session, "third_simulator", None)):
        if simulator and simulator.poll() is None:
            simulator.terminate()
            try:
                simulator.wait(5)
            except subprocess.TimeoutExpired:
                simulator.kill()


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
COPY_PIECE = 32 * 1024


def synced_pieces(image_size):
    """The syncs that carry an image of this size onto the drive: everything before its final
    512-byte block in pieces of 32 KiB, then the final block."""
    before_final = image_size - uf2.BLOCK_SIZE
    return -(-before_final // COPY_PIECE) + 1


def not_main_flash(blocks=None):
    """An edit of the served image: the given blocks (all of them when None) marked "not main
    flash", which the device's boot loader ignores."""
    def mark(image):
        count = len(image) // uf2.BLOCK_SIZE
        for number in range(count) if blocks is None else blocks:
            offset = number * uf2.BLOCK_SIZE + 8
            flags = struct.unpack_from("<I", image, offset)[0]
            struct.pack_into("<I", image, offset, flags | uf2.FLAG_NOT_MAIN_FLASH)
    return mark


def cpu_ticks(pid):
    """User and system clock ticks used so far by the process, by its main (message) thread, and by
    all its other threads together (those that ended meanwhile are counted in the process only)."""
    def ticks(stat_path):
        with open(stat_path) as stat_file:
            fields = stat_file.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    result = {"process": ticks("/proc/%d/stat" % pid), "message thread": 0, "other threads": 0}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            part = "message thread" if int(tid) == pid else "other threads"
            result[part] += ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except FileNotFoundError:
            pass
    return result


def ignoring(numbers):
    """What nohup, or a shell's background job, does before it starts a program: these signals
    ignored (they stay so across exec)."""
    return (lambda: [signal.signal(number, signal.SIG_IGN) for number in numbers]) if numbers else None


#===================================================================================================
# The flows: what the person does.

def usual_flow(s):
    s.start_app()
    s.expect_screen("ready")
    if not s.scenario.linger:  # the demo's screenshots are taken into each stage instead
        s.watcher.follow()
    s.click()
    s.expect_final()
    s.finish()


def close_refused_while_device_changes(s):
    s.start_app()
    s.expect_screen("ready")
    s.watcher.follow()
    s.click()
    s.wait_device("touch")
    s.press_close()
    s.expect_still_open("preparing")
    s.wait_device("transfer-started")
    s.press_close()
    s.expect_still_open("updating")
    s.wait_device("flashed")
    s.press_close()
    s.expect_still_open("restarting")
    # The drive has gone: the device is no longer being changed, only awaited, so a close is
    # honoured once the updater has seen it go (it looks every 200 ms). A second later the
    # application must still be there, waiting for a close: one that had remembered the refused
    # closes would have quit by itself by then.
    s.wait_device("drive-removed")
    time.sleep(1.0)
    # The screen has been read through the restart; a window that is closing is not read.
    s.watcher.stop_following()
    s.close_once_allowed(within=3.0, every=0.5)
    s.expect_exit()
    s.wait_device("port-added")


def start_the_update(s):
    """START pressed; returns once the copy onto the boot drive is under way."""
    s.start_app()
    s.expect_screen("ready")
    s.watcher.follow()
    s.click()
    s.wait_device("transfer-started")


def expect_end_by_itself_after(s, event, sent):
    """The application ends by itself, only once the device reported `event` after the flash; what
    made it end (sent at wall-clock time `sent`) came during the copy."""
    try:
        s.app.wait(s.scenario.limit)
    except subprocess.TimeoutExpired:
        raise AssertionError("the application did not end by itself within %.0f s" % s.scenario.limit)
    seen = [e["event"] for e in s.device_events()]
    s.note("the application ended with status %d; the device had gone %s" % (s.app.returncode, seen[-1]))
    assert "flashed" in seen and event in seen[seen.index("flashed"):], \
        "the application ended before the device went %s after the flash: it went %s" % (event, seen)
    expect_sent_during_copy(s, sent)


def expect_sent_during_copy(s, sent):
    """What was done at wall-clock time `sent` came while the copy was still going (the screen is
    read too slowly on a busy machine to wait for it first; check_screens sees it afterwards)."""
    flashed = [e["time"] for e in s.device_events() if e["event"] == "flashed"]
    assert flashed and flashed[0] > sent, "it came only after the copy had ended"


def signal_while_updating(number, after="port-added", status=0):
    """A quit signal while "Updating the firmware..." shows (a closed terminal, a logout, Ctrl-C,
    Ctrl-\\): held like a refused close; the update goes on to its end (the device `after` the
    flash), and the application then ends by itself, with status 0 for the success text and 1 for
    an error or the warning."""
    def flow(s):
        start_the_update(s)
        sent = s.send_signal(number)
        s.expect_still_open("updating")
        expect_end_by_itself_after(s, after, sent)
        s.watcher.stop_following()
        s.expect_exit(status=status)
    return flow


def signal_after_the_drive_has_gone(s):
    """The image is in and its drive has gone; the device is slow to come back. Ctrl-C then ends
    the window at once, with the warning's status (1), not with the status of a program ended
    before the device was changed."""
    start_the_update(s)
    s.wait_device("drive-removed")
    time.sleep(1.0)  # the updater sees the drive gone at its next look (every 0.2 s)
    s.watcher.stop_following()
    s.send_signal(signal.SIGINT)
    s.expect_exit(timeout=2, status=1)


def signal_after_the_final_text(number, status):
    """The run is over and its final text is up; a quit signal then ends the window at once with the
    status of how the run ended (0 for the success text, 1 for an error), as the same signal held
    until that text would have, not with the status of a program ended before the device was
    changed."""
    def flow(s):
        s.start_app()
        s.expect_screen("ready")
        s.watcher.follow()
        s.click()
        s.expect_final()
        s.watcher.stop_following()
        s.send_signal(number)
        s.expect_exit(timeout=2, status=status)
    return flow


def ignored_signal_at_start(number):
    """Started with `number` ignored (nohup's SIGHUP, a background job's SIGQUIT): the signal,
    sent while the window waits and again during the copy, changes nothing; the update completes."""
    def flow(s):
        s.start_app()
        s.expect_screen("ready")
        s.watcher.follow()
        s.send_signal(number)
        s.expect_still_open("ready")
        s.click()
        s.wait_device("transfer-started")
        s.send_signal(number)
        s.expect_final()
        s.finish()
    return flow


def stop_signal_while_updating(numbers):
    """Ctrl-Z (SIGTSTP), or a background job's use of the terminal (SIGTTIN, SIGTTOU), while
    "Updating the firmware..." shows, SIGCONT a moment later: the window never stops, the update
    runs to its success text, and CLOSE quits as usual."""
    def flow(s):
        start_the_update(s)
        sent = time.time()
        for number in numbers:
            s.send_signal(number)
        time.sleep(1.0)
        state = s.app_state()
        s.note("the application's state a second after the signals: %s" % state)
        s.send_signal(signal.SIGCONT)
        assert state != "T", "the application stopped while the device was being changed"
        s.expect_final()
        expect_sent_during_copy(s, sent)
        s.finish()
    return flow


def signal_while_downloading(number):
    """A quit signal before the device is touched: the application ends at once, with 128 + its number."""
    def flow(s):
        s.start_app()
        s.expect_screen("ready")
        s.click()
        s.expect_screen("downloading")
        sent = time.monotonic()
        s.send_signal(number)
        s.expect_exit(timeout=2, status=128 + number)
        s.note("ended %.2f s after the signal" % (time.monotonic() - sent))
    return flow


QUIT_SIGNALS = (signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGQUIT)


def wait_until_blocking(pid, numbers, timeout=10):
    """Until the process blocks these signals (SigBlk in /proc/PID/status): it has reached its
    main, on a loaded machine seconds after its start."""
    wanted = sum(1 << (number - 1) for number in numbers)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/status" % pid) as status:
                blocked = int(next(line for line in status if line.startswith("SigBlk:")).split()[1], 16)
        except (OSError, StopIteration):
            blocked = 0
        if blocked & wanted == wanted:
            return
        time.sleep(0.02)
    raise AssertionError("the application did not block its quit signals within %d s of its start" % timeout)


def quit_signals_while_connecting(s):
    """While the window connects to its display, and the display does not answer (its X server
    frozen, or a host that takes the connection and never answers), SIGINT, SIGTERM and SIGHUP end
    it within a second, with 128 + the signal's number. Then, with the display back, it opens."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 6000 + 59))   # display :59 over TCP; connections taken, never answered
    silent.listen(16)
    server = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and process_name(int(pid)) == "Xvfb"]
    assert len(server) == 1, "the sandbox's X servers: %s" % server
    try:
        for display, frozen in ((os.environ["DISPLAY"], True), ("127.0.0.1:59", False)):
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                name = signal.Signals(number).name
                what = "the X server frozen" if frozen else "a display host that never answers"
                if frozen:
                    os.kill(server[0], signal.SIGSTOP)
                try:
                    environment = dict(os.environ, DISPLAY=display)
                    with open(os.path.join(s.work, "connecting-%s-%s.log" % (name, frozen)), "w") as log:
                        started = subprocess.Popen([s.app_path], cwd=s.work, stdout=log, stderr=log, env=environment,
                                                   process_group=0)
                    wait_until_blocking(started.pid, QUIT_SIGNALS)
                    time.sleep(1.0)  # on to the display's connection, where it stays
                    assert started.poll() is None, "with %s the application ended by itself" % what
                    s.note("sends %s with %s" % (name, what))
                    sent = time.monotonic()
                    started.send_signal(number)
                    try:
                        status = started.wait(1.0)
                    except subprocess.TimeoutExpired:
                        started.kill()
                        started.wait()
                        raise AssertionError("with %s the application did not end within a second of %s" % (what, name))
                    s.note("ended %.2f s after it, status %d" % (time.monotonic() - sent, status))
                    assert status == 128 + number, "with %s, %s ended it with status %d" % (what, name, status)
                finally:
                    if frozen:
                        os.kill(server[0], signal.SIGCONT)
    finally:
        silent.close()
    usual_flow(s)


def x_server_killed_while_updating(s):
    """The display goes while "Updating the firmware..." shows: the copy and the wait for the drive
    to go complete, then the process ends (status 1, as Xlib's own ending has)."""
    start_the_update(s)
    killed = s.kill_x_server()
    expect_end_by_itself_after(s, "drive-removed", killed)
    s.expect_exit(status=1)
    s.wait_device("port-added")


def expect_on_dev_null(s, pid, descriptors):
    """While the firmware file is open, each descriptor that the program was started without is
    open on /dev/null: the firmware file, the X connection or a lock file never took its number,
    where the program's own output or a library's warning would go into it."""
    def target(descriptor):
        try:
            return os.readlink("/proc/%d/fd/%d" % (pid, descriptor))
        except OSError:
            return "(closed)"
    got = {d: target(d) for d in descriptors}
    s.note("during the copy, descriptors %s" % got)
    assert all(t == "/dev/null" for t in got.values()), "the closed descriptors became %s" % got


def started_with_closed_descriptors(closed):
    def flow(s):
        s.start_app()
        s.expect_screen("ready")
        s.watcher.follow()
        s.click()
        s.wait_device("transfer-started")
        expect_on_dev_null(s, s.app.pid, closed)
        s.expect_final()
        s.finish()
    return flow


def second_start_opens_no_window(s):
    """The second copy ends without showing anything, not even a window that goes again at once:
    every window mapped from just before its start on is watched, while it runs. It says on its
    error output what holds the device: the first copy, its process and its user."""
    s.start_app()
    s.expect_screen("ready")
    s.x11.watch_maps()
    as_user = dict(user=s.scenario.app_user, group=s.scenario.app_user, extra_groups=[]) if s.scenario.app_user else {}
    second_log = os.path.join(s.work, "second-app.log")
    with open(second_log, "w") as log:
        second = subprocess.Popen([s.app_path], cwd=s.work, stdout=log, stderr=log, **as_user)
    mapped = []
    deadline = time.monotonic() + 15
    while second.poll() is None and time.monotonic() < deadline:
        mapped += s.x11.maps_so_far()
        time.sleep(0.01)
    if second.poll() is None:
        second.kill()
        raise AssertionError("the second copy did not end")
    time.sleep(0.3)  # a map that the X server had not yet passed on when the copy ended
    mapped += s.x11.maps_so_far()
    s.note("windows mapped during the second start: %s" % mapped)
    assert second.returncode == REFUSED, "the second copy ended with status %d, not %d" % (second.returncode, REFUSED)
    assert not mapped, "windows were mapped during the second start (id, title; None: gone at once): %s" % mapped
    assert desktop.UpdaterWindow.find_all() == [s.window.id], "a second window was opened"
    expect_holder_named(open(second_log).read(), os.path.basename(s.app_path), s.app.pid, s.scenario.app_user)
    # The first copy goes on as if nothing happened.
    s.click()
    s.expect_final()
    s.finish()


# Started where there is no screen: no DISPLAY at all (a text console, ssh without X forwarding), or
# one whose X server is not there.
NO_DISPLAY_STARTS = (("unset", None), ("no-server", ":77"))


def no_display_says_so(s):
    """Without a display the application ends at once with status 1 and says on its error output
    that there is no display and which program updates from a terminal; it leaves nothing behind
    that keeps the window from opening afterwards, and the device is untouched."""
    for name, display in NO_DISPLAY_STARTS:
        environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        if display is not None:
            environment["DISPLAY"] = display
        log_path = os.path.join(s.work, "no-display-%s.log" % name)
        with open(log_path, "w") as log:
            started = subprocess.Popen([s.app_path], cwd=s.work, stdout=log, stderr=log, env=environment)
        try:
            status = started.wait(timeout=15)
        except subprocess.TimeoutExpired:
            started.kill()
            raise AssertionError("without a display (%s) the application did not end" % name)
        said = open(log_path).read()
        s.note("without a display (%s): status %d, said %r" % (name, status, said))
        assert status == 1, "without a display (%s) the application ended with status %d" % (name, status)
        assert "No display" in said and "velmir-tw38-update " in said, \
            "without a display (%s) the application said %r" % (name, said)
    usual_flow(s)


#---------------------------------------------------------------------------------------------------
# What earlier runs and other local users can leave where the framework kept its lock file: none
# of it may let two updates run at once, or keep an update from running.
FRAMEWORK_LOCK_FILE = "/var/tmp/juceAppLock_VelmirTW38Updater"
REFUSED = 75                               # the status of a start refused while another update runs
DESKTOP_USER, OTHER_USER = 65534, 2        # nobody, and bin as a second local user
# The lock is a socket name that no file stands for; one scenario, with a file left by a run with
# sudo, keeps the window from going back to a lock file unseen. (The other user's file and the planted
# link, kept as kinds below, would tell nothing more about a lock that reads no file.)
LOCK_LEFT_BEHIND = {
    "root-0644": "a lock file left by a run as root, mode 0644",
    "other-user-0600": "a lock file left by another user with umask 077, mode 0600",
    "planted-link": "a link planted by another user, to a place only that user may write",
}
LOCK_FILE_SCENARIO = "root-0644"


def leave_lock_file(s, kind):
    """Leaves `kind` (LOCK_LEFT_BEHIND) in the sandbox's own /var/tmp."""
    s.note("finds " + LOCK_LEFT_BEHIND[kind])
    if kind == "planted-link":
        private = "/var/tmp/other-users-own"
        os.mkdir(private, 0o700)
        os.chown(private, OTHER_USER, OTHER_USER)
        os.symlink(os.path.join(private, "lock"), FRAMEWORK_LOCK_FILE)
        os.lchown(FRAMEWORK_LOCK_FILE, OTHER_USER, OTHER_USER)
        return
    mode, owner = (0o644, 0) if kind == "root-0644" else (0o600, OTHER_USER)
    descriptor = os.open(FRAMEWORK_LOCK_FILE, os.O_CREAT | os.O_EXCL | os.O_WRONLY, mode)
    os.fchmod(descriptor, mode)
    os.fchown(descriptor, owner, owner)
    os.close(descriptor)


def expect_holder_named(refusal, program, pid, user):
    """The refusal says that another update runs, and names its program, process and user."""
    named = "(%s, process %d, user %s)" % (program, pid, pwd.getpwuid(user).pw_name)
    assert "already running" in refusal and named in refusal, "the refusal %r does not name %s" % (refusal, named)


def two_windows_after_lock_left(kind):
    def flow(s):
        leave_lock_file(s, kind)
        second_start_opens_no_window(s)
    return flow


def replugged_during_the_download(usb_port):
    """While "Downloading the firmware..." shows, the TW38 is moved to USB port `usb_port` and comes
    back under the same serial port name: it is the one signalled, its boot drive is looked for on
    its new port, and it is updated."""
    def flow(s):
        s.start_app()
        s.expect_screen("ready")
        s.watcher.follow()
        s.click()
        s.wait_server("request")
        s.tell_device("replug " + usb_port)
        s.wait_device("port-added", timeout=5)
        s.expect_final()
        s.finish()
    return flow


def retry_after_plugging_in(s):
    s.start_app()
    s.expect_screen("ready")
    s.click()
    s.expect_screen("error1")
    s.expect_button("RETRY")
    s.tell_device("plug")
    s.wait_device("port-added")
    s.click()
    s.expect_final()
    s.finish()


def server_stalls_before_answering(s):
    """No answer at all: the connection's time limit ends the download with Error 2, and the
    application idles meanwhile."""
    s.start_app()
    s.expect_screen("ready")
    s.click()
    s.wait_server("stalled")
    s.expect_idle_while("the server does not answer")
    s.expect_final()
    seconds = [e["seconds"] for e in s.requests() if e["event"] == "client-closed"]
    assert seconds and 13 <= seconds[0] <= 25, "the download gave up after %s s, not about 15" % seconds
    s.finish()


def window_closed_while_server_stalls_mid_body(s):
    """Half the image, then nothing: the application idles; a close is accepted (the device is
    untouched): the window goes at once, the stalled read is cancelled and the process ends
    within about a second, without any report, so that a new start right after opens a window."""
    s.start_app()
    s.expect_screen("ready")
    s.click()
    s.wait_server("stalled")
    s.expect_screen("downloading")
    s.expect_idle_while("the server stalls in the middle of the body")
    closed = time.monotonic()
    s.press_close()
    while desktop.UpdaterWindow.find_all() and time.monotonic() - closed < 2:
        time.sleep(0.02)
    s.note("window gone %.2f s after the close" % (time.monotonic() - closed))
    assert time.monotonic() - closed < 0.5, "the window stayed up after the close"
    s.expect_exit(timeout=1.5)
    s.note("quit %.2f s after the close" % (time.monotonic() - closed))
    s.start_app()
    s.expect_screen("ready")
    s.press_close()
    s.expect_exit()


def drive_full_then_replugged(s):
    """The drive fills up part-way through the copy; the person pulls the cable and plugs it in
    again, so the drive goes and the serial port comes back. The device was never flashed: the
    run must end with Error 6, never with the success text or the warning."""
    s.start_app()
    s.expect_screen("ready")
    s.watcher.follow()
    s.click()
    s.wait_device("drive-full")
    s.tell_device("unplug")
    s.wait_device("drive-removed", timeout=5)
    s.tell_device("plug")
    s.wait_device("port-added", timeout=5)
    expect_error6_although_the_port_came_back(s)


def expect_error6_although_the_port_came_back(s):
    s.expect_final()
    time.sleep(2)  # long enough for a run that still waited to see the port and end otherwise
    s.expect_screen("error6", timeout=1)
    s.watcher.stop_following()
    s.finish()


def window_closed_while_downloading(s):
    s.start_app()
    s.expect_screen("ready")
    s.click()
    s.expect_screen("downloading")
    time.sleep(1.0)
    closed = time.monotonic()
    s.press_close()
    s.expect_exit(timeout=3)
    s.note("quit %.1f s after the close" % (time.monotonic() - closed))


def window_closed_while_the_name_server_is_silent(s):
    """The server's name goes to a name server that never answers, and the person closes the window
    while "Downloading the firmware..." shows: the window goes at once and the process ends soon,
    although the network library is still waiting for the lookup; a new start opens a window."""
    s.start_app()
    s.expect_screen("ready")
    s.click()
    s.expect_screen("downloading")
    deadline = time.monotonic() + 10
    while not s.name_queries() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert s.name_queries(), "the name server was never asked"
    time.sleep(1.0)  # well inside the lookup, which takes about 10 s to give up
    closed = time.monotonic()
    s.press_close()
    while desktop.UpdaterWindow.find_all() and time.monotonic() - closed < 5:
        time.sleep(0.02)
    gone = time.monotonic() - closed
    s.note("window gone %.2f s after the close" % gone)
    assert gone <= 1.0, "the window stayed %.1f s after the close" % gone
    try:
        s.app.wait(max(0.0, 2.0 - (time.monotonic() - closed)))
    except subprocess.TimeoutExpired:
        raise AssertionError("the application had not ended 2 s after the close")
    s.note("quit %.2f s after the close (status %d)" % (time.monotonic() - closed, s.app.returncode))
    assert s.app.returncode == 0, "the application ended with status %d" % s.app.returncode
    s.start_app()
    s.note("a new start opened its window")
    s.expect_screen("ready")
    s.press_close()
    s.expect_exit()


def keyboard_only(s):
    """No mouse: the window gets the keyboard as a desktop gives it; Return starts a run (no device:
    Error 1, with RETRY focused); the device is plugged in and Space on RETRY runs the update to
    its success text; Return on CLOSE quits. The focus ring shows on START, RETRY and CLOSE."""
    s.start_app()
    s.expect_screen("ready")
    s.focus_window()
    s.expect_focus_on_button("START")
    s.press_key("Return")
    s.expect_screen("error1")
    s.expect_focus_on_button("RETRY")
    s.tell_device("plug")
    s.wait_device("port-added")
    s.press_key("space")
    s.expect_final()
    s.expect_focus_on_button("CLOSE")
    s.press_key("Return")
    s.expect_exit()


def window_appears_once(s):
    """From before the start on, every top-level window made on the display is followed: the
    application makes one, shows it once, at its size, and leaves it there."""
    events = WindowEvents(s.x11)
    s.start_app()
    s.expect_screen("ready")
    time.sleep(0.5)
    log = events.collect()
    for line in log:
        s.note("X: " + line)
    # (The toolkit also makes a window that is never shown, for the clipboard; it stays.)
    mapped = [("0x%x" % window, size) for window, size in events.mapped]
    assert mapped == [("0x%x" % s.window.id, desktop.WINDOW_SIZE)], \
        "windows mapped (id, size when mapped): %s; expected the window, once, at %dx%d" % (mapped, *desktop.WINDOW_SIZE)
    assert not events.unmapped and not events.destroyed, \
        "windows unmapped: %s, destroyed: %s" % (["0x%x" % w for w in events.unmapped],
                                                 ["0x%x" % w for w in events.destroyed])
    s.press_close()
    s.expect_exit()


class WindowEvents:
    """The creation, sizes, mapping, unmapping and destruction of the display's top-level windows,
    from now on, in order, as a window manager sees them (SubstructureNotify on the root window)."""

    CreateNotify, DestroyNotify, UnmapNotify, MapNotify, ConfigureNotify = 16, 17, 18, 19, 22

    class Event(ctypes.Structure):
        # The fields that the five events share, in Xlib's layout: Create has parent where the
        # others have event; Create and Configure then carry the geometry.
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                    ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("pad", ctypes.c_long * 20)]

    def __init__(self, x11):
        self.x11 = x11
        x11.watch_maps()
        self.sizes, self.mapped, self.unmapped, self.destroyed = {}, [], [], []

    def collect(self):
        lib, display, event, log = self.x11.lib, self.x11.display, WindowEvents.Event(), []
        while lib.XPending(display):
            lib.XNextEvent(display, ctypes.byref(event))
            window = event.window
            if event.type in (WindowEvents.CreateNotify, WindowEvents.ConfigureNotify):
                self.sizes[window] = (event.width, event.height)
                log.append("0x%x %s %dx%d" % (window, "created" if event.type == WindowEvents.CreateNotify
                                              else "configured", event.width, event.height))
            elif event.type == WindowEvents.MapNotify:
                self.mapped.append((window, self.sizes.get(window)))
                log.append("0x%x mapped at %s" % (window, self.sizes.get(window)))
            elif event.type == WindowEvents.UnmapNotify:
                self.unmapped.append(window)
                log.append("0x%x unmapped" % window)
            elif event.type == WindowEvents.DestroyNotify:
                self.destroyed.append(window)
                log.append("0x%x destroyed" % window)
        return log


def drive_mounted_through_udisks(s):
    """The usual flow; then how long the drive waited for its mount (the automounter's grace period
    and udisks' own time), and the file system that udisks chose for it."""
    usual_flow(s)
    events = s.device_events()
    appeared = [e for e in events if e["event"] == "drive-appeared"]
    mounted = [e for e in events if e["event"] == "drive-mounted-by-host"]
    assert appeared and mounted, "the drive did not appear and get mounted"
    waited = mounted[0]["time"] - appeared[0]["time"]
    s.note("the drive was mounted %.2f s after it appeared, at %s" % (waited, mounted[0]["mount_point"]))
    assert waited < 10, "the drive waited %.1f s for its mount" % waited


def other_boards_drive_left_as_it_was(s):
    """The usual flow; then the other board's drive still holds just its boot loader's files."""
    usual_flow(s)
    other = "/media/root/RPI-RP21"
    names = sorted(os.listdir(other))
    assert names == ["INDEX.HTM", "INFO_UF2.TXT"], "the other board's drive now holds %s" % names
    with open(os.path.join(other, "INFO_UF2.TXT"), "rb") as info:
        assert b"Board-ID: RPI-RP2" in info.read(), "the other board's INFO_UF2.TXT changed"


def stick_left_unmounted(s):
    """The usual flow, at once; after the exit the stick is still not mounted anywhere."""
    usual_flow(s)
    with open("/proc/self/mountinfo") as table:
        mounted = [line for line in table if "RPI-RP2" in line]
    assert not mounted, "left mounted: %s" % mounted


def udisks_that_never_answers_mount(s):
    """udisks lists the boot drive, unmounted, and never answers the request to mount it; the drive
    appears late, so that a mount call with a limit of its own would outlast the boot-drive wait."""
    standin = os.path.join(ROOT, "tests", "support", "udisks_standin.py")
    calls = os.path.join(s.work, "udisks-calls.jsonl")
    ready = os.path.join(s.work, "udisks-ready")
    config = os.path.join(s.work, "udisks.json")
    with open(config, "w") as out:
        json.dump({"log": calls, "ready": ready,
                   "volumes": [{"name": "sdc1", "label": "RPI-RP2", "onMount": "silent",
                                "mountAt": "/media/root/RPI-RP2",
                                "presentWhile": os.path.join(s.device_dir, "boot-drive.img")}]}, out)
    with open(os.path.join(s.work, "udisks.log"), "w") as log:
        udisks = subprocess.Popen([PYTHON, standin, config], stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert os.path.exists(ready), "the stand-in udisks did not start"
        usual_flow(s)
    finally:
        udisks.terminate()
        udisks.wait()
    with open(calls) as log:
        assert any(json.loads(line)["call"] == "Mount" for line in log), "the updater never asked for a mount"
    shown = {key: at for at, key, _ in reversed(s.watcher.timeline)}
    waited = shown["error5"] - shown["preparing"]
    s.note("Error 5 shown %.1f s after \"Preparing the device...\"" % waited)
    assert waited <= 31, "Error 5 came %.1f s after \"Preparing the device...\"" % waited


def pulled_in_the_last_piece(s):
    """The cable is pulled as the last 32 KiB go out and plugged in again: the device comes back
    with its old firmware, and the run must say so with Error 6, never with the success text."""
    s.start_app()
    s.expect_screen("ready")
    s.click()
    s.wait_device("pulled-in-last-piece")
    s.wait_device("port-added", timeout=5)
    expect_error6_although_the_port_came_back(s)


def write_over_usb_cut_short(s):
    """Unplugged in the middle of the write over USB and plugged in again: Error 6, and the device
    is back in its boot loader, its first sector erased, so that it never starts half an image."""
    usual_flow(s)
    s.wait_device("back-in-boot-loader", timeout=10)
    with open(os.path.join(s.device_dir, "flash.bin"), "rb") as kept:
        first_sector = kept.read(picoboot.SECTOR)
    assert first_sector == b"\xff" * picoboot.SECTOR, "the first sector was not left erased"


def unplugged_before_the_signal(s):
    s.start_app()
    s.expect_screen("ready")
    s.click()
    s.expect_screen("downloading")
    s.tell_device("unplug")
    s.wait_device("port-removed", timeout=5)
    s.expect_final()
    s.finish()


#===================================================================================================
# The table.

UNTOUCHED = ["port-opened", "touch", "touch-ignored", "port-removed", "drive-removed", "drive-file-created",
             "transfer-started", "flashed"]
FAST = ["--boot-delay", "0.5", "--reboot-delay", "0.3", "--return-delay", "0.5"]
FULL_RUN = ["port-opened", "baud-1200-then-closed", "touch", "port-removed", "drive-mounted", "drive-file-created",
            "transfer-started", "flashed", "drive-removed", "port-added"]
# The action button's face, 2 pixels inside its left edge at mid-height, where the focus ring runs.
FOCUS_RING_PIXEL = (202, 220)
FOCUS_RING_COLOUR = (0x64, 0xB5, 0xF6)
FROM_BOOT_LOADER = ["drive-file-created", "flashed", "drive-removed", "port-added"]
# A second TW38 on the desk: on USB port 1-4, with its own serial port and, were it ever signalled,
# its own boot drive.
SECOND_TW38 = ["--usb-port", "1-4", "--tty", "ttyACM2", "--drive", "/media/root/RPI-RP22"]
THIRD_TW38 = ["--usb-port", "1-6", "--tty", "ttyACM4", "--drive", "/media/root/RPI-RP23"]
# Written through the boot loader's USB interface: exclusive access with the drive ejected, the first
# sector erased first and written last, the reboot, the serial port back.
USB_RUN = ["port-opened", "baud-1200-then-closed", "touch", "usb-plugged-in", "drive-appeared", "usb-claimed",
           "usb-exclusive-access", "drive-ejected", "usb-first-sector-erased", "usb-first-sector-written", "usb-reboot",
           "flashed-over-usb", "usb-unplugged", "port-added"]
UNMOUNTED_DRIVE_RUN = ["port-opened", "baud-1200-then-closed", "touch", "drive-appeared", "drive-mounted-by-host",
                       "transfer-started", "flashed", "drive-removed", "port-added"]


@dataclasses.dataclass
class Scenario:
    name: str
    device: List[str]                      # the simulator's options
    final: str                             # what the window shows at the end (desktop.SCREEN_TEXTS)
    button: str = "RETRY"
    serve: str = "image"                   # tools/sandbox.sh --serve
    requests: int = 1                      # GETs of the firmware that the server must see
    untouched: bool = False                # nothing at all happened to the device
    flashed: bool = False                  # the device holds exactly the served image
    flashed_over_usb: bool = False         # its flash holds it, written through the boot loader's USB interface
    device_events: List[str] = dataclasses.field(default_factory=list)   # in this order
    device_never: List[str] = dataclasses.field(default_factory=list)
    stages: List[str] = dataclasses.field(default_factory=list)          # seen on screen, in this order
    flow: Callable = usual_flow
    image_size: int = 64 * 1024
    rate: float = 0                        # the server's bytes per second; 0: at once
    limit: float = 20                      # seconds from the click to the final text
    never_shown: List[str] = dataclasses.field(default_factory=list)     # stages the window must not show
    linger: float = 0                      # how far into each stage its screenshot is taken
    udisks: str = "none"                   # tools/sandbox.sh --udisks: a desktop that mounts nothing by itself
    app_user: int = 0                      # the user id the application runs as (with that user's group only)
    name_server: str = "none"              # tools/sandbox.sh --name-server: silent leaves the server's name unanswered
    sandbox: List[str] = dataclasses.field(default_factory=list)         # more tools/sandbox.sh options
    second_device: List[str] = None        # a second TW38 on another USB port, with these simulator options
    third_device: List[str] = None         # and a third
    others_flashed: List[bool] = None      # whether the second (and third) are flashed; None: untouched
    redirections: str = ""                 # started by a shell as "exec APP REDIRECTIONS"
    image_edit: Callable = None            # what is done to the valid image before it is served
    ignored: List[int] = dataclasses.field(default_factory=list)         # signals ignored at the start (nohup)


# The shell's ways to start a program with standard descriptors closed: name, redirections, and
# the descriptors that they close.
CLOSED_DESCRIPTOR_STARTS = (("input-and-output", "<&- >&-", (0, 1)), ("output-and-errors", ">&- 2>&-", (1, 2)),
                            ("all-three", "<&- >&- 2>&-", (0, 1, 2)))
# A copy and a restart that each stay on screen for a moment.
SLOWER_COPY = ["--boot-delay", "0.5", "--write-rate", "200000", "--reboot-delay", "1.0", "--return-delay", "0.5"]
# A copy that lasts a few seconds, so that something can happen during it.
SLOW_COPY = ["--boot-delay", "0.5", "--write-rate", "100000", "--reboot-delay", "1.0", "--return-delay", "1.0"]

SCENARIOS = [
    Scenario("success-from-normal-mode",
             ["--boot-delay", "1.0", "--write-rate", "400000", "--reboot-delay", "0.6", "--return-delay", "1.0"],
             "success", button="CLOSE", flashed=True, device_events=FULL_RUN,
             stages=["downloading", "preparing", "updating", "restarting", "success"],
             image_size=512 * 1024, rate=400000),
    Scenario("already-in-boot-loader", ["--start", "bootloader"] + FAST, "success", button="CLOSE", flashed=True,
             device_events=FROM_BOOT_LOADER, device_never=["port-opened", "touch"]),
    # A drive already mounted when the serial port is there is never the device's own: the device is
    # signalled, and its drive, mounted over the old one at the same place, is the one written.
    Scenario("both-present-signals-the-device", ["--start", "both"] + FAST, "success-beside-boot-drive", button="CLOSE", flashed=True,
             device_events=FULL_RUN),
    Scenario("another-boards-drive-mounted-first", ["--other-board"] + FAST, "success-beside-boot-drive", button="CLOSE",
             flashed=True, device_events=FULL_RUN,
             device_never=["other-drive-file-created", "other-block-written"], flow=other_boards_drive_left_as_it_was),
    # Several TW38s on their own USB ports: each updated in turn, in the order of their ports, each
    # one's own port's going and coming back making its success; the other ports, which stay, never
    # count. The final text is true for all of them.
    Scenario("second-tw38-on-another-port", FAST, "success-both", button="CLOSE", flashed=True, device_events=FULL_RUN,
             never_shown=["warning", "success", "success-several"], second_device=FAST, others_flashed=[True], limit=30),
    Scenario("three-tw38s-updated-in-turn", SLOWER_COPY, "success-several", button="CLOSE", flashed=True,
             device_events=FULL_RUN, stages=["%s-%d-of-3" % (stage, device) for device in (1, 2, 3)
                                             for stage in ("preparing", "updating", "restarting")] + ["success-several"],
             never_shown=["success", "preparing", "success-both"], second_device=SLOWER_COPY, third_device=SLOWER_COPY,
             others_flashed=[True, True], image_size=256 * 1024, limit=60),
    Scenario("second-tw38s-drive-full", FAST, "error6-2-of-2", flashed=True, device_events=FULL_RUN,
             second_device=["--fill-after", str(96 * 1024)] + FAST, others_flashed=[False], image_size=300 * 1024,
             limit=30),
    Scenario("second-tw38-never-comes-back", FAST, "warning-2-of-2", button="CLOSE", flashed=True,
             device_events=FULL_RUN, second_device=["--never-return"] + FAST, others_flashed=[True], limit=40),
    # The first one never back, then the second's drive full: the error text says that none was
    # updated and names the one that took the image but did not restart, on three lines that fit.
    Scenario("first-tw38-never-comes-back-second-drive-full", ["--never-return"] + FAST,
             "error6-2-of-2-after-one-not-restarted", flashed=True, device_events=FULL_RUN[:-1] + ["not-coming-back"],
             device_never=["port-added"], second_device=["--fill-after", str(96 * 1024)] + FAST,
             others_flashed=[False], image_size=300 * 1024, limit=45),
    # Two boot drives and no TW38 in its normal mode: nothing tells which is a TW38's, so neither is written.
    Scenario("two-boot-drives-no-tw38-port", ["--start", "bootloader", "--other-board"], "error1-several-boot-drives",
             requests=0, untouched=True, device_never=["other-drive-file-created", "other-block-written"]),
    Scenario("nothing-present", ["--start", "absent"], "error1", requests=0, untouched=True),
    Scenario("firmware-not-found", FAST, "error2", serve="404", untouched=True),
    Scenario("web-page-instead-of-firmware", FAST, "error3", serve="html", untouched=True),
    # Blocks that the device's boot loader would ignore: the image could never complete there, so it
    # ends here, before the device is sent into its boot loader.
    Scenario("image-blocks-all-not-main-flash", FAST, "error3", untouched=True, image_edit=not_main_flash()),
    Scenario("image-with-one-block-not-main-flash", FAST, "error3", untouched=True, image_edit=not_main_flash([64])),
    Scenario("untrusted-certificate", FAST, "error2", serve="untrusted", requests=0, untouched=True),
    Scenario("touch-ignored", ["--ignore-touch"] + FAST, "error5",
             device_events=["port-opened", "baud-1200-then-closed", "touch-ignored"],
             device_never=["drive-mounted"], stages=["preparing", "error5"], limit=40),
    Scenario("drive-never-leaves", ["--stay-in-bootloader"] + FAST, "error6", flashed=True,
             device_events=["touch", "drive-mounted", "flashed", "staying-in-boot-loader"],
             device_never=["drive-removed"], stages=["restarting", "error6"], limit=30),
    Scenario("read-only-drive", ["--start", "bootloader", "--read-only"] + FAST, "error6",
             device_never=["drive-file-created", "transfer-started", "drive-removed"], limit=30),
    Scenario("port-never-returns", ["--never-return"] + FAST, "warning", button="CLOSE", flashed=True,
             device_events=FULL_RUN[:-1] + ["not-coming-back"], device_never=["port-added"],
             stages=["restarting", "warning"], limit=25),
    Scenario("firmware-restarts-at-once-at-1200-baud", ["--restart-at-1200"] + FAST, "success", button="CLOSE",
             flashed=True, device_events=["port-opened", "baud-1200-seen-while-open", "touch", "port-removed"]
             + FULL_RUN[4:], device_never=["baud-1200-then-closed", "port-closed"],
             never_shown=["error4"]),
    Scenario("port-not-a-terminal", ["--port-not-terminal"] + FAST, "error4",
             device_never=["drive-mounted", "drive-file-created"]),
    Scenario("close-refused-while-device-changes",
             ["--boot-delay", "2.5", "--write-rate", "100000", "--reboot-delay", "2.5", "--return-delay", "3"],
             final=None, flashed=True, device_events=FULL_RUN, stages=["preparing", "updating", "restarting"],
             flow=close_refused_while_device_changes, image_size=256 * 1024),
    Scenario("second-start-opens-no-window", ["--start", "absent"], "error1", requests=0, untouched=True,
             flow=second_start_opens_no_window),
    Scenario("no-display-says-so", ["--start", "absent"], "error1", requests=0, untouched=True,
             flow=no_display_says_so),
    *[Scenario("two-windows-after-" + kind, ["--start", "absent"], "error1", requests=0, untouched=True,
               flow=two_windows_after_lock_left(kind), app_user=DESKTOP_USER) for kind in (LOCK_FILE_SCENARIO,)],
    *[Scenario("replugged-during-the-download-into-%s-usb-port" % where, ["--drive-kind", "loop"] + FAST, "success",
               button="CLOSE", flashed=True, udisks="real", image_size=256 * 1024, rate=100000, limit=30,
               device_events=["port-removed", "port-added"] + UNMOUNTED_DRIVE_RUN, stages=["downloading", "success"],
               flow=replugged_during_the_download(port))
      for where, port in (("another", "1-6"), ("the-same", "1-2"))],
    Scenario("retry-after-plugging-in", ["--start", "absent"] + FAST, "success", button="CLOSE", flashed=True,
             device_events=["command", "port-added", "port-opened", "touch", "flashed", "drive-removed"],
             stages=["error1", "success"], flow=retry_after_plugging_in),

    # Signals and a lost display while the device is changed: the image goes in whole, and the
    # application ends by itself once the run is over (a stop signal does not stop it at all).
    *[Scenario("signal-while-updating-" + signal.Signals(number).name.lower(), SLOW_COPY, final=None, flashed=True,
               device_events=FULL_RUN, stages=["updating", "restarting"], flow=signal_while_updating(number),
               image_size=384 * 1024, limit=25)
      for number in QUIT_SIGNALS],
    # A held Ctrl-C, then a run that ends with the warning or an error: status 1.
    Scenario("signal-while-updating-then-the-warning", ["--never-return"] + SLOW_COPY, final=None, flashed=True,
             device_events=FULL_RUN[:-1] + ["not-coming-back"], flow=signal_while_updating(signal.SIGINT, "not-coming-back", 1),
             image_size=384 * 1024, limit=40),
    Scenario("signal-while-updating-then-error-6", ["--stay-in-bootloader"] + SLOW_COPY, final=None, flashed=True,
             device_events=["transfer-started", "flashed"], device_never=["drive-removed"],
             flow=signal_while_updating(signal.SIGINT, "flashed", 1), image_size=384 * 1024, limit=45),
    Scenario("signal-after-the-drive-has-gone", ["--boot-delay", "0.5", "--write-rate", "100000", "--reboot-delay", "0.3",
                                                 "--return-delay", "10"], final=None, flashed=True,
             device_events=FULL_RUN[:-1], flow=signal_after_the_drive_has_gone, image_size=256 * 1024),
    Scenario("signal-after-the-success-text", FAST, "success", button="CLOSE", flashed=True, device_events=FULL_RUN,
             flow=signal_after_the_final_text(signal.SIGTERM, 0)),
    Scenario("signal-after-an-error-text", ["--start", "absent"], "error1", requests=0, untouched=True,
             flow=signal_after_the_final_text(signal.SIGINT, 1)),
    *[Scenario("signal-while-updating-%s-then-sigcont" % "-".join(signal.Signals(n).name.lower() for n in numbers),
               SLOW_COPY, "success", button="CLOSE", flashed=True, device_events=FULL_RUN,
               stages=["updating", "restarting", "success"], flow=stop_signal_while_updating(numbers),
               image_size=384 * 1024, limit=25)
      for numbers in ((signal.SIGTSTP,), (signal.SIGTTIN, signal.SIGTTOU))],
    *[Scenario("signal-while-downloading" + ("" if number == signal.SIGTERM else "-" + signal.Signals(number).name.lower()),
               FAST, None, untouched=True, flow=signal_while_downloading(number), image_size=2 * 1024 * 1024, rate=65536)
      for number in QUIT_SIGNALS],
    Scenario("quit-signals-while-connecting-to-the-display", ["--start", "absent"], "error1", requests=0, untouched=True,
             flow=quit_signals_while_connecting),
    *[Scenario("started-with-%s-ignored" % signal.Signals(number).name.lower(), SLOW_COPY, "success", button="CLOSE",
               flashed=True, device_events=FULL_RUN, flow=ignored_signal_at_start(number), ignored=[number],
               image_size=256 * 1024, limit=25)
      for number in (signal.SIGHUP, signal.SIGQUIT)],
    Scenario("x-server-killed-while-updating", SLOW_COPY, final=None, flashed=True, device_events=FULL_RUN,
             flow=x_server_killed_while_updating, image_size=384 * 1024, limit=25),
    # Started with standard descriptors closed (a cron line, a script that closes its output).
    *[Scenario("closed-descriptors-" + name, ["--write-rate", "200000"] + FAST, "success", button="CLOSE", flashed=True, device_events=FULL_RUN,
               redirections=redirections, flow=started_with_closed_descriptors(closed))
      for name, redirections, closed in CLOSED_DESCRIPTOR_STARTS],

    # Faults of the network, the drive and the person; each ends as stated and leaves nothing behind.
    Scenario("server-stalls-before-answering", FAST, "error2", serve="stall-before-answer", untouched=True,
             flow=server_stalls_before_answering, limit=30),
    Scenario("server-stalls-mid-body-window-closed", FAST, None, serve="stall-mid-body", untouched=True,
             flow=window_closed_while_server_stalls_mid_body, image_size=256 * 1024),
    Scenario("server-closes-mid-body", FAST, "error2", serve="close-mid-body", untouched=True,
             image_size=256 * 1024),
    Scenario("server-answers-500", FAST, "error2", serve="500", untouched=True),
    Scenario("server-redirects-in-a-loop", FAST, "error2", serve="redirect-loop", requests=6, untouched=True),
    Scenario("read-only-drive-from-normal-mode", ["--read-only"] + FAST, "error6",
             device_events=["touch", "drive-mounted"], device_never=["drive-file-created", "transfer-started"],
             stages=["preparing", "error6"], never_shown=["updating", "restarting"], limit=35),
    Scenario("drive-vanishes-mid-copy", ["--vanish-mid-copy", "--write-rate", "131072"] + FAST, "error6",
             device_events=["touch", "drive-mounted", "transfer-started", "vanishing-mid-copy", "drive-removed"],
             device_never=["flashed", "port-added"], stages=["error6"],
             never_shown=["restarting", "warning"], image_size=256 * 1024, limit=35),
    Scenario("drive-full-then-replugged", ["--start", "bootloader", "--fill-after", str(96 * 1024)] + FAST, "error6",
             device_events=["drive-file-created", "transfer-started", "drive-full", "drive-removed", "port-added"],
             device_never=["flashed"], stages=["error6"], never_shown=["restarting", "success", "warning"],
             flow=drive_full_then_replugged, image_size=300 * 1024),
    Scenario("sync-fails-after-the-last-block", ["--sync-fails-once-flashed"] + FAST, "success", button="CLOSE",
             flashed=True, device_events=FULL_RUN[:7] + ["flashed", "sync-refused", "drive-removed", "port-added"]),
    Scenario("drive-mounted-28-s-after-the-signal", ["--boot-delay", "28", "--reboot-delay", "0.3",
                                                     "--return-delay", "0.5"],
             "success", button="CLOSE", flashed=True, device_events=FULL_RUN, limit=50),
    Scenario("second-rpi-rp2-volume-without-marker", ["--decoy-volume"] + FAST, "success", button="CLOSE",
             flashed=True, device_events=FULL_RUN,
             device_never=["decoy-drive-file-created", "decoy-block-written"]),
    Scenario("unplugged-between-search-and-signal", FAST, "error4", device_events=["command", "port-removed"],
             device_never=["port-opened", "touch", "drive-mounted"], flow=unplugged_before_the_signal,
             image_size=512 * 1024, rate=100000),
    Scenario("window-closed-while-downloading", FAST, None, untouched=True, flow=window_closed_while_downloading,
             image_size=2 * 1024 * 1024, rate=65536),
    Scenario("window-closed-while-the-name-server-is-silent", FAST, None, requests=0, untouched=True,
             flow=window_closed_while_the_name_server_is_silent, name_server="silent"),

    # The window itself: made once, at its size; and everything done with the keyboard alone.
    Scenario("window-appears-once-at-its-size", ["--start", "absent"], None, requests=0, untouched=True,
             flow=window_appears_once),
    Scenario("keyboard-only", ["--start", "absent"] + FAST, "success", button="CLOSE", flashed=True,
             device_events=["command", "port-added", "port-opened", "touch", "flashed", "drive-removed"],
             stages=["error1", "success"], flow=keyboard_only),

    # A desktop that mounts nothing by itself: the boot drive is a loop device that the real udisks
    # daemon (with systemd-udevd and polkitd) offers unmounted; the application has udisks mount it.
    Scenario("nobody-mounts-the-drive-udisks-does", ["--drive-kind", "loop"] + FAST, "success", button="CLOSE",
             flashed=True, device_events=UNMOUNTED_DRIVE_RUN, flow=drive_mounted_through_udisks, udisks="real",
             image_size=256 * 1024, limit=30),
    Scenario("unmounted-drive-at-the-start-udisks-mounts-it", ["--start", "bootloader", "--drive-kind", "loop"] + FAST,
             "success", button="CLOSE", flashed=True, device_events=UNMOUNTED_DRIVE_RUN[4:],
             device_never=["port-opened", "touch"], flow=drive_mounted_through_udisks, udisks="real", limit=30),
    Scenario("port-refuses-this-user", ["--port-root-only"] + FAST, "error4-port-refused", app_user=65534,
             device_never=["port-opened", "touch", "drive-mounted"]),
    Scenario("rpi-rp2-bak-stick-without-the-device", ["--start", "absent", "--unmounted-stick", "RPI-RP2-BAK"],
             "error1", requests=0, untouched=True, device_never=["stick-drive-mounted-by-host"],
             flow=stick_left_unmounted, udisks="real", limit=5),
    Scenario("udisks-never-answers-mount", ["--drive-kind", "loop", "--boot-delay", "12", "--reboot-delay", "0.3",
                                            "--return-delay", "0.5"],
             "error5", device_events=["touch", "drive-appeared"], device_never=["drive-mounted-by-host", "flashed"],
             stages=["preparing", "error5"], flow=udisks_that_never_answers_mount, udisks="absent", limit=45),
    Scenario("cable-pulled-in-the-last-piece", ["--pulled-in-last-piece", "--write-rate", "400000"] + FAST, "error6",
             device_events=["touch", "drive-mounted", "transfer-started", "pulled-in-last-piece", "drive-removed",
                            "port-added"],
             device_never=["flashed"], stages=["error6"], never_shown=["restarting", "success", "warning"],
             flow=pulled_in_the_last_piece, image_size=256 * 1024, limit=35),
    # The same as an ordinary desktop user (not root, whom polkit lets through unasked), whose
    # serial port and drive the udev rule and the file system give to them: polkit lets them
    # mount through udisks as it lets an active desktop session; without that rule udisks refuses.
    Scenario("desktop-user-has-udisks-mount-the-drive", ["--drive-kind", "loop", "--owner", "65534"] + FAST, "success",
             button="CLOSE", flashed=True, device_events=UNMOUNTED_DRIVE_RUN, flow=drive_mounted_through_udisks,
             udisks="real", app_user=65534, sandbox=["--polkit-mount", "nobody"], image_size=256 * 1024, limit=30),
    Scenario("desktop-user-may-not-mount-error-5", ["--drive-kind", "loop", "--owner", "65534"] + FAST, "error5",
             device_events=["touch", "drive-appeared"], device_never=["drive-mounted-by-host", "flashed"],
             stages=["preparing", "error5"], udisks="real", app_user=65534, limit=40),
    Scenario("nobody-mounts-the-drive-no-udisks", ["--drive-kind", "loop"] + FAST, "error5",
             device_events=["touch", "drive-appeared"], device_never=["drive-mounted-by-host", "flashed"],
             stages=["preparing", "error5"], udisks="absent", limit=40),

    # The same desktops with the boot loader's USB interface (PICOBOOT) as every RP2040 has it: where
    # nothing mounts the drive, the image goes in through that interface, and the device comes back.
    Scenario("nobody-mounts-the-drive-no-udisks-written-over-usb", ["--drive-kind", "loop", "--picoboot"] + FAST, "success",
             button="CLOSE", flashed_over_usb=True, device_events=USB_RUN, device_never=["drive-mounted-by-host"],
             stages=["preparing", "restarting", "success"], udisks="absent", limit=30),
    Scenario("desktop-user-may-not-mount-written-over-usb", ["--drive-kind", "loop", "--owner", "65534", "--picoboot"] + FAST,
             "success", button="CLOSE", flashed_over_usb=True, device_events=USB_RUN, device_never=["drive-mounted-by-host"],
             stages=["preparing", "restarting", "success"], udisks="real", app_user=65534, limit=30),
    Scenario("boot-loader-at-the-start-nothing-mounts-written-over-usb",
             ["--start", "bootloader", "--drive-kind", "loop", "--picoboot"] + FAST, "success", button="CLOSE",
             flashed_over_usb=True, device_events=USB_RUN[5:], device_never=["port-opened", "touch", "drive-mounted-by-host"],
             udisks="absent", limit=30),
    Scenario("other-boards-boot-loader-on-another-port-left-alone",
             ["--drive-kind", "loop", "--picoboot", "--other-board-unmounted"] + FAST, "success-beside-boot-drive", button="CLOSE",
             flashed_over_usb=True, device_events=USB_RUN,
             device_never=["other-usb-claimed", "other-usb-first-sector-erased", "other-drive-mounted-by-host"],
             udisks="absent", limit=30),
    Scenario("write-over-usb-cut-short", ["--drive-kind", "loop", "--picoboot", "--usb-unplugged-at-write", "40"] + FAST,
             "error6", device_events=USB_RUN[:9] + ["usb-unplugged-mid-write", "back-in-boot-loader"],
             device_never=["usb-first-sector-written", "flashed-over-usb", "port-added"], stages=["error6"],
             never_shown=["restarting", "success", "warning"], flow=write_over_usb_cut_short, udisks="absent", limit=30),
    Scenario("usb-refused-to-this-user", ["--drive-kind", "loop", "--owner", "65534", "--picoboot", "--usb-root-only"] + FAST,
             "error5-usb-refused", device_events=["touch", "drive-appeared"],
             device_never=["usb-claimed", "drive-mounted-by-host", "flashed"], stages=["preparing", "error5-usb-refused"],
             udisks="real", app_user=65534, limit=30),
    # A drive that is mounted is written as ever, the USB interface beside it left alone.
    Scenario("mounted-drive-copied-beside-the-usb-interface", ["--picoboot"] + FAST, "success", button="CLOSE",
             flashed=True, device_events=FULL_RUN, device_never=["usb-claimed"]),
]


# The newcomer's demo (scripts/demo.sh): a full update slow enough that every stage stays on screen
# for a moment, with a screenshot of each. The sleepy USB stick keeps "Looking for the device..."
# up while the first search waits for it.
DEMO_STAGES = ["ready", "looking", "downloading", "preparing", "updating", "restarting", "success"]


def demo_flow(s):
    usual_flow(s)
    shots = sorted(os.listdir(os.path.join(s.work, "screens")))
    os.makedirs(s.out, exist_ok=True)
    missing = []
    for number, stage in enumerate(DEMO_STAGES, 1):
        first = next((f for f in shots if f[3:-4] == stage), None)
        if first is None:
            missing.append(stage)
            continue
        name = "%d-%s.png" % (number, "done" if stage == "success" else stage)
        shutil.copyfile(os.path.join(s.work, "screens", first), os.path.join(s.out, name))
    assert not missing, "no screenshot of %s" % ", ".join(missing)


DEMO = Scenario("demo",
                ["--slow-disk", "2.0", "--boot-delay", "2.0", "--write-rate", "700000", "--reboot-delay", "1.0",
                 "--return-delay", "2.0"],
                "success", button="CLOSE", flashed=True, device_events=FULL_RUN, stages=DEMO_STAGES,
                flow=demo_flow, image_size=2 * 1024 * 1024, rate=700000, limit=40, linger=1.0)


#===================================================================================================
def run_inside(scenario, work, app, out=None):
    session = Session(scenario, app, work)
    session.out = out
    failure = None
    try:
        session.start_device()
        scenario.flow(session)
        session.check_screens()
        session.check_requests()
        session.check_device()
    except Exception as error:  # report everything seen, then fail
        failure = error
        if session.window is not None:
            try:
                session.window.screenshot(os.path.join(work, "failure.png"))
            except Exception:
                pass
    finally:
        session.close()
    return scenario_script.report(scenario.name, session, failure)


def main():
    return scenario_script.main(__doc__, __file__, SCENARIOS, run_inside, {"--app": None},
                                extras={"--out": "where the demo leaves its screenshots"}, unlisted=[DEMO])


if __name__ == "__main__":
    sys.exit(main())
