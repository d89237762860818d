"""End-to-end test of the companion on a real Wayland desktop.

A headless GNOME compositor (mutter) with the desktop portal
(xdg-desktop-portal with its GNOME backend) on the session bus that ctest
starts for the test (dbus-run-session), no X display at all. The companion,
with a page that uses the keyboard commands as a presenter does, asks the
portal for keyboard access; the desktop's own consent dialog appears and
the test answers it as the person would, with key presses through the
compositor's remote-desktop interface. Phone taps through the real relay
must then reach a native Wayland GTK window as key presses and releases.
Every wait has a deadline.
"""

import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_harness  # noqa: E402
from e2e_harness import DEADLINE, RELAY_ORIGIN, X11_HELPER, wait_until  # noqa: E402
from gnome_desktop import HELPER, GnomeDesktop, lines_matching  # noqa: E402

WAYLAND_PROBE = os.environ.get("WAYLAND_PROBE", "")
PERMISSION_TEXT = "Enable Redivivi Vavezev in Privacy & Security \u2192 Accessibility"
DISPLAY_NAME = "vavezev-e2e"
# The portal's dialog on this desktop: Tab to "Allow remote interaction" and
# Space to switch it on; then Alt+S for "Share", which takes effect once the
# switch has finished moving (pressed again until the grant shows).
SWITCH_ON = "ff09 0020"
SHARE = "ffe9+73"
QUIT = "ffe3+71"  # Ctrl+Q
TAPS = [("next", "Right"), ("previous", "Left"), ("start", "Home"), ("end", "End"), ("blank", "b")]
ROUNDS = 4
# Key events at the reader, but for a bare left Shift: the companion settles
# the desktop's new keyboard with one as the grant arrives, and the window
# with the focus at that moment may see it (it has no effect there).
KEYS = r" (press|release) (?!Shift_L$)\S+$"


def wait_count(process, pattern, count, what):
    try:
        return wait_until(lambda: len(lines_matching(process, pattern)) >= count, what)
    except AssertionError as error:
        raise AssertionError(f"{error}; the window's output:\n{process.output()}") from None


@unittest.skipUnless(shutil.which("mutter") and os.path.exists("/usr/libexec/xdg-desktop-portal-gnome"),
                     "needs mutter, xdg-desktop-portal and xdg-desktop-portal-gnome (scripts/install-deps)")
