#!/usr/bin/python3
"""End-to-end figures of the real application against the simulated device (see bench/e2e.sh).

    e2e_bench.py run --app BINARY --command BINARY --work DIR       measures everything, in sandboxes; prints one table
    e2e_bench.py inside PART --app BINARY --command BINARY --work DIR   one part, inside a sandbox; writes PART.json
"""

import argparse
import functools
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import accessibility_scenarios  # noqa: E402
import command_scenarios  # noqa: E402
import desktop  # noqa: E402
import scenarios  # noqa: E402
import uf2  # noqa: E402

PYTHON = "/usr/bin/python3"
DRIVE = "/media/root/RPI-RP2"
INSTANT = ["--boot-delay", "0", "--reboot-delay", "0", "--return-delay", "0"]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
CHANGE_RUNS = 7


def ticks_seconds(path):
    with open(path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def cpu_seconds(pid, task):
    """The processor time of one thread, from schedstat, in nanoseconds, where the kernel keeps it:
    counted in clock ticks of 10 ms, one tick is 0.035 % of the 28.5 s that a wait is measured, a
    third of the command's goal."""
    path = "/proc/%d/task/%d/" % (pid, task)
    try:
        with open(path + "schedstat") as schedstat:
            return int(schedstat.read().split()[0]) / 1e9
    except FileNotFoundError:
        if os.path.exists(path):
            return ticks_seconds(path + "stat")
        raise


def cpu_by_thread(pid):
    """{thread id: CPU seconds} for the threads that the process has now. (The threads cannot be
    told by name: the kernel keeps 15 bytes of a name, and a longer one is refused altogether.)"""
    threads = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            threads[int(task)] = cpu_seconds(pid, int(task))
        except FileNotFoundError:
            pass
    return threads


def wakeups(pid):
    """How often each thread of the process has been switched away from so far (voluntary and not):
    a thread that sleeps again after each wake-up counts one for it."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                counts[int(task)] = sum(int(line.split()[1]) for line in status
                                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except FileNotFoundError:
            pass
    return counts


def cpu_over(pid, seconds):
    """(CPU seconds, wall seconds, {thread id: CPU seconds}, wake-ups) of the process over the next
    seconds. The total is the sum of each thread's own difference: a thread that ends meanwhile
    takes nothing away from the others."""
    before, woken_before, started = cpu_by_thread(pid), wakeups(pid), time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - started
    threads = {tid: used - before.get(tid, 0.0) for tid, used in cpu_by_thread(pid).items()}
    woken = sum(count - woken_before.get(tid, 0) for tid, count in wakeups(pid).items())
    return sum(threads.values()), wall, threads, woken


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def session(work, name, device, app):
    scenario = scenarios.Scenario(name, device, "success", button="CLOSE")
    s = scenarios.Session(scenario, app, os.path.join(work, name))
    os.makedirs(s.work, exist_ok=True)
    s.start_device()
    return s


def time_until_final(window, start, final, finished, timeout=60):
    """Grabs the status label every 2 ms, from `start` until `finished()` holds and the label has
    stayed the same for a second, then reads the grabs back (reading while grabbing would slow the
    grabs down) and returns when the label first showed `final`, in seconds after `start`. Grabbed
    without a pause, a thousand times a second, this process alone took a quarter of a core, and the
    X server served every grab, on the two cores that the updater and the simulated drive share."""
    grabs = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pixels = window.area_pixels(desktop.STATUS_AREA)
        now = time.monotonic()
        if not grabs or grabs[-1][1] != pixels:
            grabs.append((now, pixels))
        elif now - grabs[-1][0] > 1.0 and finished():
            break
        time.sleep(0.002)
    first, texts = None, []
    for seen, pixels in reversed(grabs):
        path = "/tmp/grab.gray"
        with open(path, "wb") as out:
            out.write(pixels)
        width, height = desktop.STATUS_AREA[2:]
        # The pixels as the X server gives them (32 bits each, the fourth unused).
        text = desktop.run("sh", "-c", "convert -size %dx%d -depth 8 bgra:%s -alpha off -colorspace gray -negate "
                           "-resize 300%% png:- | tesseract stdin - --psm 6" % (width, height, path)).stdout.decode()
        texts.append(text.strip())
        if desktop.classify(text) != final:
            break
        first = seen
    if first is None:
        raise AssertionError("no %s on screen; it showed %s" % (final, texts))
    return first - start


def touch_the_port():
    import termios
    import tty
    fd = os.open("/dev/ttyACM0", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = termios.B1200
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    os.close(fd)


#===================================================================================================
# The simulator's events that mark a run's stages, in their order.
STAGE_EVENTS = ["port-opened", "port-closed", "drive-mounted", "drive-file-created", "flashed", "drive-removed", "port-added"]


def click_to_report(app, _command, work):
    s = session(work, "click-to-report", INSTANT, app)
    try:
        s.start_app()
        s.expect_screen("ready")
        time.sleep(0.5)
        start, click_at = time.monotonic(), time.time()
        s.click()
        # The grab loop does not know when the click took effect: it only follows the screen.
        elapsed = time_until_final(s.window, start, "success",
                                   lambda: [e["event"] for e in s.device_events()].count("port-added") >= 2)
        s.wait_device("port-added")
        # The run's course on the simulator's clock, for where the time goes.
        marks = {}
        for e in s.device_events():
            if e["time"] >= click_at and e["event"] in STAGE_EVENTS:
                marks.setdefault(e["event"], e["time"] - click_at)
        s.click()
        s.expect_exit()

        image = os.path.join(os.environ["SANDBOX_DIR"], "server", "firmware.bin")
        started = time.monotonic()
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", "Cache-Control: no-cache",
                        "https://www.velmir.com" + scenarios.FIRMWARE_PATH], check=True)
        curl = time.monotonic() - started

        touch_the_port()
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(DRIVE, "INFO_UF2.TXT")) and time.monotonic() < deadline:
            time.sleep(0.01)
        started = time.monotonic()
        subprocess.run(["cp", image, os.path.join(DRIVE, "VelmirTW38.uf2")], check=False, stderr=subprocess.DEVNULL)
        # (The drive goes away as soon as the last block is in, so closing the file may fail.)
        cp = time.monotonic() - started
        return {"elapsed": elapsed, "curl": curl, "cp": cp, "marks": marks}
    finally:
        s.close()


def drive_gone_seen(trace, after):
    """When the updater first saw the drive gone, from strace -ttt: the look of the wait for the
    drive to go that finds its directory gone (a failed stat of the drive's path) or reads the
    mount table again after the kernel signalled a change (lseek to its start, the program's only
    one there), whichever comes first after the given time."""
    unfinished = {}  # thread id: when its stat of the drive began, while another thread's call came between
    with open(trace) as lines:
        for line in lines:
            fields = line.split(None, 2)
            if len(fields) < 3 or float(fields[1]) < after:
                continue
            thread, at, call = fields[0], float(fields[1]), fields[2]
            if "resumed>" in call:
                began = unfinished.pop(thread, None)
                if began is not None and "= -1" in call:
                    return began
                continue
            if DRIVE in call and "stat" in call.split("(")[0]:
                if "<unfinished" in call:
                    unfinished[thread] = at
                elif "= -1" in call:
                    return at
            elif "lseek(" in call and "0, SEEK_SET" in call:
                return at
    return None


def change_to_action(app, command, work):
    """The terminal command, run again and again against a device that answers at once: from each
    change that the simulator logs to the updater's next step. A drive mounted is followed by the
    updater creating its file on it (the simulator logs that too); the drive gone by the look that
    sees it gone, which begins the wait for the port (seen by strace, which stops the command at
    those calls alone); the port back by the final text on the command's output (read as it
    comes). All on the same clock as the simulator's log."""
    s = command_scenarios.CommandSession(scenarios.Scenario("change-to-action", INSTANT, "success", button="CLOSE"),
                                         command, app, os.path.join(work, "change-to-action"))
    os.makedirs(s.work, exist_ok=True)
    s.start_device()
    delays = {"drive-mounted": [], "drive-removed": [], "port-added": []}
    try:
        for run_number in range(CHANGE_RUNS):
            events_before = len(s.device_events())
            trace = os.path.join(s.work, "waits-%d.trace" % run_number)
            s.note("starts the command under strace")
            run = command_scenarios.CommandRun("/usr/bin/strace", s.work, False, "command-%d" % run_number, arguments=[
                "-f", "--seccomp-bpf", "-ttt", "-e", "trace=lseek,stat,lstat,newfstatat,statx", "-o", trace, s.app_path])
            s.runs.append(run)
            final_at = None
            while final_at is None and run.running():
                if b"has been updated" in run.out:
                    final_at = time.time()
                time.sleep(0.0005)
            assert run.wait(30) == 0, "the command failed (see %s)" % run.log
            final_at = final_at or time.time()
            events = s.device_events()[events_before:]
            first = {}
            for e in events:
                first.setdefault(e["event"], e["time"])
            delays["drive-mounted"].append(first["drive-file-created"] - first["drive-mounted"])
            # The copy changes no mount, and the drive is there throughout it; the simulator may
            # log the drive's going only after the updater has seen it.
            seen = drive_gone_seen(trace, first["drive-file-created"])
            assert seen is not None, "the updater never saw the drive gone (see %s)" % trace
            delays["drive-removed"].append(seen - first["drive-removed"])
            delays["port-added"].append(final_at - first["port-added"])
            s.wait_device("port-added")
            time.sleep(0.3)
        return delays
    finally:
        s.close()


def desktop_session(s, kind):
    """The desktop's accessibility services for a part: none; the accessibility bus with no screen
    reader (every GNOME desktop); or with assistive technology on, as a screen reader turns it
    (Orca sets IsEnabled when it starts; Orca itself does not run here, so that its own work is not
    measured)."""
    if kind is None:
        return None
    services = accessibility_scenarios.Desktop(s.work)
    services.start_session_bus()
    if kind == "screen-reader":
        subprocess.run(["busctl", "--user", "set-property", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                        "IsEnabled", "b", "true"], check=True, capture_output=True, timeout=10)
    return services


def cpu_while_waiting(app, _command, work, desktop_kind=None):
    s = session(work, "cpu-while-waiting", ["--ignore-touch"], app)
    services = desktop_session(s, desktop_kind)
    try:
        s.start_app()
        s.expect_screen("ready")
        before_click = set(cpu_by_thread(s.app.pid))
        s.click()
        s.wait_device("touch-ignored")
        time.sleep(0.5)  # the wait has begun; nothing else runs until its 30 s are over
        used, wall, threads, woken = cpu_over(s.app.pid, 28.5)
        s.expect_screen("error5", timeout=15)
        s.press_close()
        s.expect_exit()
        # The thread that the click started is the update thread; the first is the message thread.
        return {"cpu": used, "wall": wall, "wakeups": woken,
                "message": threads.pop(s.app.pid, 0.0),
                "updater": sum(threads.pop(tid) for tid in list(threads) if tid not in before_click),
                "others": sum(threads.values())}
    finally:
        s.close()
        if services:
            services.stop()


def command_cpu_while_waiting(app, command, work):
    """The terminal command while the same wait runs its full 30 s."""
    s = command_scenarios.CommandSession(scenarios.Scenario("command-cpu", ["--ignore-touch"], "error5"),
                                         command, app, os.path.join(work, "command-cpu"))
    os.makedirs(s.work, exist_ok=True)
    s.start_device()
    try:
        run = s.start()
        s.wait_device("touch-ignored")
        time.sleep(0.5)
        pid = run.process.pid
        used, wall, threads, _ = cpu_over(pid, 28.5)
        assert run.wait(15) == 5, "the command did not end with Error 5 (see %s)" % run.log
        # The first thread is the one that takes the signals; the update thread is among the others.
        return {"cpu": used, "wall": wall, "main": threads.pop(pid, 0.0), "others": sum(threads.values())}
    finally:
        s.close()


CHURN = """
import os, sys, time
pause = float(sys.argv[1])
path = "/dev/velmir-bench-churn"
while True:
    open(path, "w").close()
    time.sleep(pause)
    os.unlink(path)
    time.sleep(pause)
"""


def pids_named(name):
    """The sandbox's processes with this name (their comm)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/comm" % entry) as comm:
                    if comm.read().strip() == name:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def command_cpu_while_dev_churns(pause, daemons=()):
    """The terminal command while the boot-drive wait runs its full 30 s and another process makes
    and removes a file in /dev in a loop (pause 0: as fast as it can; 0.01: a hundred changes a
    second), with the daemons named (udisksd, the bus) measured over the same time."""
    def part(app, command, work):
        s = command_scenarios.CommandSession(scenarios.Scenario("command-cpu-churn", ["--ignore-touch"], "error5"),
                                             command, app, os.path.join(work, "command-cpu-churn"))
        os.makedirs(s.work, exist_ok=True)
        s.start_device()
        churn = None
        try:
            run = s.start()
            s.wait_device("touch-ignored")
            churn = subprocess.Popen([PYTHON, "-c", CHURN, str(pause)])
            time.sleep(0.5)
            watched = {name: pids_named(name) for name in daemons}
            before = {name: sum(ticks_seconds("/proc/%d/stat" % pid) for pid in pids) for name, pids in watched.items()}
            used, wall, threads = cpu_over(run.process.pid, 28.0)
            after = {name: sum(ticks_seconds("/proc/%d/stat" % pid) for pid in pids) for name, pids in watched.items()}
            assert run.wait(15) == 5, "the command did not end with Error 5 (see %s)" % run.log
            return {"cpu": used, "wall": wall, "daemons": {name: after[name] - before[name] for name in daemons}}
        finally:
            if churn is not None:
                churn.kill()
                churn.wait()
            s.close()
    return part


def idle_window(app, _command, work, desktop_kind=None):
    """The window on its first screen, before any run: what the framework itself costs."""
    s = session(work, "idle-window", INSTANT, app)
    services = desktop_session(s, desktop_kind)
    try:
        s.start_app()
        s.expect_screen("ready")
        time.sleep(1.0)
        used, wall, threads, woken = cpu_over(s.app.pid, 20)
        s.press_close()
        s.expect_exit()
        return {"cpu": used, "wall": wall, "wakeups": woken, "message": threads.pop(s.app.pid, 0.0),
                "others": sum(threads.values())}
    finally:
        s.close()
        if services:
            services.stop()


def start_to_window(app, _command, work, runs=5):
    s = session(work, "start-to-window", ["--start", "absent"], app)
    times = []
    try:
        s.x11.create_window_manager_atoms()
        for run in range(runs):
            s.x11.watch_maps()
            started = time.monotonic()
            with open(os.path.join(s.work, "app-%d.log" % run), "w") as log:
                s.app = subprocess.Popen([app], cwd=s.work, stdout=log, stderr=log)
            mapped = s.x11.wait_for_maps(desktop.WINDOW_TITLE, timeout=20)
            s.window = desktop.UpdaterWindow.wait_for(s.x11)
            times.append(mapped[s.window.id] - started)  # the window that stays
            time.sleep(0.5)
            s.press_close()
            s.expect_exit()
        return {"times": times}
    finally:
        s.close()


def peak_memory(app, _command, work):
    s = session(work, "peak-memory", INSTANT, app)
    try:
        s.start_app()
        s.expect_screen("ready")
        s.click()
        s.expect_screen("success", timeout=120)
        kib = peak_rss_kib(s.app.pid)
        s.click()
        s.expect_exit()
        return {"kib": kib}
    finally:
        s.close()


PARTS = {
    "click-to-report": (click_to_report, 2 * 1024 * 1024),
    "change-to-action": (change_to_action, 64 * 1024),
    "cpu-while-waiting": (cpu_while_waiting, 64 * 1024),
    "command-cpu-while-waiting": (command_cpu_while_waiting, 64 * 1024),
    "command-cpu-dev-churn": (command_cpu_while_dev_churns(0.0), 64 * 1024),
    "command-cpu-udisks-100-changes": (command_cpu_while_dev_churns(0.01, ("udisksd", "dbus-daemon")), 64 * 1024,
                                       ["--udisks", "real"]),
    "idle-window": (idle_window, 64 * 1024),
    "idle-window-accessibility-bus": (functools.partial(idle_window, desktop_kind="accessibility-bus"), 64 * 1024),
    "idle-window-screen-reader": (functools.partial(idle_window, desktop_kind="screen-reader"), 64 * 1024),
    "cpu-while-waiting-accessibility-bus": (functools.partial(cpu_while_waiting, desktop_kind="accessibility-bus"),
                                            64 * 1024),
    "start-to-window": (start_to_window, 64 * 1024),
    "peak-memory": (peak_memory, 16 * 1024 * 1024),
}


#===================================================================================================
def run_part(part, app, command, work):
    directory = os.path.join(work, part)
    os.makedirs(directory, exist_ok=True)
    image = os.path.join(directory, "firmware.uf2")
    with open(image, "wb") as image_file:
        image_file.write(uf2.make_image(PARTS[part][1], seed=7))
    sandbox_options = PARTS[part][2] if len(PARTS[part]) > 2 else []
    subprocess.run(["bash", os.path.join(ROOT, "tools", "sandbox.sh"), "--state", directory, "--image", image] + sandbox_options + ["--",
                    PYTHON, os.path.abspath(__file__), "inside", part, "--app", app, "--command", command,
                    "--work", directory],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(directory, part + ".json")) as result:
        return json.load(result)


def print_table(results):
    rows = []

    def verdict(ok):
        return "met" if ok else "NOT MET"

    if "click-to-report" in results:
        click = results["click-to-report"]
        overhead = click["elapsed"] - click["curl"] - click["cp"]
        rows.append(("Click to final report, 2 MiB image, instant device", "%.2f s" % click["elapsed"], "", ""))
        rows.append(("  minus curl of the same body and cp onto the same drive",
                     "%.2f s (curl %.2f s, cp %.2f s)" % (overhead, click["curl"], click["cp"]), "<= 0.25 s",
                     verdict(overhead <= 0.25)))
        marks = dict(click["marks"], click=0.0, final=click["elapsed"])
        names = ["click"] + STAGE_EVENTS + ["final"]
        if all(name in marks for name in names):
            steps = ", ".join("%s %.0f" % (name, 1000 * (marks[name] - marks[before]))
                              for before, name in zip(names, names[1:]))
            rows.append(("  where it went (ms from the step before)", steps, "", ""))
    if "change-to-action" in results:
        delays = results["change-to-action"]
        names = {"drive-mounted": "drive mounted to the first write", "drive-removed": "drive removed to the look that sees it gone",
                 "port-added": "port added to the final report"}
        every = [d for values in delays.values() for d in values]
        rows.append(("Device change to the updater's next step, median of %d" % len(every),
                     "%.1f ms" % (1000 * statistics.median(every)), "<= 20 ms",
                     verdict(statistics.median(every) <= 0.020)))
        for event, values in delays.items():
            rows.append(("  %s, median of %d" % (names[event], len(values)),
                         "%.1f ms (%s)" % (1000 * statistics.median(values), ", ".join("%.0f" % (1000 * v) for v in values)),
                         "", ""))
    for part, where in (("cpu-while-waiting", ""), ("cpu-while-waiting-accessibility-bus", ", accessibility bus, no screen reader")):
        if part not in results:
            continue
        cpu = results[part]
        percent = 100.0 * cpu["cpu"] / cpu["wall"]

        def share(seconds):
            return "%.2f %% (%.3f s)" % (100.0 * seconds / cpu["wall"], seconds)
        rows += [
            ("Window's CPU while a wait runs its full 30 s" + where,
             "%.2f %% of a core (%.3f s in %.1f s), %d wake-ups" % (percent, cpu["cpu"], cpu["wall"], cpu.get("wakeups", -1)),
             "< 0.5 %", verdict(percent < 0.5)),
            ("  of which the update thread (the wait itself)", share(cpu["updater"]), "", ""),
            ("  of which the message thread (drawing)", share(cpu["message"]), "", ""),
            ("  of which the framework's other threads (timers)", share(cpu["others"]), "", ""),
        ]
    for part, where in (("idle-window", ""), ("idle-window-accessibility-bus", ", accessibility bus, no screen reader"),
                        ("idle-window-screen-reader", ", assistive technology on")):
        if part not in results:
            continue
        cpu = results[part]
        rows.append(("Window on its first screen, before any run, 20 s" + where,
                     "%.2f %% of a core (message thread %.2f %%, others %.2f %%), %d wake-ups"
                     % (tuple(100.0 * cpu[k] / cpu["wall"] for k in ("cpu", "message", "others")) + (cpu.get("wakeups", -1),)),
                     "-", ""))
    if "command-cpu-while-waiting" in results:
        cpu = results["command-cpu-while-waiting"]
        percent = 100.0 * cpu["cpu"] / cpu["wall"]
        rows.append(("Command's CPU while a wait runs its full 30 s",
                     "%.2f %% of a core (%.3f s in %.1f s)" % (percent, cpu["cpu"], cpu["wall"]), "< 0.1 %",
                     verdict(percent < 0.1)))
        rows.append(("  of which the main thread (signals) / the others (the update thread's wait)",
                     "%.2f %% / %.2f %%" % tuple(100.0 * cpu[k] / cpu["wall"] for k in ("main", "others")), "", ""))
    if "command-cpu-dev-churn" in results:
        cpu = results["command-cpu-dev-churn"]
        rows.append(("Command's CPU through the 30 s wait, /dev changing as fast as a loop can",
                     "%.2f %% of a core (%.3f s in %.1f s)" % (100.0 * cpu["cpu"] / cpu["wall"], cpu["cpu"], cpu["wall"]),
                     "", ""))
    if "command-cpu-udisks-100-changes" in results:
        cpu = results["command-cpu-udisks-100-changes"]
        daemons = cpu["daemons"]
        total = cpu["cpu"] + sum(daemons.values())
        rows.append(("Command, udisksd and bus daemon through the 30 s wait, 100 changes a second in /dev",
                     "%.2f %% of a core (command %.2f %%, %s)" % (100.0 * total / cpu["wall"], 100.0 * cpu["cpu"] / cpu["wall"],
                                                             ", ".join("%s %.2f %%" % (name, 100.0 * used / cpu["wall"])
                                                                       for name, used in daemons.items())), "", ""))
    if "start-to-window" in results:
        starts = results["start-to-window"]["times"]
        median = statistics.median(starts)
        rows.append(("Start to window mapped, median of %d" % len(starts),
                     "%.3f s (%s)" % (median, ", ".join("%.3f" % t for t in starts)), "< 0.5 s", verdict(median < 0.5)))
    if "peak-memory" in results:
        rows.append(("Peak resident memory, full update, 16 MiB image", "%.1f MiB" % (results["peak-memory"]["kib"] / 1024.0),
                     "-", ""))

    widths = [max(len(row[i]) for row in rows + [("Measure", "Result", "Goal", "")]) for i in range(4)]
    line = "| %s | %s | %s | %s |"
    print(line % tuple(h.ljust(w) for h, w in zip(("Measure", "Result", "Goal", ""), widths)))
    print(line % tuple("-" * w for w in widths))
    for row in rows:
        print(line % tuple(c.ljust(w) for c, w in zip(row, widths)))
    with open("/proc/loadavg") as load:
        print("\nLoad average at the end (1, 5, 15 min): %s" % " ".join(load.read().split()[:3]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["run", "inside"])
    parser.add_argument("part", nargs="?")
    parser.add_argument("--app", required=True)
    parser.add_argument("--command", dest="update_command", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--parts", default=",".join(PARTS), help="which parts to measure, separated by commas")
    args = parser.parse_args()
    app, command, work = os.path.abspath(args.app), os.path.abspath(args.update_command), os.path.abspath(args.work)
    if args.command == "inside":
        result = PARTS[args.part][0](app, command, work)
        with open(os.path.join(work, args.part + ".json"), "w") as out:
            json.dump(result, out)
        return 0
    results = {}
    for part in args.parts.split(","):
        print("measuring: %s" % part, file=sys.stderr, flush=True)
        results[part] = run_part(part, app, command, work)
    print_table(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
