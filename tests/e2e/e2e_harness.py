"""What the end-to-end tests and soaks share: the built programs' paths, the
relay and the companions they start, the X display and session bus they read
back, and the sanitizer reports they check.

Tests run under tests/support/with-xvfb (a private display and session bus per
test). Paths of the built programs come from the environment that
tests/e2e/e2e.cmake sets. Every wait has a deadline; nothing sleeps in place of
waiting for an event. A test case derives from `Harness`; a script that is not
a test case uses one as `Harness("setUp")` with setUp() and tearDown().
"""

import collections
import glob
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENV = os.environ
COMPANION = ENV.get("COMPANION", "")
PROBE = ENV.get("PROBE", "")
BROKEN_CONTEXT = ENV.get("BROKEN_CONTEXT", "")
BROKEN_SETUP = ENV.get("BROKEN_SETUP", "")
RELAY = ENV.get("RELAY", "")
X11_HELPER = ENV.get("X11_HELPER", "")
RELAY_ORIGIN = ENV.get("RELAY_ORIGIN", "https://localhost:47831")
TEST_CA_DIR = ENV.get("TEST_CA_DIR", "")
ARTIFACTS = ENV.get("ARTIFACTS", tempfile.gettempdir())
# "address" when the programs are built with AddressSanitizer (and UBSan):
# ASan's reports then go to files per test, every companion still running at
# the end of a test is closed (so that its leak check runs), and a test fails
# on any report.
SANITIZER = ENV.get("E2E_SANITIZER", "")

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.join(HERE, "..", "..", "companion", "icons")

# Instrumented programs run a few times slower: they get twice the time, and
# the tests poll a third as often (screenshots and their decoding would
# otherwise take much of the CPU they need).
DEADLINE = 60.0 if SANITIZER else 30.0
POLL_SLOWDOWN = 3 if SANITIZER else 1


def wait_until(predicate, what, timeout=DEADLINE, interval=0.05):
    """Polls `predicate` until it returns a true value or the deadline passes."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval * POLL_SLOWDOWN)


class Process:
    """A child process whose output lines are collected as they arrive."""

    def __init__(self, args, env=None, merge_stderr=True, terminate_first=False, stdin=subprocess.DEVNULL):
        # Ask it to end (SIGTERM) before killing it: for a program that ends
        # children of its own on the way out.
        self.terminate_first = terminate_first
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            args,
            env=env,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.DEVNULL,
            text=True,
            errors="replace",
        )
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout=DEADLINE):
        """Returns the match of the first line that matches `pattern`."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    match = regex.search(line)
                    if match:
                        return match
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(self.lines))
                self.cond.wait(min(left, 0.2))

    def has_line(self, pattern):
        regex = re.compile(pattern)
        with self.cond:
            return any(regex.search(line) for line in self.lines)

    def wait_exit(self, timeout=DEADLINE):
        code = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return code

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def stop(self):
        if self.proc.poll() is None and self.terminate_first:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def relay_port():
    return urllib.parse.urlsplit(RELAY_ORIGIN).port or 443


def ca_file():
    return os.path.join(TEST_CA_DIR, "ca.pem")


def x(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=20).stdout


def x_or_empty(*args):
    """Like x(), for queries about windows that may vanish while they run
    (xwininfo fails when a window it walks is destroyed meanwhile)."""
    try:
        return x(*args)
    except subprocess.CalledProcessError:
        return ""


def window_tree():
    for _ in range(20):
        tree = x_or_empty("xwininfo", "-root", "-tree")
        if tree:
            return tree
    return x("xwininfo", "-root", "-tree")


