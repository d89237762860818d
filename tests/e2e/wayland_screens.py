"""The product companion on a Wayland desktop, GNOME's and KDE Plasma's, as
a presenter sees it, in pictures: the desktop's consent dialog after
"Enable", and the panel after "Share" (without a second press of "Enable").

The compositor (mutter, KWin) runs nested in a private Xvfb display, so that
the whole desktop can be photographed from the X side; the desktop portal
with the desktop's backend starts on the test's own session bus. The
person's keys are typed into the compositor's window with xdotool. The
pictures go to the build's e2e-artifacts folder; the test checks the panel's
colour in the last one: the granted panel's green ground, not the needed
panel's. Runs under tests/support/with-xvfb; every wait has a deadline.
"""

import glob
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
SCREEN = (0, 0, SIZE[0], SIZE[1])
# Where GNOME's dialog's "Share" button is: the dialog is centred on the
# companion's window, which the compositor centres on its output.
SHARE_BUTTON = (690, 262, 60, 20)
# The companion's panels: needed (#fff5ef) and granted (#def2e4) grounds.
NEEDED, GRANTED = "#FFF5EF", "#DEF2E4"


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


def shows(name, colour, box=SCREEN):
    """Takes the picture `name` and tells whether `colour` is in its `box`."""
    return colour in colours(picture(name), box).upper()


