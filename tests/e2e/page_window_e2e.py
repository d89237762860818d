"""The packaged page in the companion's real window against the local relay.

The QR Code read back from screenshots of the window, at its default size
(520 x 720) and at a compact height (520 x 660), is the session's remote URL:
the URL that the page's "Open phone remote" button hands to the system's URL
opener, and one that the relay serves. The screenshots are kept in ARTIFACTS.

Uses the harness of e2e_harness.py; run by ctest through tests/support/with-xvfb.
"""

import os
import signal
import ssl
import subprocess
import sys
import time
import unittest
import urllib.request

import e2e_harness as harness
from e2e_harness import COMPANION, RELAY_ORIGIN, wait_until, x

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from procinfo import web_processes  # noqa: E402

RECORDER = """#!/bin/sh
printf '%s\\n' "$1" > "{path}.tmp" && mv "{path}.tmp" "{path}"
"""


def shoot(window_id, name):
    os.makedirs(harness.ARTIFACTS, exist_ok=True)
    path = os.path.join(harness.ARTIFACTS, name)
    x("import", "-window", window_id, path)
    return path


def window_size(window_id):
    """The window's width and height as the X server has them."""
    info = x("xwininfo", "-id", window_id)
    width = int(info.split("Width:")[1].split()[0])
    height = int(info.split("Height:")[1].split()[0])
    return width, height


def decode_qr(path):
    result = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", path],
                            capture_output=True, text=True, timeout=20)
    return result.stdout.strip() if result.returncode == 0 else None


def qr_box_height(path):
    """Height of the white QR Code box: the tallest pure-white column among the
    first columns that are mostly white (its rounded corners take a pixel or two)."""
    size = x("identify", "-format", "%w %h", path).split()
    width, height = int(size[0]), int(size[1])
    rgb = subprocess.run(["convert", path, "-alpha", "off", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True, timeout=20).stdout
    white = [0] * width
    for row in range(height):
        line = rgb[row * width * 3:(row + 1) * width * 3]
        for column in range(width):
            if line[column * 3:column * 3 + 3] == b"\xff\xff\xff":
                white[column] += 1
    first = next((c for c, count in enumerate(white) if count >= 100), None)
    return max(white[first:first + 8]) if first is not None else 0


class PageWindow(harness.Harness):
    def install_url_recorder(self):
        """Makes a script that writes down its URL the default web browser."""
        opened = os.path.join(self.home, "opened-url")
        recorder = os.path.join(self.home, "record-url")
        with open(recorder, "w") as f:
            f.write(RECORDER.format(path=opened))
        os.chmod(recorder, 0o755)
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "record-url.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record URL\nNoDisplay=true\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        os.makedirs(self.env["XDG_CONFIG_HOME"], exist_ok=True)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=record-url.desktop\n"
                    "x-scheme-handler/https=record-url.desktop\n")
        return opened

    def wait_for_layout(self, window_id, name, box_heights, size=None):
        """Shoots the window until it shows a readable QR Code in a box of the
        given height. With a size, the window is resized to it first, and
        again whenever it is seen at another size (the toolkit may still
        apply a size of its own that it asked for before)."""
        seen = {}

        def shown():
            if size is not None:
                geometry = window_size(window_id)
                seen["window"] = geometry
                if geometry != size:
                    x("xdotool", "windowsize", window_id, str(size[0]), str(size[1]))
                    return None
            path = shoot(window_id, name)
            url = decode_qr(path)
            seen["box"] = qr_box_height(path) if url else "no QR Code read"
            return url if url and seen["box"] in box_heights else None

        try:
            return wait_until(shown, f"{name}: a QR Code in a box {box_heights.start}-{box_heights.stop - 1} px high",
                              interval=0.2)
        except AssertionError as error:
            raise AssertionError(f"{error}; last seen: {seen}") from None

    def testQrCodeIsTheRemoteUrlAtBothSizes(self):
        opened = self.install_url_recorder()
        self.start_relay()
        self.start([COMPANION])
        window_id, width, height, _, _ = harness.main_window()
        self.assertEqual((width, height), (520, 720))

        # The box is 150 px high in the default layout and 130 px in the compact one.
        shown = self.wait_for_layout(window_id, "page-window-520x720.png", range(145, 151))
        self.assertRegex(shown, "^" + RELAY_ORIGIN + "/r/[^#]+#.+$")

        # Tab to "Open phone remote" (after the refresh button) and press it.
        x("xdotool", "windowfocus", "--sync", window_id)
        x("xdotool", "key", "--window", window_id, "--delay", "50", "Tab", "Tab", "Return")
        wait_until(lambda: os.path.exists(opened), "the remote URL to be opened")
        with open(opened) as f:
            remote_url = f.read().strip()
        self.assertEqual(shown, remote_url)

        context = ssl.create_default_context(cafile=harness.ca_file())
        with urllib.request.urlopen(remote_url.split("#")[0], context=context, timeout=10) as response:
            self.assertEqual(response.status, 200)

        compact = self.wait_for_layout(window_id, "page-window-520x660.png", range(125, 131), size=(520, 660))
        self.assertEqual(compact, remote_url)

    def testThePageComesBackWithTheRunningSessionWhenItsProcessIsKilled(self):
        self.start_relay()
        companion = self.start([COMPANION])
        window_id = harness.main_window()[0]
        remote_url = wait_until(lambda: decode_qr(shoot(window_id, "before-kill.png")), "the first QR Code",
                                interval=0.2)

        # A window of our own, clear of the companion's, reads the key strokes.
        keys = self.start([harness.X11_HELPER, "keys"])
        target = keys.wait_line(r"^ready (0x[0-9a-f]+)$").group(1)
        x("xdotool", "windowmove", "--sync", target, "1000", "20")
        x("xdotool", "windowfocus", "--sync", target)
        self.phone_command(remote_url, "next")
        keys.wait_line(r"^press Right$")

        web = web_processes(companion.proc.pid)
        self.assertEqual(len(web), 1, web)
        os.kill(web[0], signal.SIGKILL)
        killed = time.monotonic()
        # The session's poll task lives in the application: taps go on at once.
        self.phone_command(remote_url, "previous")
        keys.wait_line(r"^press Left$")

        reloaded = wait_until(lambda: [pid for pid in web_processes(companion.proc.pid) if pid != web[0]],
                              "a new content process")
        print(f"new content process after {time.monotonic() - killed:.2f} s", flush=True)
        # The page shows the session that the phone holds, not a new one.
        shown = wait_until(lambda: decode_qr(shoot(window_id, "after-kill.png")), "the QR Code again",
                           interval=0.2)
        self.assertEqual(shown, remote_url)
        self.assertTrue(companion.has_line(r"content process ended \(crashed\); loading it again"))
        self.phone_command(remote_url, "end")
        keys.wait_line(r"^press End$")
        self.assertEqual(len(reloaded), 1)
        self.assertIsNone(companion.proc.poll())


if __name__ == "__main__":
    unittest.main(defaultTest="PageWindow.testQrCodeIsTheRemoteUrlAtBothSizes")
