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

import argparse
import dataclasses
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Callable, List

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import scenarios  # noqa: E402
from desktop import SCREEN_TEXTS  # noqa: E402
from scenarios import CLOSED_DESCRIPTOR_STARTS, FAST, FULL_RUN  # noqa: E402

STAGES = ["looking", "downloading", "preparing", "updating", "restarting"]
# Ctrl-C: 128 + SIGINT. Another run holds the device: EX_TEMPFAIL.
INTERRUPTED, ANOTHER_RUN = 130, 75


#===================================================================================================
class CommandRun:
    """One start of the command: its standard output on a pseudo-terminal or in a pipe, its error
    output in a pipe, no display. Both are read as they come."""

    def __init__(self, command, work, terminal, name="command"):
        self.terminal = terminal
        self.out, self.err = bytearray(), bytearray()
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        if terminal:
            master, slave = pty.openpty()
            self.process = subprocess.Popen([command], cwd=work, stdin=subprocess.DEVNULL, stdout=slave,
                                            stderr=subprocess.PIPE, env=env)
            os.close(slave)
            out_reader = self.reader(master, self.out)
        else:
            self.process = subprocess.Popen([command], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, env=env)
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
        self.app_path = command
        self.window_app = window_app
        self.work = work
        self.device_dir = os.path.join(work, "device")
        self.simulator = None
        self.device_cursor = 0
        self.started = time.monotonic()
        self.started_wall = time.time()
        self.actions = []
        self.runs = []

    def start(self, terminal=False, name="command"):
        self.note("starts %s on a %s" % (name, "terminal" if terminal else "pipe"))
        run = CommandRun(self.app_path, self.work, terminal, name)
        self.runs.append(run)
        return run

    def close(self):
        for run in self.runs:
            if run.running():
                run.process.kill()
                run.process.wait()
        if self.simulator and self.simulator.poll() is None:
            self.simulator.terminate()
            self.simulator.wait(5)

    def report(self):
        lines = ["person:"] + ["  %6.2f s  %s" % action for action in self.actions]
        lines.append("device:")
        lines += ["  %6.2f s  %s" % (e["time"] - self.started_wall, e["event"]) for e in self.device_events()]
        for run in self.runs:
            lines.append("%s:" % os.path.basename(run.log))
            lines += ["  " + line for line in open(run.log).read().splitlines()] if os.path.exists(run.log) else []
        return "\n".join(lines)


#===================================================================================================
# What the command must print.

def final_text(key):
    """The window's final text for `key`, as printed: its two lines."""
    return SCREEN_TEXTS[key]


TERMINAL_ERROR5_ADVICE = "If its RPI-RP2 drive was not mounted automatically, mount it with udisksctl mount -b "


def expect_final(run, key, status):
    got = run.wait(run.scenario_limit)
    printed_on, other = (run.out, run.err) if key in ("success", "warning") else (run.err, run.out)
    # A terminal turns each line feed into a carriage return and a line feed.
    lines = printed_on.decode().replace("\r\n", "\n").rstrip("\n").split("\n")
    final = "\n".join(lines[-2:]) if key != "success" else lines[-1]
    if key == "error5":
        # The second line names the terminal's way to mount the drive instead of the file manager.
        first, _, advice = final.partition("\n")
        assert first == final_text(key).split("\n")[0] and advice.startswith(TERMINAL_ERROR5_ADVICE), \
            "the final text is %r" % final
    else:
        assert final == final_text(key), "the final text is %r, not %r" % (final, final_text(key))
    if key != "success":
        assert len(lines) >= 2 and lines[-2].endswith("."), "the final text is not on two lines: %r" % lines[-2:]
    assert final_text(key)[:20] not in other.decode(), "the final text went to both outputs"
    assert got == status, "the command ended with status %d, not %d" % (got, status)


def expect_stages(run, keys):
    """The status texts, each on a line of its own, in this order."""
    texts = [SCREEN_TEXTS[k] for k in keys]
    lines = run.output_lines()
    position = 0
    for text in texts:
        assert text in lines[position:], "the output is %r; expected %r in order" % (lines, texts)
        position = lines.index(text, position) + 1


def percent_lines(lines, after):
    """The lines that follow the status text `after` up to the next status text."""
    start = lines.index(SCREEN_TEXTS[after]) + 1
    end = next((i for i in range(start, len(lines)) if lines[i] in SCREEN_TEXTS.values()), len(lines))
    return lines[start:end]


#===================================================================================================
# The flows.

def one_run(terminal):
    def flow(s):
        run = s.start(terminal)
        run.scenario_limit = s.scenario.limit
        expect_final(run, s.scenario.final, s.scenario.status)
        expect_stages(run, s.scenario.stages)
        if terminal and "updating" in s.scenario.stages:
            for stage in ("downloading", "updating"):
                bars = percent_lines(run.output_lines(), stage)
                assert bars and all(re.fullmatch(r"\[[#-]{40}\] +\d+ %", b) for b in bars), \
                    "no progress bar after %r: %r" % (stage, bars)
                assert bars[-1] == "[" + "#" * 40 + "] 100 %", "the bar did not end full: %r" % bars[-1]
        return run
    return flow