class WaylandDesktop(GnomeDesktop):
    DISPLAY_NAME = DISPLAY_NAME

    def close_companions(self):
        """Quits every companion still running with Ctrl+Q, as its user would:
        with the reader's window gone, the companion's has the focus."""
        for process in self.processes:
            if process.proc.args[1:3] == [HELPER, "reader"]:
                process.stop()
        for companion in self.companions:
            if companion.proc.poll() is None:
                self.press(QUIT)
                self.assertEqual(companion.wait_exit(), 0, companion.output())

    def start_companion(self):
        """The companion with its session connected; XTest does not count on
        Wayland: no access until the portal grants it."""
        companion = self.start([WAYLAND_PROBE], env=dict(self.env, PROBE_RELAY_ORIGIN=RELAY_ORIGIN))
        self.companions.append(companion)
        companion.wait_line(r"^probe: loaded Wayland probe$")
        companion.wait_line(r"^probe: keyboard_permission false$")
        session = json.loads(companion.wait_line(r"^probe: start_session (\{.*\})$").group(1))
        companion.wait_line(r'"status":"connected"')
        return companion, session

    def refused_then_enable(self, companion, session):
        """A tap before access is refused with the access text; the page then
        presses "Enable" once, and the desktop's dialog opens. The page's
        check 600 ms later finds the dialog still open."""
        self.phone_command(session["remoteUrl"], "next")
        companion.wait_line(r'^probe: event relay-status \{"status":"permission","message":"'
                            + re.escape(PERMISSION_TEXT) + r'"\}$')
        companion.wait_line(r"^probe: request_keyboard_permission false$")
        wait_count(companion, r"^probe: keyboard_permission false$", 2, "the page's check after \"Enable\"")

    def grant(self, companion):
        """The person allows it in the dialog. The page hears of the grant from
        the companion ("keyboard-access") and its check then finds access:
        within a second of the "Share" that took effect, with no second press
        of "Enable"."""
        def shared():
            self.press(SHARE)
            try:
                return companion.wait_line(r"^probe: keyboard_permission true$", timeout=1)
            except AssertionError:
                return None

        self.press(SWITCH_ON)
        wait_until(shared, "the panel to show the grant")
        companion.wait_line(r'^probe: event keyboard-access \{"granted":true\}$')
        self.assertEqual(len(lines_matching(companion, r"^probe: request_keyboard_permission ")), 1)

    def tap(self, reader, session, action, key, what):
        """One phone tap, and its key's press and release at the reader window."""
        count = len(lines_matching(reader, KEYS))
        self.phone_command(session["remoteUrl"], action)
        wait_count(reader, KEYS, count + 2, what)
        got = lines_matching(reader, KEYS)[count:]
        self.assertEqual([line.split(" ", 1)[1] for line in got], [f"press {key}", f"release {key}"], what)
        return [float(line.split()[0]) for line in got]

    def testPhoneTapsReachANativeWaylandWindowThroughThePortal(self):
        self.start_relay()
        # The person's keyboard: with no keyboard on the seat no window has
        # the keyboard focus.
        self.start_person()
        companion, session = self.start_companion()

        # The window that reads the keys, a native Wayland client, comes last
        # and has the focus.
        reader = self.helper("reader")
        reader.wait_line(r" display GdkWaylandDisplay$")
        reader.wait_line(r" focus-in$")

        # The desktop's dialog takes the focus from the reader.
        self.refused_then_enable(companion, session)
        reader.wait_line(r" focus-out$")
        self.assertFalse(lines_matching(reader, r" (press|release) "), reader.output())

        # The dialog closes and the reader has the focus again.
        self.grant(companion)
        wait_count(reader, r" focus-in$", 2, "the reader window to have the focus again")
        # Only the taps from here on: a "Share" pressed once more as the
        # dialog closed reaches the reader window.
        before = len(lines_matching(reader, KEYS))

        gaps_ms = []
        for _ in range(ROUNDS):
            for action, key in TAPS:
                press, release = self.tap(reader, session, action, key, f"{action} as {key}")
                gaps_ms.append((release - press) * 1000)
        self.assertEqual(len(lines_matching(reader, KEYS)) - before, 2 * ROUNDS * len(TAPS))
        self.assertLessEqual(len(lines_matching(reader, r" press Shift_L$")), 1, reader.output())
        companion.wait_line(r'"message":"Black screen received"')
        print(f"\nrelease after press at the window, through the desktop's portal: {len(gaps_ms)} strokes, "
              f"median {statistics.median(gaps_ms):.2f} ms, max {max(gaps_ms):.2f} ms", flush=True)

        # Quitting ends the process with 0 (and gives the portal's session back).
        self.close_companions()

    def testTheFirstTapAfterTheGrantReachesAWindowOpenedAfterIt(self):
        """The order a presenter often goes in: the companion started and access
        granted first; then the slide show's window opened and typed into on
        the computer's keyboard; then the phone. The first tap counts."""
        self.start_relay()
        self.start_person()
        companion, session = self.start_companion()
        # A window that only shows when the dialog has taken the focus, and
        # is gone before the slide show opens.
        witness = self.helper("reader")
        witness.wait_line(r" focus-in$")
        self.refused_then_enable(companion, session)
        witness.wait_line(r" focus-out$")
        self.grant(companion)
        witness.stop()

        # The slide show: full screen, as it is during the talk.
        reader = self.helper("reader", "fullscreen")
        reader.wait_line(r" display GdkWaylandDisplay$")
        reader.wait_line(r" focus-in$")
        self.press("61")  # a, on the computer's keyboard
        wait_count(reader, r" release a$", 1, "the computer's keyboard at the new window")

        self.tap(reader, session, "next", "Right", "the first tap after the grant")
        self.tap(reader, session, "previous", "Left", "the second tap")
        self.press("61")
        wait_count(reader, r" release a$", 2, "the computer's keyboard between two taps")
        self.tap(reader, session, "next", "Right", "a tap after the computer's keyboard")
        companion.wait_line(r'"message":"Next slide received"')
        self.close_companions()


KWIN = shutil.which("kwin_wayland")
KDE_DISPLAY = "vavezev-kde-e2e"


@unittest.skipUnless(KWIN and glob.glob("/usr/lib/*/libexec/xdg-desktop-portal-kde"),
                     "needs kwin-wayland, xdg-desktop-portal and xdg-desktop-portal-kde (scripts/install-deps)")