def windows_of(class_name):
    """(id, width, height, x, y) of every top-level window of a client class."""
    found = []
    for line in window_tree().splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "[^"]*": \("([^"]*)" "[^"]*"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', line)
        if match and match.group(2) == class_name:
            found.append((match.group(1), int(match.group(3)), int(match.group(4)), int(match.group(5)),
                          int(match.group(6))))
    return found


def main_window():
    """The companion's main window once it is mapped at a real size."""

    def find():
        for window in windows_of("rizavera-vozirar"):
            if window[1] >= 400 and "IsViewable" in x_or_empty("xwininfo", "-id", window[0]):
                return window
        return None

    return wait_until(find, "the main window")


def unmount_documents(runtime):
    """The document portal, started on a test's bus with the other portals,
    mounts its file system in the runtime folder and would keep it until the
    bus ends: unmounted before the folder is removed."""
    documents = os.path.join(runtime, "doc")
    if os.path.ismount(documents):
        subprocess.run([shutil.which("fusermount3") or "fusermount", "-u", "-z", documents],
                       capture_output=True, timeout=DEADLINE)


def bus_call(destination, path, method, *args):
    """A method call on the session bus; the reply as gdbus prints it."""
    return x("gdbus", "call", "--session", "--dest", destination, "--object-path", path, "--method", method, *args)


def name_has_owner(name):
    reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", name)
    return reply.strip() == "(true,)"


def icon_colours(count=3):
    """The most frequent colours of the application's icon (opaque pixels of
    its 32 x 32 image), each with how many pixels have it."""
    with open(os.path.join(ICONS, "32x32.rgba"), "rb") as f:
        data = f.read()
    colours = collections.Counter(data[i:i + 3] for i in range(0, len(data), 4) if data[i + 3] == 255)
    return colours.most_common(count)


def screen_pixels(left, top, width, height):
    """The RGB bytes of an area of the screen, row by row."""
    pixels = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{left}+{top}",
                             "-depth", "8", "rgb:-"], check=True, capture_output=True, timeout=20).stdout
    if len(pixels) != width * height * 3:
        raise AssertionError(f"{len(pixels)} bytes for {width} x {height} pixels")
    return pixels


def pixels_near(pixels, colour, tolerance=32):
    """How many pixels of RGB bytes lie within `tolerance` of `colour`."""
    limit = tolerance * tolerance
    return sum(1 for i in range(0, len(pixels) - 2, 3)
               if sum((pixels[i + k] - colour[k]) ** 2 for k in range(3)) <= limit)


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    x("import", "-window", "root", path)
    return path


def leak_reports(text):
    """(kind, frames) of each leak in a LeakSanitizer report."""
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
        match = re.match(r"(Direct|Indirect) leak of ", block)
        if match:
            frames = re.findall(r"^\s+#\d+ 0x[0-9a-f]+ (.*)$", block.split("\n\n")[0], re.MULTILINE)
            yield match.group(1), frames


WEBKIT_LIBRARIES = ("/libwebkit2gtk-4.1.so.", "/libjavascriptcoregtk-4.1.so.")


def webkit_view_cycle(kind, frames):
    """WebKitGTK's own leak: objects that it allocates while it constructs a
    web view and leaves in a reference cycle once the view is destroyed (a
    program that only creates and destroys a WebKitWebView shows the same four
    objects, 192 bytes). Its frames carry no names, so no suppression can single
    it out: recognised here as an indirect leak (part of a cycle, nothing of
    ours points at it) allocated in WebKitGTK frames only, up to GObject's
    object construction."""
    if kind != "Indirect" or len(frames) < 3:
        return False
    inside = 0
    for frame in frames[1:]:  # frames[0] is the allocator
        if not any(library in frame for library in WEBKIT_LIBRARIES):
            break
        inside += 1
    following = frames[1 + inside:]
    return inside >= 2 and bool(following) and "/libgobject-2.0.so." in following[0]


def unexpected_reports(text):
    """The parts of a sanitizer log that are faults: every report other than
    the known WebKitGTK leak above (and the summary lines around it)."""
    if re.search(r"ERROR: (?!LeakSanitizer: detected memory leaks)|runtime error|WARNING: ThreadSanitizer", text):
        return text
    faults = [(kind, frames) for kind, frames in leak_reports(text) if not webkit_view_cycle(kind, frames)]
    return "\n\n".join(f"{kind} leak:\n" + "\n".join(frames) for kind, frames in faults)


