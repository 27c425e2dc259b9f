#!/usr/bin/python3
"""End-to-end scenarios of the window with a screen reader, in the sandbox of tools/sandbox.sh:
a session bus, the desktop's accessibility bus and its registry, Orca 43 logging what it would
say, and a client of the accessibility bus (tests/e2e/atspi_client.py, on pyatspi as Orca is)
that reads the window's objects and presses its button, against the simulated TW38.

    accessibility_scenarios.py list
    accessibility_scenarios.py run NAME --app BINARY --work DIR
"""

import json
import os
import pty
import re
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import scenario_script  # noqa: E402
import scenarios  # noqa: E402
from scenarios import PYTHON, Scenario  # noqa: E402

CLIENT = os.path.join(HERE, "atspi_client.py")
APPLICATION = "VelmirTW38Updater"
WINDOW = desktop.WINDOW_TITLE
TEXTS = desktop.SCREEN_TEXTS

# A session bus that offers no accessibility bus: a desktop without one.
BUS_WITHOUT_SERVICES = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
"""


#===================================================================================================
class Desktop:
    """The parts of a desktop session a screen reader needs, started inside the sandbox."""

    def __init__(self, work):
        self.work = work
        self.processes = []
        runtime = tempfile.mkdtemp(prefix="runtime.", dir="/tmp")
        os.chmod(runtime, 0o700)
        home = os.environ["HOME"]
        # Orca's settings go to a private tree, and it changes no settings of the machine.
        os.environ.update(XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                          XDG_DATA_HOME=os.path.join(home, ".local", "share"), GSETTINGS_BACKEND="memory")
        self.speech = ""
        self.speech_changed = threading.Condition()

    def start_session_bus(self, with_services=True):
        command = ["dbus-daemon", "--nofork", "--print-address=1"]
        if with_services:
            command.append("--session")
        else:
            config = os.path.join(self.work, "session-bus.conf")
            with open(config, "w") as file:
                file.write(BUS_WITHOUT_SERVICES)
            command.append("--config-file=" + config)
        bus = self.start(command, stdout=subprocess.PIPE)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        assert os.environ["DBUS_SESSION_BUS_ADDRESS"], "the session bus did not start"

    def start(self, command, **options):
        options.setdefault("stdout", open(os.path.join(self.work, os.path.basename(command[0]) + ".log"), "w"))
        options.setdefault("stderr", subprocess.STDOUT)
        process = subprocess.Popen(command, **options)
        self.processes.append(process)
        return process

    def start_orca(self):
        """Orca logs its speech to a pseudo-terminal, where Python writes each line at once (to a
        file it would hold the last lines back), and a thread here reads it as it comes."""
        master, slave = pty.openpty()
        tty.setraw(slave)
        self.start(["orca", "--replace", "-d", "braille", "--debug-file=" + os.ttyname(slave)])
        threading.Thread(target=self.read_orca, args=(master,), daemon=True).start()
        self.wait_for_speech("Screen reader on", timeout=60)

    def read_orca(self, master):
        with open(os.path.join(self.work, "orca-debug.log"), "w") as log:
            while True:
                try:
                    data = os.read(master, 65536).decode(errors="replace")
                except OSError:
                    return
                if not data:
                    return
                log.write(data)
                log.flush()
                with self.speech_changed:
                    self.speech += data
                    self.speech_changed.notify_all()

    def spoken(self):
        """What Orca has said so far, one string per utterance."""
        with self.speech_changed:
            log = self.speech
        return [re.sub(r"\s+", " ", text) for text in
                re.findall(r"SPEECH OUTPUT: '(.*?)'(?=\{|\r?\n\d\d:\d\d:\d\d|\Z)", log, re.S)]

    def wait_for_speech(self, wanted, timeout=30, after=0, whole=False):
        """The index of the first utterance from `after` on that contains `wanted` (or, if whole,
        that is `wanted`, as the one word that names a button)."""
        deadline = time.monotonic() + timeout
        with self.speech_changed:
            while True:
                said = self.spoken()
                for index in range(after, len(said)):
                    if normal(wanted) == normal(said[index]) if whole else normal(wanted) in normal(said[index]):
                        return index
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("Orca did not say %r within %.0f s; it said %s" % (wanted, timeout, said[after:]))
                self.speech_changed.wait(remaining)

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
                process.wait()


def normal(text):
    return re.sub(r"\s+", " ", text).strip().rstrip(".").lower()


def client(s, *arguments, timeout=90):
    result = subprocess.run([PYTHON, CLIENT] + list(arguments), capture_output=True, timeout=timeout)
    with open(os.path.join(s.work, "client.log"), "a") as log:
        log.write("%s\n%s\n%s\n" % (arguments, result.stdout.decode(), result.stderr.decode()))
    assert result.returncode == 0, "the accessibility client failed: %s" % result.stderr.decode()[-2000:]
    return json.loads(result.stdout)


def first_line(key):
    return TEXTS[key].split("\n")[0]


#===================================================================================================
def expect_tree(s):
    """The window as a screen reader finds it: the application, its frame with the window's title,
    and in it the link, the START push button (pressable, focusable), and the status text as a
    notification; with the run's progress bar once it shows."""
    tree = client(s, "tree")
    s.note("accessibility tree: %s" % json.dumps(tree))
    assert tree["role"] == "application" and tree["name"] == "VelmirTW38Updater", tree
    frames = [c for c in tree["children"] if c["role"] == "frame"]
    assert len(frames) == 1 and frames[0]["name"] == WINDOW, "frames: %s" % frames
    frame = frames[0]
    assert {"showing", "visible", "enabled"} <= set(frame["states"]), frame["states"]
    controls = {(c["role"], c["name"]): c for c in frame["children"]}
    button = controls.get(("push button", "START"))
    assert button is not None, "no START push button in %s" % list(controls)
    assert button["actions"] == ["click"] and {"focusable", "enabled", "sensitive", "showing"} <= set(button["states"]), button
    assert ("link", "www.velmir.com") in controls, "no link to the web site in %s" % list(controls)
    status = controls.get(("notification", TEXTS["ready"]))
    assert status is not None and status["text"] == TEXTS["ready"], "no status notification in %s" % list(controls)
    assert all(c["size"][0] > 0 and c["size"][1] > 0 for c in frame["children"]), "a control without a size"