class KdeDesktop(e2e_harness.Harness):
    """KDE Plasma's compositor (KWin, on its virtual output) with the desktop
    portal and its KDE backend on the test's own bus; no X display but
    KWin's own XWayland."""

    def setUp(self):
        super().setUp()
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env.pop("DISPLAY", None)
        self.env.update(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=KDE_DISPLAY, XDG_CURRENT_DESKTOP="KDE",
                        QT_QPA_PLATFORM="wayland", HOME=os.path.join(self.home, "home"))
        os.makedirs(self.env["HOME"])
        # Debian's binary carries a file capability (to raise its priority)
        # that a container may not grant: a copy runs without it.
        kwin = os.path.join(self.home, "kwin_wayland")
        shutil.copy(KWIN, kwin)
        # KWin starts the program it is given once XWayland is up, with
        # DISPLAY set to XWayland's display.
        tell = os.path.join(self.home, "tell-display")
        with open(tell, "w") as f:
            f.write('#!/bin/sh\necho "xwayland display $DISPLAY"\n')
        os.chmod(tell, 0o755)
        self.kwin = self.start([kwin, "--virtual", "--xwayland", "--no-lockscreen", "--no-global-shortcuts",
                                "--no-kactivities", "--socket", KDE_DISPLAY, "--width", "1280", "--height", "1024",
                                tell])
        wait_until(lambda: os.path.exists(os.path.join(runtime, KDE_DISPLAY)), "the compositor's socket")
        subprocess.run(["dbus-update-activation-environment", f"XDG_RUNTIME_DIR={runtime}",
                        f"WAYLAND_DISPLAY={KDE_DISPLAY}", "XDG_CURRENT_DESKTOP=KDE", "QT_QPA_PLATFORM=wayland",
                        f"HOME={self.env['HOME']}"],
                       env=self.env, check=True, timeout=DEADLINE)

    def tearDown(self):
        e2e_harness.unmount_documents(os.path.join(self.home, "runtime"))
        super().tearDown()

    def close_companions(self):
        for process in self.processes:
            if process.proc.args[1:3] == [HELPER, "reader"]:
                process.stop()
        for companion in self.companions:
            if companion.proc.poll() is None:
                companion.proc.terminate()
                companion.wait_exit()

    def testPhoneTapsReachNativeAndXwaylandWindowsThroughThePortal(self):
        """Granted first, then the slide show's windows: a full-screen native
        Wayland one, then one through XWayland; every tap counted, the first
        after the grant included."""
        self.start_relay()
        # Plasma's shell shows the portal's notice of remote control without
        # taking the keyboard focus; a notification server of another desktop
        # (one with windows of its own) would take it from the slide show.
        notices = self.start([sys.executable, HELPER, "notifications"])
        notices.wait_line(r" ready$")
        companion = self.start([WAYLAND_PROBE], env=dict(self.env, PROBE_RELAY_ORIGIN=RELAY_ORIGIN))
        self.companions.append(companion)
        companion.wait_line(r"^probe: keyboard_permission false$")
        session = json.loads(companion.wait_line(r"^probe: start_session (\{.*\})$").group(1))
        companion.wait_line(r'"status":"connected"')
        # A refused tap; the page presses "Enable" once. Plasma 5.27's portal
        # (Debian 12) asks no consent of a program it cannot name (this one
        # was not started by Plasma's launcher, see wayland_screens.py): it
        # starts the keyboard session at once and only tells the person; the
        # page still learns of the grant from the companion.
        self.phone_command(session["remoteUrl"], "next")
        companion.wait_line(r"^probe: request_keyboard_permission false$")
        companion.wait_line(r'^probe: event keyboard-access \{"granted":true\}$')
        companion.wait_line(r"^probe: keyboard_permission true$")
        self.assertEqual(len(lines_matching(companion, r"^probe: request_keyboard_permission ")), 1)
        # The desktop tells the person that remote control is on.
        notices.wait_line(r" notify .*'Remote control session started'")

        reader = self.start([sys.executable, HELPER, "reader", "fullscreen"])
        reader.wait_line(r" display GdkWaylandDisplay$")
        reader.wait_line(r" focus-in$")
        expected = []
        for action, key in [("next", "Right"), ("previous", "Left"), ("blank", "b")]:
            self.phone_command(session["remoteUrl"], action)
            expected += [f"press {key}", f"release {key}"]
            wait_count(reader, KEYS, len(expected), f"{action} at the native window")
        self.assertEqual([line.split(" ", 1)[1] for line in lines_matching(reader, KEYS)], expected)
        reader.stop()

        display = self.kwin.wait_line(r"^xwayland display (:\d+)$").group(1)
        keys = self.start([X11_HELPER, "keys"], env=dict(self.env, DISPLAY=display))
        keys.wait_line(r"^ready (0x[0-9a-f]+)$")
        for action, key in [("next", "Right"), ("previous", "Left")]:
            self.phone_command(session["remoteUrl"], action)
            keys.wait_line(rf"^release {key}$")
        self.assertEqual([line for line in keys.lines if line.startswith(("press", "release"))],
                         ["press Right", "release Right", "press Left", "release Left"])
        companion.wait_line(r'"message":"Previous slide received"')


if __name__ == "__main__":
    unittest.main()
