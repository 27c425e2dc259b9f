"""What a person does with the updater's window, and what they see in it, on an X display.

Clicks go through xdotool at the places where the controls are drawn; the close button is the
WM_DELETE_WINDOW message that a window manager sends; what is on screen is read back with
ImageMagick's `import` and Debian's tesseract OCR.
"""

import ctypes
import difflib
import hashlib
import os
import queue
import re
import select
import subprocess
import threading
import time

WINDOW_TITLE = "VelmirTW38Updater Version 1.1.0"
WINDOW_SIZE = (600, 400)
BUTTON_CENTRE = (300, 220)            # the action button spans x 200..400, y 190..250
BUTTON_AREA = (208, 198, 184, 44)    # its face inside the keyboard's focus ring, which would confuse the OCR
STATUS_AREA = (10, 296, 580, 90)      # the status label

DEVICE_NAME = "VELMIR TW38"

# What the status label shows, by stage and ending: each final text is two lines, what happened
# and what to do, as the updater reports them on Linux.
SCREEN_TEXTS = {
    "ready": "Make sure the device is connected then press Start button.",
    "looking": "Looking for the device...",
    "downloading": "Downloading the firmware...",
    "preparing": "Preparing the device...",
    "updating": "Updating the firmware. Do not disconnect the device...",
    "restarting": "Restarting the device...",
    "success": "Your %s has been updated." % DEVICE_NAME,
    "warning": "The firmware has been copied, but the device did not restart as expected.\n"
               "Turn it off and on again. If it does not work, contact support.",
    "error1": "Error 1: device not found.\nMake sure your %s is connected to this computer." % DEVICE_NAME,
    "error2": "Error 2: unable to download the firmware.\nCheck your internet connection and retry.",
    "error3": "Error 3: the downloaded firmware is not valid.\nYour device has not been changed.",
    "error4": "Error 4: unable to talk to the device.\nClose any other application that may be using it, "
              "disconnect and reconnect it, then retry.",
    "error4-port-refused": "Error 4: unable to talk to the device.\nThis user may not open the device's serial port: "
                           "install the updater's udev rule or join the group that owns the port, then disconnect "
                           "and reconnect the device and retry.",
    "error5": "Error 5: the device did not respond.\nIf its RPI-RP2 drive was not mounted automatically, "
              "mount it from your file manager, then retry.",
    "error5-usb-refused": "Error 5: the device did not respond.\nThis user may not reach the device's boot loader over USB: "
                          "install the updater's udev rule or join the group plugdev, then disconnect and reconnect "
                          "the device and retry.",
    "error6": "Error 6: the update did not complete.\nDo not disconnect the device, and retry.",
    # Several TW38s, updated one after another (each stage text of each device, below): the numbers
    # are read exactly, so that device 1 of 3 is not device 3 of 3, and two devices not three.
    "success-several": "All 3 of your %ss have been updated." % DEVICE_NAME,
    "success-both": "Both of your %ss have been updated." % DEVICE_NAME,
    # A boot drive beside the TW38, left alone: the final text ends with a line that says so.
    "success-beside-boot-drive": "Your %s has been updated.\nAn RPI-RP2 drive is connected too, and was left untouched: "
                                 "if it is a %s left in its boot loader by an earlier update, disconnect the other "
                                 "%ss and retry to update it." % (DEVICE_NAME, DEVICE_NAME, DEVICE_NAME),
    "warning-2-of-2": "The firmware has been copied to both devices, but device 2 did not restart as expected.\n"
                      "Turn it off and on again. If it does not work, contact support.",
    "error1-several-boot-drives": "Error 1: several RPI-RP2 drives are connected, and nothing tells which is your %s.\n"
                                  "Leave connected only the board to update, then retry." % DEVICE_NAME,
    "error6-2-of-2": "Error 6: the update did not complete (device 2 of 2; the one before it has been updated).\n"
                     "Do not disconnect the device, and retry.",
    "error6-2-of-2-after-one-not-restarted": "Error 6: the update did not complete (device 2 of 2; none has been updated).\n"
                                             "Do not disconnect the device, and retry.\n"
                                             "The firmware has been copied to device 1, but it did not restart as "
                                             "expected: turn it off and on again. If it does not work, contact support.",
}
for _device in range(1, 4):
    SCREEN_TEXTS.update({
        "preparing-%d-of-3" % _device: "Preparing device %d of 3..." % _device,
        "updating-%d-of-3" % _device: "Updating the firmware of device %d of 3. Do not disconnect the devices..." % _device,
        "restarting-%d-of-3" % _device: "Restarting device %d of 3..." % _device,
    })