def expect_events(result, final, button):
    """What the client saw after pressing START: the press answered, the progress bar added with
    its values, every status text as a notification, and the button renamed and focused."""
    assert result["pressed"], "the press was refused"
    events = result["events"]
    shown = [e["name"] for e in events if e.get("type") == "object:state-changed:showing" and e.get("detail1")
             and e.get("role") == "notification"]
    assert shown and shown[-1] == TEXTS[final], "notifications shown: %s" % shown
    renamed = [e["name"] for e in events if e.get("type") == "object:property-change:accessible-name"
               and e.get("role") == "push button"]
    assert button in renamed, "the button was not renamed %s: %s" % (button, renamed)
    focused = [e["name"] for e in events if e.get("type") == "object:state-changed:focused" and e.get("detail1")]
    assert button in focused, "the %s button did not take the focus: %s" % (button, focused)
    # During the run the focus stays where the press left it: the link is no next step.
    assert focused == [button], "the focus went to %s during the run" % focused
    return shown


def screen_reader_flow(stages, final, button, expect_progress):
    def flow(s):
        session = Desktop(s.work)
        s.accessibility = session
        session.start_session_bus()
        session.start_orca()
        s.start_app()
        s.expect_screen("ready")
        window_said = session.wait_for_speech(WINDOW + " frame")
        session.wait_for_speech("START push button", after=window_said)
        expect_tree(s)
        heard_from = len(session.spoken())
        s.note("presses START through its accessible action")
        result = client(s, "press", "START", "--until", first_line(final), "--timeout", str(s.scenario.limit + 30))
        s.note("notifications the client saw: %s" % expect_events(result, final, button))
        if expect_progress:
            values = [e["value"] for e in result["events"] if e.get("type") == "object:property-change:accessible-value"]
            assert values and all(0 <= v <= 1 for v in values), "progress values: %s" % values
            # Read while a stage is under way, the values rise: through the download, then again
            # through the copy (one fall between them). A busy bar, or one read as the next stage
            # began, reads at an end of the range and is left out.
            under_way = [v for v in values if 0 < v < 1]
            falls = sum(1 for before, after in zip(under_way, under_way[1:]) if after < before)
            assert len(under_way) >= 2 and falls <= 1, "progress values under way: %s" % under_way
        # Orca says each status text in turn, then the final text and the renamed button.
        position = heard_from
        for key in stages:
            position = session.wait_for_speech(first_line(key), after=position) + 1
        final_said = session.wait_for_speech(first_line(final), after=heard_from)
        # The button had the focus before: Orca says its new name, or the button anew with its role.
        try:
            session.wait_for_speech(button + " push button", after=heard_from, timeout=5)
        except AssertionError:
            session.wait_for_speech(button, after=heard_from, whole=True)
        if expect_progress:
            percentages = [t for t in session.spoken()[heard_from:] if re.search(r"\b\d+ percent", t)]
            assert percentages, "Orca said no progress: %s" % session.spoken()[heard_from:]
        s.note("Orca said: %s" % session.spoken()[heard_from:])
        link = [t for t in session.spoken()[heard_from:] if "velmir.com" in t.lower()]
        assert not link, "Orca called the link out during the run: %s" % link
        assert final_said >= heard_from
        s.finish()
        session.stop()
    return flow