class NestedDesktop(e2e_harness.Harness):
    """A compositor nested in the test's Xvfb display, whose window the
    person types into; the desktop's programs are its Wayland clients."""

    def setUp(self):
        super().setUp()
        self.runtime = os.path.join(self.home, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = self.runtime

    def tearDown(self):
        e2e_harness.unmount_documents(self.runtime)
        super().tearDown()

    def wait_for_compositor(self, title, desktop):
        """Waits for the compositor's socket and its window (named `title`).
        The desktop's programs run with `desktop` added to the test's
        environment (`self.desktop`), and so do the portal services that
        start on demand from this bus."""
        wait_until(lambda: os.path.exists(os.path.join(self.runtime, DISPLAY_NAME)), "the compositor's socket")
        self.compositor = wait_until(lambda: re.search(rf'(0x[0-9a-f]+) "{title}', e2e_harness.window_tree()),
                                     "the compositor's window").group(1)
        self.desktop = dict(self.env, **desktop)
        self.desktop.pop("DISPLAY")
        subprocess.run(["dbus-update-activation-environment", f"XDG_RUNTIME_DIR={self.runtime}",
                        f"XDG_CURRENT_DESKTOP={self.env['XDG_CURRENT_DESKTOP']}",
                        *(f"{k}={v}" for k, v in desktop.items())],
                       env=self.env, check=True, timeout=DEADLINE)

    def close_companions(self):
        for companion in self.companions:
            if companion.proc.poll() is None:
                self.keys("ctrl+q")
                self.assertEqual(companion.wait_exit(), 0, companion.output())

    def keys(self, *keys):
        x("xdotool", "key", "--window", self.compositor, *keys)


@unittest.skipUnless(shutil.which("mutter") and os.path.exists("/usr/libexec/xdg-desktop-portal-gnome"),
                     "needs mutter, xdg-desktop-portal and xdg-desktop-portal-gnome (scripts/install-deps)")
class WaylandScreens(NestedDesktop):
    def setUp(self):
        super().setUp()
        self.env.update(XDG_CURRENT_DESKTOP="GNOME", MUTTER_DEBUG_DUMMY_MODE_SPECS=f"{SIZE[0]}x{SIZE[1]}")
        self.start(["mutter", "--nested", "--wayland", "--no-x11", "--wayland-display", DISPLAY_NAME])
        self.wait_for_compositor("mutter", dict(WAYLAND_DISPLAY=DISPLAY_NAME, GDK_BACKEND="wayland"))

    def testTheConsentDialogAndThePanelAfterShare(self):
        self.start_relay()
        companion = self.start([COMPANION], env=self.desktop)
        self.companions.append(companion)
        x("xdotool", "windowfocus", "--sync", self.compositor)
        wait_until(lambda: shows("wayland-gnome-start.png", NEEDED), "the companion's page", interval=0.5)
        # "Enable" is the page's first button: Tab to it, Return presses it.
        self.keys("Tab", "Return")
        # The dialog: its "Share" button, pale blue while the switch is off.
        wait_until(lambda: shows("wayland-gnome-consent-dialog.png", "#90B7E7"),
                   "the desktop's consent dialog", interval=0.5)
        # "Allow remote interaction" on, then "Share" (again, until the switch has moved).
        self.keys("Tab", "space")
        # Once the switch has moved, "Share" turns to the full blue.
        wait_until(lambda: not shows("wayland-gnome-consent-dialog-allowed.png", "#90B7E7", SHARE_BUTTON),
                   "the switch to be on", interval=0.5)

        def granted():
            self.keys("alt+s")
            return shows("wayland-gnome-panel-after-share.png", GRANTED)

        wait_until(granted, "the panel to show \"Keyboard access ready\"", interval=1)
        self.close_companions()


KWIN = shutil.which("kwin_wayland")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
# Plasma's system dialogs, unpacked from plasma-workspace by scripts/install-deps.
PLASMA = os.path.abspath(os.path.join(ROOT, ".local", "plasma"))
APP_ID = "org.redivivi.vavezev"
# Breeze's window ground, which the companion's page never uses.
BREEZE_WINDOW = "#EFF0F1"


def cgroup_roots():
    """Where this machine's cgroup hierarchies that name systemd units are
    mounted: the unified one, and systemd's own in a hybrid layout."""
    roots = []
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            _, where, kind, options = line.split()[:4]
            if kind == "cgroup2" or (kind == "cgroup" and "name=systemd" in options.split(",")):
                roots.append(where)
    return roots


def remove_scope(made):
    """Removes the cgroups a test made, innermost first, once the companion's
    last process (WebKit's among them) has left them."""
    for path in reversed(made):
        def empty():
            with open(os.path.join(path, "cgroup.procs")) as procs:
                return not procs.read().strip()

        if os.path.isdir(path):
            wait_until(empty, f"the processes in {path} to end")
            os.rmdir(path)


@unittest.skipUnless(KWIN and glob.glob("/usr/lib/*/libexec/xdg-desktop-portal-kde")
                     and os.path.exists(os.path.join(PLASMA, "plugins/kpackage/packagestructure/plasma_lookandfeel.so")),
                     "needs kwin-wayland, xdg-desktop-portal-kde and Plasma's dialog modules (scripts/install-deps)")
class KdeScreens(NestedDesktop):
    """KWin nested in Xvfb, with the KDE portal. Plasma's portal asks its
    consent only of an application it can name: one its launcher started, in
    a systemd scope named after the application's desktop file
    (app-org.redivivi.vavezev-<n>.scope). The test puts the companion in
    such a scope as Plasma's menu does, and removes the scope after."""

    def setUp(self):
        super().setUp()
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        shutil.copy(os.path.join(ROOT, "companion", "packaging", APP_ID + ".desktop"), applications)
        self.scopes = self.app_scope()
        # Debian's binary carries a file capability that a container may not
        # grant: a copy runs without it.
        kwin = os.path.join(self.home, "kwin_wayland")
        shutil.copy(KWIN, kwin)
        self.env.update(XDG_CURRENT_DESKTOP="KDE", KWIN_COMPOSE="Q")
        self.start([kwin, "--x11-display", self.env["DISPLAY"], "--socket", DISPLAY_NAME,
                    "--width", str(SIZE[0]), "--height", str(SIZE[1]),
                    "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"])
        self.wait_for_compositor("KDE Wayland Compositor", dict(
            WAYLAND_DISPLAY=DISPLAY_NAME, QT_QPA_PLATFORM="wayland", QT_QUICK_BACKEND="software",
            QT_QUICK_CONTROLS_STYLE="org.kde.desktop", QML2_IMPORT_PATH=os.path.join(PLASMA, "qml"),
            QT_PLUGIN_PATH=os.path.join(PLASMA, "plugins"), GDK_BACKEND="wayland",
            XDG_DATA_HOME=self.env["XDG_DATA_HOME"]))

    def app_scope(self):
        """Makes the scope Plasma's launcher would put the companion in; skips
        the test where this machine lets nobody make cgroups."""
        unit = f"user.slice/user-{os.getuid()}.slice/user@{os.getuid()}.service/app.slice/" \
               f"app-{APP_ID}-{os.getpid()}.scope"
        scopes = []
        for root in cgroup_roots():
            path = os.path.join(root, unit)
            made = []
            try:
                parent = root
                for part in unit.split("/"):
                    parent = os.path.join(parent, part)
                    if not os.path.isdir(parent):
                        os.mkdir(parent)
                        made.append(parent)
            except OSError as error:
                self.skipTest(f"cannot make an application's scope in {root}: {error}")
            finally:
                self.addCleanup(remove_scope, made)
            scopes.append(path)
        if not scopes:
            self.skipTest("no cgroup hierarchy names systemd units on this machine")
        return scopes

    def testTheConsentDialogAndThePanelAfterShare(self):
        self.start_relay()
        # As Plasma's menu starts it: in its own application scope.
        enter = 'for scope in $SCOPES; do echo $$ > "$scope/cgroup.procs" || exit 97; done; exec "$@"'
        companion = self.start(["sh", "-c", enter, "sh", COMPANION],
                               env=dict(self.desktop, SCOPES=" ".join(self.scopes)))
        self.companions.append(companion)
        x("xdotool", "windowfocus", "--sync", self.compositor)
        wait_until(lambda: shows("wayland-kde-start.png", NEEDED), "the companion's page", interval=0.5)
        self.keys("Tab", "Return")
        wait_until(lambda: shows("wayland-kde-consent-dialog.png", BREEZE_WINDOW), "Plasma's consent dialog",
                   interval=0.5)

        def granted():
            self.keys("Return")
            return shows("wayland-kde-panel-after-share.png", GRANTED)

        wait_until(granted, "the panel to show \"Keyboard access ready\"", interval=1)
        self.close_companions()


if __name__ == "__main__":
    unittest.main()
