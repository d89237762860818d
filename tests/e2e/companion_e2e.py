"""End-to-end tests of the companion under Xvfb against the real relay.

Run by ctest through tests/support/with-xvfb (a private display and session
bus per test); the harness they stand on is e2e_harness.py.
"""

import base64
import hashlib
import os
import re
import subprocess
import time
import unittest

from e2e_harness import (ARTIFACTS, BROKEN_CONTEXT, BROKEN_SETUP, COMPANION, ICONS, ITEM, POLL_SLOWDOWN, PROBE,
                         RELAY_ORIGIN, X11_HELPER, ForeignServer, Harness, bus_call, icon_colours, main_window,
                         pixels_near, screen_pixels, screenshot, wait_until, windows_of, x, x_or_empty)


class E2E(Harness):
    def testWindowOpensAtItsSizeAndShowsThePage(self):
        self.start_relay()
        companion = self.start([COMPANION, "--unknown-argument", "extra"])
        window_id = main_window()[0]
        centred = (window_id, 520, 720, (1280 - 520) // 2, (1024 - 720) // 2)
        seen = []

        def placed():
            seen[:] = [w for w in windows_of("rizavera-vozirar") if w[0] == window_id]
            return seen == [centred]

        wait_until(placed, f"520 x 720 centred (last seen: {seen})", timeout=10)
        hints = x("xprop", "-id", window_id, "WM_NORMAL_HINTS")
        self.assertRegex(hints, r"minimum size: 460 by 640")
        self.assertNotIn("maximum size", hints)
        self.assertIn('"Redivivi Vavezev"', x("xprop", "-id", window_id, "_NET_WM_NAME"))
        icon = x("xprop", "-id", window_id, "_NET_WM_ICON")
        self.assertIn("Icon (32 x 32)", icon)

        # The product page asks for a session at once; its QR Code carries the remote URL.
        def qr_code():
            path = screenshot("companion-window.png")
            result = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True)
            return result.stdout.strip() if result.returncode == 0 else None

        url = wait_until(qr_code, "the QR Code in the window", interval=0.5)
        self.assertRegex(url, "^" + re.escape(RELAY_ORIGIN) + r"/r/[^#]+#.+$")
        self.assertIsNone(companion.proc.poll())

    def testPageShowsWhileTheDesktopPortalNeverAnswers(self):
        # A new login's session bus starts the desktop portal on demand; where it
        # is installed but cannot start, a caller that waits for it waits for
        # D-Bus's 25 s timeout. The page comes without waiting for it.
        self.start_relay()
        services = os.path.join(self.home, "services")
        os.makedirs(services)
        pid_file = os.path.join(self.home, "portal.pid")
        with open(os.path.join(services, "org.freedesktop.portal.Desktop.service"), "w") as f:
            f.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\n"
                    f"Exec=/bin/sh -c 'echo $$ > {pid_file}; exec sleep 60'\n")
        config = os.path.join(self.home, "bus.conf")
        with open(config, "w") as f:
            f.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                    f"<servicedir>{services}</servicedir><policy context='default'>"
                    "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/><allow own='*'/>"
                    "</policy></busconfig>")
        bus = self.start(["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={config}"])
        address = bus.wait_line(r"^(unix:.*)$").group(1)
        self.addCleanup(self.end_started_service, pid_file)
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address)
        activatable = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"],
                                     env=env, capture_output=True, text=True, check=True).stdout
        self.assertIn('"org.freedesktop.portal.Desktop"', activatable)

        started = time.monotonic()
        probe = self.start([PROBE], env=dict(env, PROBE_FOREIGN_URL="", PROBE_RELAY_ORIGIN=RELAY_ORIGIN))
        main_window()
        waited = time.monotonic() - started
        self.assertLess(waited, 15, f"the window came after {waited:.1f} s")
        probe.wait_line(r"^probe: loaded Probe$")
        self.assertRegex(self.session_of(probe)["remoteUrl"], "^" + re.escape(RELAY_ORIGIN) + "/r/")

    def end_started_service(self, pid_file):
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = int(f.read())
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass

    def testBridgeCommandsEventsAndPolicy(self):
        self.start_relay()
        foreign = ForeignServer()
        self.addCleanup(foreign.close)
        probe = self.start_probe(foreign.url)
        probe.wait_line(r"^probe: keyboard_permission ok true$")
        probe.wait_line(r'^probe: Keyboard_permission error "Command Keyboard_permission not found"$')
        probe.wait_line(r'^probe: test_command-empty error "invalid args `action` for command `test_command`: '
                        r'command test_command missing required key action"$')
        probe.wait_line(r'^probe: open_url-file error "Not allowed to open url file:///etc/passwd"$')
        probe.wait_line(r"^probe: fetch-foreign error TypeError")
        probe.wait_line(r"^probe: csp-violation connect-src$")

        # The scheme serves percent-encoded paths, answers unknown paths with the
        # document, and sends the policy with the packaged scripts' hashes.
        page_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe_page")
        probe_js = os.path.getsize(os.path.join(page_dir, "probe.js"))
        index_html = os.path.getsize(os.path.join(page_dir, "index.html"))
        probe.wait_line(rf"^probe: fetch-encoded ok \"200 text/javascript {probe_js}\"$")
        probe.wait_line(rf"^probe: fetch-missing ok \"200 text/html {index_html}\"$")
        scripts = [os.path.join(os.path.dirname(page_dir), "..", "..", "src", "bridge.js"),
                   os.path.join(page_dir, "frame.js"), os.path.join(page_dir, "probe.js")]
        hashes = " ".join(
            "'sha256-" + base64.b64encode(hashlib.sha256(open(path, "rb").read()).digest()).decode() + "'"
            for path in scripts)
        policy = (f"default-src 'self'; img-src 'self' data:; connect-src 'self' {RELAY_ORIGIN}; "
                  f"style-src 'self' 'unsafe-inline'; script-src 'self' {hashes}")
        self.assertEqual(probe.wait_line(r"^probe: document-policy (.*)$").group(1), policy)
        probe.wait_line(r"^probe: image-data loaded$")
        probe.wait_line(r"^probe: image-relay refused$")
        probe.wait_line(r"^probe: csp-violation img-src$")
        session = self.session_of(probe)
        self.assertEqual(list(session), ["code", "remoteUrl", "expiresAt"])
        self.assertRegex(session["remoteUrl"], "^" + re.escape(RELAY_ORIGIN) + "/r/")
        self.assertIsInstance(session["expiresAt"], int)
        probe.wait_line(r'^probe: event relay-status \{"status":"connected","message":"Cloud remote is ready"\}$')
        probe.wait_line(r"^probe: frame-bridge no answer$")
        probe.wait_line(r"^probe: still-here app://localhost$")
        self.assertEqual(foreign.paths, [], "a request left the app's origin")

    def testPhoneCommandBecomesAKeyStroke(self):
        self.start_relay()
        probe = self.start_probe()
        session = self.session_of(probe)
        probe.wait_line(r'"status":"connected"')

        keys = self.start([X11_HELPER, "keys"])
        target = keys.wait_line(r"^ready (0x[0-9a-f]+)$").group(1)
        x("xdotool", "windowfocus", "--sync", target)

        self.assertLess(self.phone_command(session["remoteUrl"], "next"), 300)
        keys.wait_line(r"^press Right$")
        keys.wait_line(r"^release Right$")
        probe.wait_line(r'^probe: event relay-status \{"status":"command","message":"Next slide received"\}$')

        self.assertLess(self.phone_command(session["remoteUrl"], "blank"), 300)
        keys.wait_line(r"^release b$")
        probe.wait_line(r'"message":"Black screen received"')
        presses = [line for line in keys.lines if line.startswith("press")]
        self.assertEqual(presses, ["press Right", "press b"])

    def testTrayShowRaisesAndFocusesTheWindow(self):
        self.start_tray_host()
        self.start_relay()
        companion = self.start([COMPANION])
        window_id = main_window()[0]

        def main_has_focus():
            focus = x(X11_HELPER, "focus").strip()
            return focus == window_id or focus in x_or_empty("xwininfo", "-children", "-id", window_id)

        # The window takes the focus when it opens; then another window takes it.
        wait_until(main_has_focus, "the main window to get the focus when it opens")
        keys = self.start([X11_HELPER, "keys"])
        target = keys.wait_line(r"^ready (0x[0-9a-f]+)$").group(1)
        # Another window over the main window, with the focus.
        x("xdotool", "windowmove", "--sync", target, "420", "200", "windowraise", target)
        x("xdotool", "windowfocus", "--sync", target)
        self.assertEqual(x(X11_HELPER, "focus").strip(), target)
        self.assertTrue(self.above(target, window_id))

        # Resting the pointer on the icon shows its tooltip. The icon may be
        # embedded before it handles the pointer (slowly so in the sanitizer
        # build), so the pointer leaves and comes back now and then until the
        # tooltip shows.
        icon = self.tray_icon()
        hovered_at = [0.0]

        def tooltip():
            for window in windows_of("rizavera-vozirar") + windows_of("org.redivivi.vavezev"):
                kind = x_or_empty("xprop", "-id", window[0], "_NET_WM_WINDOW_TYPE")
                if "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind and "IsViewable" in x_or_empty("xwininfo", "-id", window[0]):
                    return window
            if time.monotonic() - hovered_at[0] > 3 * POLL_SLOWDOWN:
                x("xdotool", "mousemove", "0", "0", "mousemove", "--window", icon[0], "10", "10",
                  "mousemove", "--window", icon[0], "12", "12")
                hovered_at[0] = time.monotonic()
            return None

        wait_until(tooltip, "the tray icon's tooltip", interval=0.2)
        screenshot("tray-tooltip.png")

        self.choose_tray_entry(downs=1)
        wait_until(main_has_focus, "the main window to get the focus")
        wait_until(lambda: self.above(window_id, target),
                   "the main window to come to the front")
        self.assertIsNone(companion.proc.poll())

    def testTrayItemIsDrawnByAStatusNotifierHost(self):
        panel = self.start_status_notifier_host()
        companion = self.start([COMPANION])

        # The item tells the host its icon's name and a folder to find it in.
        name, path = wait_until(lambda: self.status_notifier_item("org.redivivi.vavezev"),
                                "the item to register with the host")
        properties = bus_call(name, path, "org.freedesktop.DBus.Properties.GetAll", ITEM)
        icon_name = re.search(r"'IconName': <'([^']*)'>", properties).group(1)
        theme_path = re.search(r"'IconThemePath': <'([^']*)'>", properties).group(1)
        self.assertEqual(icon_name, "rizavera-vozirar")
        with open(os.path.join(theme_path, "hicolor", "32x32", "apps", icon_name + ".png"), "rb") as found, \
                open(os.path.join(ICONS, "32x32.png"), "rb") as ours:
            self.assertEqual(found.read(), ours.read(), f"the icon in {theme_path}")

        # The host finds it there and draws it: the icon's main colours appear
        # in the panel (scaled to the panel, at least a tenth of each).
        colours = icon_colours()
        seen = []

        def drawn():
            pixels = screen_pixels(panel[3], panel[4], panel[1], panel[2])
            seen[:] = [pixels_near(pixels, colour) for colour, _ in colours]
            return all(found >= max(3, count // 10) for found, (_, count) in zip(seen, colours))

        try:
            wait_until(drawn, "the icon in the panel", interval=0.2)
        except AssertionError:
            screenshot("tray-status-notifier.png")
            self.fail(f"the icon is not drawn in the panel; pixels near its colours "
                      f"{[colour.hex() for colour, _ in colours]}: {seen}")
        shot = screenshot("tray-status-notifier.png")
        x("convert", shot, "-crop", f"{panel[1]}x{panel[2]}+{panel[3]}+{panel[4]}", "+repage",
          os.path.join(ARTIFACTS, "tray-status-notifier-panel.png"))
        # What is drawn is the item, not the XEmbed icon of a tray without a host.
        self.assertIsNone(self.embedded_tray_icon())
        self.assertIsNone(companion.proc.poll())

    def testTrayQuitExitsWithZeroDuringAPoll(self):
        self.start_tray_host()
        self.start_relay(hold=30)
        probe = self.start_probe()
        self.session_of(probe)
        probe.wait_line(r'"status":"connected"')
        self.choose_tray_entry(downs=2)
        self.assertEqual(probe.wait_exit(), 0, probe.output())

    def testWindowCloseExitsWithZeroDuringAPoll(self):
        self.start_relay(hold=30)
        probe = self.start_probe()
        self.session_of(probe)
        probe.wait_line(r'"status":"connected"')
        x(X11_HELPER, "close", main_window()[0])
        self.assertEqual(probe.wait_exit(), 0, probe.output())

    def testCtrlQExitsWithZero(self):
        self.start_relay(hold=30)
        probe = self.start_probe()
        self.session_of(probe)
        window_id = main_window()[0]
        x("xdotool", "windowfocus", "--sync", window_id)
        x("xdotool", "key", "ctrl+q")
        self.assertEqual(probe.wait_exit(), 0, probe.output())

    def testContextFailureExitsWith101(self):
        broken = self.start([BROKEN_CONTEXT])
        self.assertEqual(broken.wait_exit(), 101)
        self.assertIn("failed to create the generated application context: the packaged page table is corrupt",
                      broken.output())
        self.assertEqual(windows_of("rizavera-vozirar-broken-context") + windows_of("rizavera-vozirar"), [])

    def testSetupFailureExitsWith101(self):
        broken = self.start([BROKEN_SETUP])
        self.assertEqual(broken.wait_exit(), 101)
        self.assertRegex(broken.output(), r"(?m)^Failed to setup app: the tray item could not be created$")

    def testMissingDisplayExitsWith101(self):
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        companion = self.start([COMPANION], env=env)
        self.assertEqual(companion.wait_exit(), 101)
        self.assertRegex(companion.output(), r"(?m)^error while running Redivivi Vavezev: .+")


if __name__ == "__main__":
    unittest.main()