# Words that turn a text into its opposite: the screen must show each exactly as often as the
# expected text has it ("has not been updated" is no success).
NEGATIONS = ("not", "unable", "no", "never", "don t", "cannot")
LINE_COVERAGE = 0.9       # of each line's letters, in order, allowing a misread letter or two
ENDING_WORDS = 2          # the last words of each line must be there, so that a cut-off text fails


def normalise(text):
    return " ".join(re.sub(r"[^a-z0-9]+", " ", text.lower()).split())


def coverage(expected, seen):
    """How much of `expected` appears, in order, in `seen` (0..1), after normalising both."""
    expected, seen = normalise(expected), normalise(seen)
    if not expected:
        return 0.0
    matcher = difflib.SequenceMatcher(None, expected, seen, autojunk=False)
    return sum(block.size for block in matcher.get_matching_blocks()) / len(expected)


def error_number(text):
    found = re.search(r"\b[ec]rr\w*\s*([0-9il|])\b", text.lower())
    return {"i": "1", "l": "1", "|": "1"}.get(found.group(1), found.group(1)) if found else None


def count_phrase(phrase, text):
    return len(re.findall(r"(?<![a-z0-9])%s(?![a-z0-9])" % re.escape(phrase), text))


def numbers(text):
    """The numbers that stand as words of their own, in order ("device 2 of 3": 2 and 3; the 38 of
    TW38 is part of a name), as OCR reads them: a lone l or i is a 1 (no text has such a word)."""
    return [{"l": "1", "i": "1"}.get(word, word) for word in normalise(text).split() if word.isdigit() or word in ("l", "i")]


def find_words(wanted, words, start):
    """The index after the first run of `words`, from `start` on, that reads as `wanted` (a
    misread letter allowed); -1 when there is none."""
    def alike(a, b):
        return a == b or difflib.SequenceMatcher(None, a, b).ratio() >= 0.75
    for index in range(start, len(words) - len(wanted) + 1):
        if all(alike(w, words[index + n]) for n, w in enumerate(wanted)):
            return index + len(wanted)
    return -1


def mismatch(expected, seen):
    """Why the OCR text `seen` is not the text `expected`, or None when it is.

    The label wraps a long text where it likes, so lines are not compared as the screen breaks
    them; instead each of the expected lines must be there, in order, with its last words, and
    nothing of weight may be added: no negation more or less, and little text of its own. Numbers
    are read exactly: a device's number, a count of devices, an error's number."""
    wanted, got = normalise(expected), normalise(seen)
    words = got.split()
    position = 0
    for line in expected.split("\n"):
        if coverage(line, seen) < LINE_COVERAGE:
            return "too little of %r" % line
        position = find_words(normalise(line).split()[-ENDING_WORDS:], words, position)
        if position < 0:
            return "%r cut off or out of order" % line
    if numbers(seen) != numbers(expected):
        return "the numbers %s, not %s" % (numbers(seen), numbers(expected))
    for word in NEGATIONS:
        if count_phrase(word, got) != count_phrase(word, wanted):
            return "%r %d times, not %d" % (word, count_phrase(word, got), count_phrase(word, wanted))
    if coverage(seen, expected) < LINE_COVERAGE:
        return "other text than expected"
    return None


def classify(text):
    """The key of SCREEN_TEXTS that the OCR text shows, or None.

    An error is told by its number, and then one of its texts must be there; any other text must
    be one of the stage texts, so that "the device" alone names none of them."""
    number = error_number(text)
    if number is not None:
        # Errors 4 and 5 have a second text on Linux, for a device that refuses this user: "error4-...".
        keys = [k for k in SCREEN_TEXTS if k == "error" + number or k.startswith("error" + number + "-")]
    else:
        keys = [k for k in SCREEN_TEXTS if not k.startswith("error")]
    matching = [k for k in keys if mismatch(SCREEN_TEXTS[k], text) is None]
    return matching[0] if len(matching) == 1 else None


# Tesseract's OpenMP threads spin while they wait; on a small picture one thread is faster.
os.environ["OMP_THREAD_LIMIT"] = "1"


def run(*command, timeout=20, check=True):
    return subprocess.run(command, capture_output=True, timeout=timeout, check=check)


class ClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", ClientMessageEvent), ("xmap", MapEvent),
                ("pad", ctypes.c_long * 24)]


class X11:
    """The few Xlib calls that the command-line tools do not offer."""

    ClientMessage = 33
    MapNotify = 19
    SubstructureNotifyMask = 1 << 19

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.lib.XPending.argtypes = [ctypes.c_void_p]
        self.lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.lib.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
        self.lib.XFree.argtypes = [ctypes.c_void_p]
        # A window that is gone by the time its title is read answers with an X error, which
        # by default ends this process: note it and go on.
        self.error_handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)
        self.lib.XSetErrorHandler(self.error_handler)
        self.display = self.lib.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")

    def intern(self, name):
        return self.lib.XInternAtom(self.display, name.encode(), False)

    def create_window_manager_atoms(self):
        """What any window manager does first; on a bare X server the toolkit looks the close
        protocol up only if these atoms already exist."""
        self.intern("WM_PROTOCOLS")
        self.intern("WM_DELETE_WINDOW")
        self.lib.XSync(self.display, False)

    def request_close(self, window):
        event = XEvent()
        event.xclient.type = X11.ClientMessage
        event.xclient.window = window
        event.xclient.message_type = self.intern("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self.intern("WM_DELETE_WINDOW")
        event.xclient.data[1] = 0  # CurrentTime
        self.lib.XSendEvent(self.display, window, False, 0, ctypes.byref(event))
        self.lib.XFlush(self.display)

    def watch_maps(self):
        """From now on, remember every top-level window that is mapped (see wait_for_map)."""
        self.lib.XSelectInput(self.display, self.lib.XDefaultRootWindow(self.display), X11.SubstructureNotifyMask)
        self.lib.XSync(self.display, True)  # and forget what came before

    def wait_for_maps(self, title, timeout, settle=0.3):
        """{window id: time.monotonic() of its mapping} for every window titled `title` that is
        mapped from watch_maps on, until `settle` seconds after the first one. (The toolkit may map
        a window and replace it at once, before it settles on the one that stays.)"""
        event = XEvent()
        mapped = {}
        deadline = time.monotonic() + timeout
        while True:
            while self.lib.XPending(self.display):
                self.lib.XNextEvent(self.display, ctypes.byref(event))
                if event.type == X11.MapNotify and self.window_name(event.xmap.window) == title:
                    mapped.setdefault(event.xmap.window, time.monotonic())
                    deadline = min(deadline, time.monotonic() + settle)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                if not mapped:
                    raise AssertionError("no window %r was mapped within %.0f s" % (title, timeout))
                return mapped
            select.select([self.lib.XConnectionNumber(self.display)], [], [], remaining)

    def maps_so_far(self):
        """[(window id, its title or None when it is gone already)] for every top-level window
        mapped since watch_maps, without waiting; the title is read as soon as the map is seen."""
        event = XEvent()
        seen = []
        self.lib.XSync(self.display, False)
        while self.lib.XPending(self.display):
            self.lib.XNextEvent(self.display, ctypes.byref(event))
            if event.type == X11.MapNotify:
                seen.append((event.xmap.window, self.window_name(event.xmap.window)))
        return seen

    def window_name(self, window):
        """The window's title as a window manager reads it: _NET_WM_NAME, else WM_NAME."""
        for atom in ("_NET_WM_NAME", "WM_NAME"):
            kind, size, count, remaining = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.POINTER(ctypes.c_ubyte)()
            status = self.lib.XGetWindowProperty(self.display, window, self.intern(atom), 0, 1024, False, 0,
                                                 ctypes.byref(kind), ctypes.byref(size), ctypes.byref(count),
                                                 ctypes.byref(remaining), ctypes.byref(data))
            if status == 0 and data:
                text = ctypes.string_at(data, count.value).decode(errors="replace")
                self.lib.XFree(data)
                if text:
                    return text
        return None

    def abandon(self):
        """The X server is about to go: this connection is never used again (any Xlib call on it,
        closing it too, would end this process in Xlib's own I/O error handler)."""
        self.display = None

    def close(self):
        if self.display:
            self.lib.XCloseDisplay(self.display)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class PixelReader:
    """The pixels of a window's area, read over a connection of this process's own.

    Watching the status label means comparing its pixels ten times a second for the whole
    scenario; an `import` process for each look costs a tenth of a second of processor time,
    which kept a core busy per scenario. Read here, a look costs about a millisecond. A lost X
    server makes the read fail (as `import` would) instead of ending this process."""

    ZPixmap = 2
    AllPlanes = ctypes.c_ulong(-1).value

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XGetImage.restype = ctypes.POINTER(XImage)
        self.lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.lib.XFree.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib.XSetIOErrorExitHandler.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        # A window that is gone answers with an X error, which by default ends this process.
        self.error_handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)
        self.lib.XSetErrorHandler(self.error_handler)
        self.lost = False
        # A lost connection: the default handler of the whole process ends it. This one does
        # nothing, and each connection's own exit handler decides: the default one still ends the
        # process, this connection's marks it lost.
        self.io_error_handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(lambda _: 0)
        self.lib.XSetIOErrorHandler(self.io_error_handler)
        self.exit_handler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)(self.connection_lost)
        self.display = None
        self.lock = threading.Lock()

    def connection_lost(self, *_):
        self.lost = True

    def connect(self):
        if self.display and self.lost:
            self.display = None   # only closing is safe on a lost connection, and not needed
        if not self.display:
            self.lost = False
            self.display = self.lib.XOpenDisplay(None)
            if not self.display:
                raise subprocess.SubprocessError("cannot open the X display")
            self.lib.XSetIOErrorExitHandler(self.display, self.exit_handler, None)

    def area(self, window, area):
        x, y, w, h = area
        with self.lock:
            self.connect()
            image = self.lib.XGetImage(self.display, window, x, y, w, h, self.AllPlanes, self.ZPixmap)
            if not image:
                raise subprocess.SubprocessError("the window's pixels could not be read")
            try:
                contents = image.contents
                return ctypes.string_at(contents.data, contents.bytes_per_line * contents.height)
            finally:
                self.lib.XFree(image.contents.data)
                self.lib.XFree(image)