def terminal_way_to_mount(s):
    """Error 5 where nothing mounts the boot drive: its second line names the command that does."""
    run = one_run(terminal=False)(s)
    second_line = run.err.decode().rstrip("\n").split("\n")[-1]
    assert second_line.startswith("If its RPI-RP2 drive was not mounted automatically, mount it with udisksctl mount -b") \
        and second_line.endswith(", then retry."), "Error 5's second line is %r" % second_line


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


def expect_ctrl_c_ends_at_once(s, run, moment):
    """Ctrl-C before the device is touched ends the command within a second, with no final text."""
    s.note("presses Ctrl-C " + moment)
    pressed = time.monotonic()
    run.signal(signal.SIGINT)
    status = run.wait(20)
    took = time.monotonic() - pressed
    s.note("the command ended %.2f s after Ctrl-C, status %d" % (took, status))
    assert took < 1.0, "the command took %.2f s to end after Ctrl-C" % took
    assert status == INTERRUPTED, "status %d, not %d" % (status, INTERRUPTED)
    assert "Error" not in run.err.decode() + run.out.decode(), "an error was reported after Ctrl-C"


def ctrl_c_during_stalled_download(s):
    run = s.start(terminal=True)
    s.wait_server("stalled")
    time.sleep(0.5)
    expect_ctrl_c_ends_at_once(s, run, "while the download stalls")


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
    expect_ctrl_c_ends_at_once(s, run, "while the name is being looked up")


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
    expect_final(first, "success", 0)


def window_and_command_exclude_each_other(s):
    """The window's single-instance lock is the command's too: an open window refuses the command,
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
        s.note("closes the window")
        window.press_close_button()
        assert window_app.wait(5) == 0, "the window did not close"

        run = s.start(terminal=True, name="alone")
        s.wait_server("stalled")
        s.note("starts the window while the command runs")
        with open(os.path.join(s.work, "second-window.log"), "w") as log:
            second = subprocess.Popen([s.window_app], cwd=s.work, stdout=log, stderr=log)
        try:
            status = second.wait(15)
        except subprocess.TimeoutExpired:
            second.kill()
            raise AssertionError("the window started while the command runs did not end")
        assert status == 0, "the window started while the command runs ended with status %d" % status
        assert not desktop.UpdaterWindow.find_all(), "a window opened while the command runs"
        s.note("presses Ctrl-C")
        run.signal(signal.SIGINT)
        assert run.wait(2) == INTERRUPTED, "the command did not end on Ctrl-C"
    finally:
        x11.close()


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


SUCCESS_DEVICE = ["--boot-delay", "1.0", "--write-rate", "400000", "--reboot-delay", "0.6", "--return-delay", "1.0"]

SCENARIOS = [
    CommandScenario("command-success-from-normal-mode", SUCCESS_DEVICE, flashed=True, device_events=FULL_RUN,
                    stages=STAGES + ["success"], flow=one_run(terminal=True), image_size=512 * 1024, rate=400000),
    CommandScenario("command-nothing-present", ["--start", "absent"], "error1", 1, requests=0, untouched=True,
                    stages=["looking"]),
    CommandScenario("command-firmware-not-found", FAST, "error2", 2, serve="404", untouched=True,
                    stages=["looking", "downloading"]),
    CommandScenario("command-invalid-image", FAST, "error3", 3, serve="html", untouched=True,
                    stages=["looking", "downloading"]),
    CommandScenario("command-ctrl-c-during-stalled-download", FAST, None, INTERRUPTED, serve="stall-mid-body",
                    untouched=True, flow=ctrl_c_during_stalled_download, image_size=256 * 1024),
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
    *[CommandScenario("command-closed-descriptors-" + name, ["--write-rate", "200000"] + FAST, flashed=True, device_events=FULL_RUN,
                      flow=closed_descriptors(redirections, closed), image_size=256 * 1024)
      for name, redirections, closed in CLOSED_DESCRIPTOR_STARTS],
    CommandScenario("command-and-window-exclude-each-other", FAST, None, INTERRUPTED, serve="stall-before-answer",
                    untouched=True, flow=window_and_command_exclude_each_other),
]


def scenario_named(name):
    for scenario in SCENARIOS:
        if scenario.name == name:
            return scenario
    raise SystemExit("no scenario %r" % name)


#===================================================================================================
def run_outside(name, command, window_app, work_root):
    return scenarios.run_in_sandbox(scenario_named(name), work_root, __file__,
                                    ["--command", os.path.abspath(command), "--app", os.path.abspath(window_app)])


def run_inside(name, command, window_app, work):
    scenario = scenario_named(name)
    session = CommandSession(scenario, command, window_app, work)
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
    print("%s: %s" % (name, "FAILED: %s" % failure if failure else "passed"))
    print(session.report())
    return 1 if failure else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["list", "run", "inside"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--command")
    parser.add_argument("--app", help="the window application")
    parser.add_argument("--work")
    args = parser.parse_args()
    if args.action == "list":
        print("\n".join(s.name for s in SCENARIOS))
        return 0
    if not args.name or not args.command or not args.app or not args.work:
        parser.error("run needs a scenario name, --command, --app and --work")
    if args.action == "run":
        return run_outside(args.name, args.command, args.app, args.work)
    return run_inside(args.name, args.command, args.app, args.work)


if __name__ == "__main__":
    sys.exit(main())
