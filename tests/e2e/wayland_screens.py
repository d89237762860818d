"""The product companion on a GNOME Wayland desktop, as a presenter sees it,
in pictures: the desktop's consent dialog after "Enable", and the panel
after "Share" (without a second press of "Enable").

GNOME's compositor (mutter) runs nested in a private Xvfb display, so that
the whole desktop can be photographed from the X side; the desktop portal
with its GNOME backend starts on the test's own session bus. The person's
keys are typed into the compositor's window with xdotool. The pictures go
to the build's e2e-artifacts folder; the test checks the panel's colour in
the second one: the granted panel's green ground, not the needed panel's.
Runs under tests/support/with-xvfb; every wait has a deadline.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_harness  # noqa: E402
from e2e_harness import ARTIFACTS, COMPANION, DEADLINE, wait_until, x  # noqa: E402

DISPLAY_NAME = "vavezev-screens"
SIZE = (1024, 800)
# Where the dialog's "Share" button is: the dialog is centred on the
# companion's window, which the compositor centres on its output.
SHARE_BUTTON = (690, 262, 60, 20)


def picture(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    x("import", "-window", "root", "-crop", f"{SIZE[0]}x{SIZE[1]}+0+0", path)
    return path


def colours(path, box):
    """The colours of a box (x, y, w, h) of a picture, as ImageMagick counts them."""
    text = subprocess.run(["convert", path, "-crop", "{2}x{3}+{0}+{1}".format(*box), "-format", "%c", "histogram:info:-"],
                          capture_output=True, text=True, timeout=DEADLINE, check=True).stdout
    return text


@unittest.skipUnless(shutil.which("mutter") and os.path.exists("/usr/libexec/xdg-desktop-portal-gnome"),
                     "needs mutter, xdg-desktop-portal and xdg-desktop-portal-gnome (scripts/install-deps)")
class WaylandScreens(e2e_harness.Harness):
    def setUp(self):
        super().setUp()
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env.update(XDG_RUNTIME_DIR=runtime, XDG_CURRENT_DESKTOP="GNOME",
                        MUTTER_DEBUG_DUMMY_MODE_SPECS=f"{SIZE[0]}x{SIZE[1]}")
        self.start(["mutter", "--nested", "--wayland", "--no-x11", "--wayland-display", DISPLAY_NAME])
        wait_until(lambda: os.path.exists(os.path.join(runtime, DISPLAY_NAME)), "the compositor's socket")
        # The desktop's programs are Wayland clients of the nested compositor.
        self.desktop = dict(self.env, WAYLAND_DISPLAY=DISPLAY_NAME, GDK_BACKEND="wayland")
        self.desktop.pop("DISPLAY")
        subprocess.run(["dbus-update-activation-environment", f"XDG_RUNTIME_DIR={runtime}",
                        f"WAYLAND_DISPLAY={DISPLAY_NAME}", "XDG_CURRENT_DESKTOP=GNOME", "GDK_BACKEND=wayland"],
                       env=self.env, check=True, timeout=DEADLINE)
        self.compositor = wait_until(lambda: re.search(r'(0x[0-9a-f]+) "mutter"', e2e_harness.window_tree()),
                                     "the compositor's window").group(1)

    def tearDown(self):
        e2e_harness.unmount_documents(os.path.join(self.home, "runtime"))
        super().tearDown()

    def close_companions(self):
        for companion in self.companions:
            if companion.proc.poll() is None:
                self.keys("ctrl+q")
                self.assertEqual(companion.wait_exit(), 0, companion.output())

    def keys(self, *keys):
        x("xdotool", "key", "--window", self.compositor, *keys)

    def testTheConsentDialogAndThePanelAfterShare(self):
        self.start_relay()
        companion = self.start([COMPANION], env=self.desktop)
        self.companions.append(companion)
        x("xdotool", "windowfocus", "--sync", self.compositor)

        def needed_panel_shown():
            # The needed panel's ground (#fff5ef).
            return "#FFF5EF" in colours(picture("wayland-gnome-start.png"), (0, 0, SIZE[0], SIZE[1])).upper()

        wait_until(needed_panel_shown, "the companion's page", interval=0.5)
        # "Enable" is the page's first button: Tab to it, Return presses it.
        self.keys("Tab", "Return")
        # The dialog: its "Share" button, pale blue while the switch is off.
        wait_until(lambda: "#90B7E7" in colours(picture("wayland-gnome-consent-dialog.png"),
                                                 (0, 0, SIZE[0], SIZE[1])).upper(),
                   "the desktop's consent dialog", interval=0.5)
        # "Allow remote interaction" on, then "Share" (again, until the switch has moved).
        self.keys("Tab", "space")
        # Once the switch has moved, "Share" turns to the full blue.
        wait_until(lambda: "#90B7E7" not in colours(picture("wayland-gnome-consent-dialog-allowed.png"),
                                                     SHARE_BUTTON),
                   "the switch to be on", interval=0.5)

        def granted():
            self.keys("alt+s")
            path = picture("wayland-gnome-panel-after-share.png")
            # The granted panel's ground (#def2e4).
            return "#DEF2E4" in colours(path, (0, 0, SIZE[0], SIZE[1])).upper()

        wait_until(granted, "the panel to show \"Keyboard access ready\"", interval=1)
        self.close_companions()


if __name__ == "__main__":
    unittest.main()