class ForeignServer:
    """A plain HTTP server on loopback that records every request it gets."""

    def __init__(self):
        self.paths = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"foreign")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Harness(unittest.TestCase):
    def setUp(self):
        self.processes = []
        self.companions = []
        self.home = tempfile.mkdtemp(prefix="companion-e2e-")
        self.env = dict(os.environ)
        self.env.update(XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        if SANITIZER:
            self.reports = os.path.join(self.home, "sanitizer")
            os.makedirs(self.reports)
            options = [self.env.get("ASAN_OPTIONS", ""), f"log_path={self.reports}/asan"]
            self.env["ASAN_OPTIONS"] = ":".join(option for option in options if option)

    def tearDown(self):
        problems = []
        if SANITIZER:
            try:
                self.close_companions()
            except (AssertionError, subprocess.SubprocessError) as error:
                problems.append(f"closing the companion: {error}")
        for process in reversed(self.processes):
            process.stop()
        if SANITIZER and (reports := self.sanitizer_reports()):
            problems.append("sanitizer reports:\n" + reports)
        shutil.rmtree(self.home, ignore_errors=True)
        if problems:
            self.fail("\n".join(problems))

    def close_companions(self):
        """Closes the main window of every companion still running, as its user
        would, and expects an ordinary exit: the leak check runs at exit."""
        for companion in self.companions:
            if companion.proc.poll() is not None:
                continue
            x(X11_HELPER, "close", main_window()[0])
            self.assertEqual(companion.wait_exit(), 0, companion.output())

    def sanitizer_reports(self):
        """Unexpected reports in ASan's log files, and in the programs' output
        (UBSan, a runtime of its own here, writes its reports to standard error)."""
        found = []
        for name in sorted(os.listdir(self.reports)):
            with open(os.path.join(self.reports, name), errors="replace") as f:
                text = f.read()
            if unexpected_reports(text):
                found.append(f"--- {name}\n{text}")
        for process in self.processes:
            text = process.output()
            if re.search(r"^(==\d+==)?(ERROR|WARNING): \w+Sanitizer|: runtime error: ", text, re.MULTILINE):
                found.append(f"--- output of {process.proc.args[0]}\n{text}")
        return "\n".join(found)

    # --- helpers ---------------------------------------------------------

    def start(self, args, env=None):
        process = Process(args, env=env or self.env)
        self.processes.append(process)
        if args[0] in (COMPANION, PROBE):
            self.companions.append(process)
        return process

    def start_relay(self, hold=20):
        """Starts the relay on the port of the compiled-in origin. Another test
        run on this machine may hold that port for a while: try again until the
        deadline."""
        args = [RELAY, "--listen", f"127.0.0.1:{relay_port()}", "--public-origin", RELAY_ORIGIN,
                "--tls-cert", os.path.join(TEST_CA_DIR, "server.pem"),
                "--tls-key", os.path.join(TEST_CA_DIR, "server.key"), "--hold", str(hold)]
        end = time.monotonic() + DEADLINE
        while True:
            relay = Process(args, env=self.env)
            try:
                relay.wait_line(r"^vavezev-relay: listening on ", timeout=10)
                self.processes.append(relay)
                return relay
            except AssertionError:
                relay.stop()
                if time.monotonic() > end:
                    raise
                time.sleep(0.5)

    def start_probe(self, foreign_url=""):
        env = dict(self.env, PROBE_FOREIGN_URL=foreign_url, PROBE_RELAY_ORIGIN=RELAY_ORIGIN)
        probe = self.start([PROBE], env=env)
        probe.wait_line(r"^probe: loaded Probe$")
        return probe

    def session_of(self, probe):
        line = probe.wait_line(r"^probe: start_session ok (\{.*\})$").group(1)
        return json.loads(line)

    def phone_command(self, remote_url, action):
        parts = urllib.parse.urlsplit(remote_url)
        session = parts.path.rsplit("/", 1)[-1]
        request = urllib.request.Request(
            f"{RELAY_ORIGIN}/api/relay/command?session={urllib.parse.quote(session)}",
            data=json.dumps({"action": action}).encode(),
            headers={"Authorization": f"Bearer {parts.fragment}", "Content-Type": "application/json"},
            method="POST")
        context = ssl.create_default_context(cafile=ca_file())
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return response.status

    def start_tray_host(self):
        trayer = self.start(["trayer", "--edge", "top", "--align", "right", "--width", "10", "--height", "32",
                             "--SetDockType", "true", "--transparent", "false"])

        def panel():
            self.assertIsNone(trayer.proc.poll(), "trayer ended:\n" + trayer.output())
            return re.search(r'\("panel" "trayer"\)', window_tree())

        wait_until(panel, "the tray host's panel")

    def embedded_tray_icon(self):
        """The companion's XEmbed icon if a tray host has embedded it, else None."""
        for window in windows_of("rizavera-vozirar") + windows_of("org.redivivi.vavezev"):
            if window[1] < 100 and "IsViewable" in x_or_empty("xwininfo", "-id", window[0]):
                parent = re.search(r"Parent window id: (.*)", x_or_empty("xwininfo", "-tree", "-id", window[0]))
                if parent and "(the root window)" not in parent.group(1):
                    return window
        return None

    def tray_icon(self):
        """The companion's XEmbed icon, once the tray host has embedded it."""
        return wait_until(self.embedded_tray_icon, "the tray icon")

    def start_status_notifier_host(self):
        """A panel with only its status tray, which hosts status-notifier items
        (and XEmbed icons besides), on a settings store of its own. Returns
        the panel's window (id, width, height, x, y) once the host is up."""
        env = dict(self.env, HOME=os.path.join(self.home, "home"), NO_AT_BRIDGE="1")
        channels = os.path.join(env["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(env["HOME"])
        os.makedirs(channels)
        shutil.copy(os.path.join(HERE, "status_notifier_panel.xml"), os.path.join(channels, "xfce4-panel.xml"))
        # Started here rather than by the bus, so that the store reads this
        # test's configuration and writes nothing outside the test's folder.
        store = sorted(glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd"))
        self.assertTrue(store, "xfconfd is not installed (scripts/install-deps)")
        self.start(store[:1], env=env)
        wait_until(lambda: name_has_owner("org.xfce.Xfconf"), "the panel's settings store")

        panel = Process(["xfce4-panel", "--disable-wm-check"], env=env, terminate_first=True)
        self.processes.append(panel)

        def host_registered():
            self.assertIsNone(panel.proc.poll(), "the panel ended:\n" + panel.output())
            if not name_has_owner(WATCHER):
                return False
            reply = bus_call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get", WATCHER,
                             "IsStatusNotifierHostRegistered")
            return "true" in reply

        wait_until(host_registered, "the status-notifier host")
        return wait_until(lambda: next((w for w in windows_of("xfce4-panel") if w[1] >= 100), None),
                          "the panel's window")

    def status_notifier_item(self, item_id):
        """(bus name, object path) of the item registered with the watcher under `item_id`, else None."""
        reply = bus_call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get", WATCHER,
                         "RegisteredStatusNotifierItems")
        for entry in re.findall(r"'([^']+)'", reply):
            name, _, path = entry.partition("/")
            try:
                reply = bus_call(name, "/" + path, "org.freedesktop.DBus.Properties.Get", ITEM, "Id")
            except subprocess.CalledProcessError:
                continue  # an item that has just gone
            if f"<'{item_id}'>" in reply:
                return name, "/" + path
        return None

    def above(self, upper, lower):
        """Whether top-level window `upper` is above `lower`, read from one look
        at the stack (xwininfo lists the top-most first): a window that another
        program maps meanwhile (a desktop portal's, say) moves both down."""
        ids = re.findall(r"^\s+(0x[0-9a-f]+)", x("xwininfo", "-root", "-children"), re.MULTILINE)
        return ids.index(upper) < ids.index(lower)

    def choose_tray_entry(self, downs):
        icon = self.tray_icon()
        x("xdotool", "mousemove", "--window", icon[0], "8", "8", "click", "1")

        def menu_open():
            return [w for w in windows_of("rizavera-vozirar") if w[1] > 40 and w[2] < 200 and w[1] < 400]

        menu = wait_until(menu_open, "the tray menu")
        screenshot(f"tray-menu-{self._testMethodName}.png")
        x("xdotool", "key", *(["Down"] * downs), "Return")
        return menu