pixel_reader = None


def window_pixels(window, area):
    global pixel_reader
    if pixel_reader is None:
        pixel_reader = PixelReader()
    return pixel_reader.area(window, area)


class UpdaterWindow:
    def __init__(self, window_id, x11):
        self.id = window_id
        self.x11 = x11

    @staticmethod
    def find_all():
        result = run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(WINDOW_TITLE), check=False)
        return [int(w) for w in result.stdout.split()]

    @classmethod
    def wait_for(cls, x11, timeout=20.0, settle=0.3):
        """The window once it has settled: the toolkit may map a window and replace it at once, so
        the same window must still be there `settle` seconds after it was first found."""
        deadline = time.monotonic() + timeout
        candidate = None
        while time.monotonic() < deadline:
            found = cls.find_all()
            if found and found[0] == candidate:
                return cls(candidate, x11)
            candidate = found[0] if found else None
            time.sleep(settle if found else 0.02)
        raise AssertionError("the updater's window did not appear within %.0f s" % timeout)

    def exists(self):
        return self.id in self.find_all()

    def size(self):
        out = run("xdotool", "getwindowgeometry", str(self.id)).stdout.decode()
        width, height = re.search(r"Geometry: (\d+)x(\d+)", out).groups()
        return int(width), int(height)

    def click_button(self):
        x, y = BUTTON_CENTRE
        run("xdotool", "mousemove", "--window", str(self.id), str(x), str(y), "click", "1")
        # Away again, so that hovering does not tint the button; the window may be gone by now.
        run("xdotool", "mousemove", "--window", str(self.id), "5", "5", check=False)

    def press_close_button(self):
        self.x11.request_close(self.id)

    def screenshot(self, path):
        run("import", "-window", str(self.id), path)

    def area_pixels(self, area):
        """The area's pixels, to tell whether it changed."""
        return window_pixels(self.id, area)

    def read(self, area, scratch, screenshot=None):
        """OCR of one area (of `screenshot` if given, else of the window as it is now): light text
        on the dark panel, enlarged and inverted for tesseract."""
        x, y, w, h = area
        source = ["convert", screenshot] if screenshot else ["import", "-window", str(self.id)]
        run(*source, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
            "-colorspace", "gray", "-negate", "-resize", "300%", scratch)
        return run("tesseract", scratch, "-", "--psm", "6").stdout.decode(errors="replace").strip()


