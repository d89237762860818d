"""End-to-end test of the slide source on a real Wayland desktop.

A headless GNOME compositor (mutter), PipeWire and WirePlumber, and the
desktop portal (xdg-desktop-portal with its GNOME backend) on the session bus
that ctest starts for the test (dbus-run-session), with a runtime folder of
the test's own. The screen probe (screen_probe.cpp) holds a keyboard session
of the portal, then asks for the screen: the desktop's dialog asks once for
the monitor and the keyboard together, and from then on the picture of a
full-screen window comes as slides while the keys go through the new
session. The test answers the dialogs as the person would, with key presses
through the compositor's remote-desktop interface. Every wait has a deadline.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_harness  # noqa: E402
from e2e_harness import DEADLINE, wait_until  # noqa: E402
from gnome_desktop import GnomeDesktop, lines_matching  # noqa: E402

SCREEN_PROBE = os.environ.get("SCREEN_PROBE", "")
DISPLAY_NAME = "vavezev-screen-e2e"
# The portal's dialog on this desktop (the monitor is chosen already when
# there is one): Tab to "Allow remote interaction" and Space to switch it on;
# then Alt+S for "Share", which takes effect once the switch has finished
# moving (pressed again until the answer comes). Escape is "Cancel".
SWITCH_ON = "ff09 0020"
SHARE = "ffe9+73"
CANCEL = "ff1b"
COLOURS = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255)}
# JPEG's error on a plain area, with room to spare.
TOLERANCE = 40
# Key presses at the window, but for a bare left Shift: the probe's portal
# settles each new keyboard of the desktop with one as its session starts,
# and the window with the focus may see it (it has no effect there).
PRESSES = r" press (?!Shift_L$)\S+$"


@unittest.skipUnless(shutil.which("mutter") and shutil.which("pipewire") and shutil.which("wireplumber")
                     and os.path.exists("/usr/libexec/xdg-desktop-portal-gnome"),
                     "needs mutter, pipewire, wireplumber, xdg-desktop-portal and xdg-desktop-portal-gnome "
                     "(scripts/install-deps)")
class WaylandScreen(GnomeDesktop):
    DISPLAY_NAME = DISPLAY_NAME
    MONITOR = "1024x768"
    PIPEWIRE = True
    INTERFACE = "org.gnome.Mutter.ScreenCast"
    OWN_HOME = True

    def setUp(self):
        super().setUp()
        self.start_person()

    def compositor_sessions(self):
        """The compositor's remote-desktop sessions: the person's and the portal's."""
        text = subprocess.run(["gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop",
                               "--object-path", "/org/gnome/Mutter/RemoteDesktop/Session"],
                              env=self.env, capture_output=True, text=True, timeout=DEADLINE).stdout
        return re.findall(r"^\s+node (\w+) ", text, re.MULTILINE)

    def command(self, probe, line):
        probe.proc.stdin.write(line + "\n")
        probe.proc.stdin.flush()

    def answer(self, probe, pattern, chords):
        """Presses `chords` in the open dialog until the probe prints a line
        matching `pattern` (the dialog's button takes effect only once it is
        ready)."""
        def answered():
            self.press(chords)
            try:
                return probe.wait_line(pattern, timeout=1)
            except AssertionError:
                return None

        return wait_until(answered, f"the dialog's answer ({pattern})")

    def focus_count(self, window):
        return len(lines_matching(window, r" focus-in$"))

    def key(self, probe, window, colour):
        """A Right through the probe's portal session: the window changes to
        `colour` after exactly one press."""
        presses = len(lines_matching(window, PRESSES))
        sent = len(lines_matching(probe, r"^key "))
        self.command(probe, "key")
        wait_until(lambda: len(lines_matching(probe, r"^key ")) > sent, "the key to be sent")
        self.assertEqual(lines_matching(probe, r"^key ")[-1].strip(), "key sent", probe.output())
        wait_until(lambda: lines_matching(window, r" colour ")[-1].endswith(f" colour {colour}"),
                   f"the window to turn {colour}")
        got = [line.split(" ", 1)[1] for line in lines_matching(window, PRESSES)[presses:]]
        self.assertEqual(got, ["press Right"], window.output())

    def slide(self, probe, colour, after):
        """The first slide after the `after`th that shows `colour` all over
        its middle."""
        want = COLOURS[colour]

        def shown():
            for line in lines_matching(probe, r"^slide ")[after:]:
                width, height, *rgb = (int(word) for word in line.split()[1:6])
                if all(abs(got - expected) <= TOLERANCE for got, expected in zip(rgb, want)):
                    return width, height
            return None

        return wait_until(shown, f"a slide in {colour}")

    def testTheMonitorComesAsSlidesAndTheKeysGoOnThroughTheSessionThatSharesIt(self):
        window = self.helper("colours")
        window.wait_line(r" colour red$")
        window.wait_line(r" focus-in$")
        probe = e2e_harness.Process([SCREEN_PROBE], env=self.env, stdin=subprocess.PIPE)
        self.processes.append(probe)

        # Keyboard access first, as the companion has it before anyone shares.
        before = set(self.compositor_sessions())
        focused = self.focus_count(window)
        self.command(probe, "keyboard")
        window.wait_line(r" focus-out$")
        self.press(SWITCH_ON)
        self.answer(probe, r"^access granted $", SHARE)
        wait_until(lambda: self.focus_count(window) > focused, "the window to have the focus again")
        self.key(probe, window, "green")
        keyboard_only = set(self.compositor_sessions()) - before
        self.assertEqual(len(keyboard_only), 1, "the portal's keyboard session at the compositor")

        # The presenter refuses to share: the keyboard session stays.
        focused = self.focus_count(window)
        self.command(probe, "share")
        wait_until(lambda: len(lines_matching(window, r" focus-out$")) >= 2, "the screen's dialog")
        self.answer(probe, r"^share refused ", CANCEL)
        wait_until(lambda: self.focus_count(window) > focused, "the window to have the focus again")
        self.key(probe, window, "blue")
        self.assertFalse(lines_matching(probe, r"^(slide|access none)"), probe.output())

        # Allowed: one answer for the monitor and the keyboard; the window's
        # picture comes as a slide of the monitor's proportions.
        focused = self.focus_count(window)
        self.command(probe, "share")
        wait_until(lambda: len(lines_matching(window, r" focus-out$")) >= 3, "the screen's dialog")
        self.press(SWITCH_ON)
        self.answer(probe, r"^share started node \d+ $", SHARE)
        wait_until(lambda: self.focus_count(window) > focused, "the window to have the focus again")
        self.assertEqual(self.slide(probe, "blue", 0), (720, 540))

        # The key goes through the new session, and the slide follows it; the
        # keyboard-only session is gone.
        slides = len(lines_matching(probe, r"^slide "))
        self.key(probe, window, "red")
        self.slide(probe, "red", slides)
        wait_until(lambda: not keyboard_only & set(self.compositor_sessions()), "the keyboard-only session to close")
        self.assertFalse(lines_matching(probe, r"^(access none|no-slideshow|slide-undecodable)"), probe.output())

        # Asked again, the session that shares the screen hands over a new
        # stream without a dialog.
        started = len(lines_matching(probe, r"^share started "))
        self.command(probe, "share")
        wait_until(lambda: len(lines_matching(probe, r"^share started ")) > started, "a second stream")
        self.assertEqual(len(lines_matching(window, r" focus-out$")), 3, window.output())

        probe.proc.stdin.close()
        self.assertEqual(probe.wait_exit(), 0, probe.output())


if __name__ == "__main__":
    unittest.main()
