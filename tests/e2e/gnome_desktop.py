"""A headless GNOME desktop for the Wayland end-to-end tests: the compositor
(mutter, Wayland only, one virtual monitor), PipeWire and WirePlumber when a
test reads the screen, and the desktop portal started on demand from the
session bus that ctest starts for the test (dbus-run-session), with a runtime
folder of the test's own. The person at the desktop types through the
compositor's remote-desktop interface (wayland_helper.py person).
"""

import os
import re
import subprocess
import sys

import e2e_harness
from e2e_harness import DEADLINE, wait_until

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland_helper.py")


def lines_matching(process, pattern):
    regex = re.compile(pattern)
    with process.cond:
        return [line for line in process.lines if regex.search(line)]


class GnomeDesktop(e2e_harness.Harness):
    DISPLAY_NAME = "vavezev-e2e"
    MONITOR = "1280x1024"
    # PipeWire and WirePlumber, for the compositor's screen casts.
    PIPEWIRE = False
    # The compositor's interface that the test needs, waited for at start.
    INTERFACE = "org.gnome.Mutter.RemoteDesktop"
    # A home folder of the test's own (the portal keeps its state there).
    OWN_HOME = False

    def setUp(self):
        super().setUp()
        self.person = None
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env.pop("DISPLAY", None)
        self.env.update(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=self.DISPLAY_NAME, XDG_CURRENT_DESKTOP="GNOME")
        if self.OWN_HOME:
            self.env["HOME"] = os.path.join(self.home, "home")
        if self.PIPEWIRE:
            self.start(["pipewire"])
            wait_until(lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), "PipeWire's socket")
            self.start(["wireplumber"])
        self.start(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", self.MONITOR,
                    "--wayland-display", self.DISPLAY_NAME])
        wait_until(lambda: os.path.exists(os.path.join(runtime, self.DISPLAY_NAME)), "the compositor's socket")
        wait_until(lambda: "true" in self.bus("NameHasOwner", self.INTERFACE), f"the compositor's {self.INTERFACE}")
        # The portal services start on demand from this bus: give them the desktop.
        subprocess.run(["dbus-update-activation-environment", f"XDG_RUNTIME_DIR={runtime}",
                        f"WAYLAND_DISPLAY={self.DISPLAY_NAME}", "XDG_CURRENT_DESKTOP=GNOME"],
                       env=self.env, check=True, timeout=DEADLINE)

    def tearDown(self):
        if self.person is not None and self.person.proc.poll() is None:
            self.person.proc.stdin.close()  # the person's keyboard leaves the seat
        e2e_harness.unmount_documents(os.path.join(self.home, "runtime"))
        super().tearDown()

    def bus(self, method, *args):
        return subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                               "/org/freedesktop/DBus", "--method", f"org.freedesktop.DBus.{method}", *args],
                              env=self.env, capture_output=True, text=True, timeout=DEADLINE).stdout

    def helper(self, *args):
        return self.start([sys.executable, HELPER, *args])

    def start_person(self):
        self.person = e2e_harness.Process([sys.executable, HELPER, "person"], env=self.env, stdin=subprocess.PIPE)
        self.processes.append(self.person)
        self.person.wait_line(r" ready$")
        self.presses = 0

    def press(self, chords):
        """Key chords typed by the person (see wayland_helper.py person)."""
        self.presses += 1
        self.person.proc.stdin.write(chords + "\n")
        self.person.proc.stdin.flush()
        self.person.wait_line(rf" pressed {self.presses}$")