class ScreenWatcher:
    """Reads the status label whenever its pixels change, and keeps what it showed, in order,
    with a screenshot of the whole window for each new text (named NN-key.png)."""

    def __init__(self, window, scratch_dir, screenshots, start=None, linger=0.0):
        self.window = window
        self.scratch_dir = scratch_dir
        self.screenshots = screenshots
        self.last_pixels = None
        self.timeline = []        # (seconds since start, key or None, OCR text)
        self.start = time.monotonic() if start is None else start
        self.linger = linger      # take each screenshot this long into its stage, if it lasts
        self.lock = threading.RLock()
        self.following = None

    def follow(self, interval=0.1):
        """From now on, watch the label all the time: one thread takes a picture of the window
        whenever the label changes, another reads the pictures in order. A text that is up only
        for a moment, while the test waits for something else or the machine is too busy to
        read the screen as fast as it changes, is still seen. wait_for then waits for readings."""
        self.stopped = threading.Event()
        self.captures = queue.Queue()
        self.following = [threading.Thread(target=self.capture_changes, args=(interval,), daemon=True),
                          threading.Thread(target=self.read_captures, daemon=True)]
        for thread in self.following:
            thread.start()

    def stop_following(self):
        """Stops taking pictures, and returns once every picture taken has been read."""
        if self.following is not None:
            self.stopped.set()
            for thread in self.following:
                thread.join()
            self.following = None

    def capture_changes(self, interval):
        number = 0
        while not self.stopped.is_set():
            try:
                digest = hashlib.sha1(self.window.area_pixels(STATUS_AREA)).digest()
                if digest != self.last_pixels:
                    self.last_pixels = digest
                    number += 1
                    shot = os.path.join(self.scratch_dir, "capture-%04d.png" % number)
                    self.window.screenshot(shot)
                    self.captures.put((time.monotonic(), digest, shot))
            except subprocess.SubprocessError:
                pass  # the window is going away
            self.stopped.wait(interval)
        self.captures.put(None)

    def read_captures(self):
        while True:
            capture = self.captures.get()
            if capture is None:
                return
            taken, digest, shot = capture
            try:
                with self.lock:
                    self.take(shot, digest, taken)
            except subprocess.SubprocessError:
                pass
            if os.path.exists(shot):
                os.remove(shot)

    def look(self):
        """Reads the label now, if it changed; the key of what it shows."""
        with self.lock:
            shot = os.path.join(self.scratch_dir, "screen.png")
            try:
                pixels = self.window.area_pixels(STATUS_AREA)
                digest = hashlib.sha1(pixels).digest()
                if digest == self.last_pixels:
                    return self.current()
                self.last_pixels = digest
                self.window.screenshot(shot)
                return self.take(shot, digest, time.monotonic())
            except subprocess.SubprocessError:
                return None  # the window is going away

    def take(self, shot, digest, taken):
        """Reads one picture of the window into the timeline; keeps it as NN-key.png when it
        shows a new text."""
        text = self.window.read(STATUS_AREA, os.path.join(self.scratch_dir, "status.png"), shot)
        key = classify(text)
        if not self.timeline or self.timeline[-1][1] != key:
            self.timeline.append((round(taken - self.start, 2), key, text))
            if key:
                os.replace(shot, os.path.join(self.screenshots, "%02d-%s.png" % (len(self.timeline), key)))
                if self.linger > 0 and self.following is None:
                    self.retake_if_unchanged(key, digest)
        return key

    def retake_if_unchanged(self, key, digest):
        """A later picture of the same stage shows more of it (the progress bar filling)."""
        time.sleep(self.linger)
        try:
            shot = os.path.join(self.scratch_dir, "later.png")
            self.window.screenshot(shot)
            if hashlib.sha1(self.window.area_pixels(STATUS_AREA)).digest() == digest:
                os.replace(shot, os.path.join(self.screenshots, "%02d-%s.png" % (len(self.timeline), key)))
        except subprocess.SubprocessError:
            pass

    def current(self):
        return self.timeline[-1][1] if self.timeline else None

    def wait_for(self, keys, timeout, interval=0.1):
        keys = {keys} if isinstance(keys, str) else set(keys)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if (self.current() if self.following is not None else self.look()) in keys:
                return self.current()
            time.sleep(interval)
        raise AssertionError("the window did not show %s within %.0f s; it showed %s"
                             % (" or ".join(sorted(keys)), timeout, self.keys()))

    def keys(self):
        return [key for _, key, _ in self.timeline]