def without_accessibility_bus(s):
    """A session bus that offers no accessibility bus: the window opens and updates as always."""
    session = Desktop(s.work)
    s.accessibility = session
    session.start_session_bus(with_services=False)
    scenarios.usual_flow(s)
    session.stop()


def set_status(s, switch, on):
    """A desktop's accessibility switch (org.a11y.Status on the session bus), as a screen reader or
    the desktop's settings turn it."""
    s.note("turns %s %s" % (switch, "on" if on else "off"))
    subprocess.run(["busctl", "--user", "set-property", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", switch, "b",
                    "true" if on else "false"], check=True, capture_output=True, timeout=10)


def expect_on_the_bus(s, present, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        apps = client(s, "apps")
        if (APPLICATION in apps) == present or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    s.note("applications on the accessibility bus: %s" % apps)
    assert (APPLICATION in apps) == present, "the window is %s the accessibility bus: %s" % (
        "not on" if present else "on", apps)


def accessibility_bus_without_screen_reader(s):
    """The desktop's accessibility bus is there, and no screen reader (as on every GNOME desktop):
    the window stays off the bus, and costs nothing there. A screen reader that starts (its switch
    on) finds it; once both switches are off again, the window leaves (the desktop turns its general
    switch on with the screen reader's, and leaves it on); the same with the general switch alone."""
    session = Desktop(s.work)
    s.accessibility = session
    session.start_session_bus()
    s.start_app()
    s.expect_screen("ready")
    time.sleep(1.0)  # long enough for a window that registers regardless to be there
    expect_on_the_bus(s, False)
    for switch in ("ScreenReaderEnabled", "IsEnabled"):
        set_status(s, switch, True)
        expect_on_the_bus(s, True)
        set_status(s, "ScreenReaderEnabled", False)
        set_status(s, "IsEnabled", False)
        expect_on_the_bus(s, False)
    s.press_close()
    s.expect_exit()
    session.stop()


FULL_UPDATE = ["--boot-delay", "1.0", "--write-rate", "200000", "--reboot-delay", "0.6", "--return-delay", "1.0"]

SCENARIOS = [
    Scenario("screen-reader-full-update", FULL_UPDATE, "success", button="CLOSE", flashed=True,
             device_events=scenarios.FULL_RUN, image_size=256 * 1024, limit=40,
             flow=screen_reader_flow(["downloading", "preparing", "updating", "restarting"], "success", "CLOSE", True)),
    Scenario("screen-reader-error-1", ["--start", "absent"], "error1", requests=0, untouched=True, limit=30,
             flow=screen_reader_flow([], "error1", "RETRY", False)),
    Scenario("session-bus-without-accessibility-bus", scenarios.FAST, "success", button="CLOSE", flashed=True,
             device_events=scenarios.FULL_RUN, flow=without_accessibility_bus),
    Scenario("accessibility-bus-without-screen-reader", ["--start", "absent"], None, requests=0, untouched=True,
             flow=accessibility_bus_without_screen_reader),
]


def run_inside(scenario, work, app):
    session = scenarios.Session(scenario, app, work)
    session.accessibility = None
    failure = None
    try:
        session.start_device()
        scenario.flow(session)
        session.check_requests()
        session.check_device()
    except Exception as error:  # report everything seen, then fail
        failure = error
    finally:
        session.close()
        if session.accessibility is not None:
            session.accessibility.stop()
    return scenario_script.report(scenario.name, session, failure)


def main():
    return scenario_script.main(__doc__, __file__, SCENARIOS, run_inside, {"--app": None})


if __name__ == "__main__":
    sys.exit(main())
