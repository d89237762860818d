"""The slide on the phone, end to end: a real slide show (the presentation
program under Xvfb, with a window manager that makes it full screen), the real
companion and relay, the phone page in Chromium, and a real notification
server whose "Allow" button the test clicks.

Run under tests/support/with-xvfb (a private display and session bus).
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import (  # noqa: E402
    ARTIFACTS, COMPANION, DEADLINE, Harness, Process, name_has_owner, screenshot, wait_until, x, x_or_empty)

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = os.environ.get("NODE", "node")
NOTIFYD = "/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"
# The slides' backgrounds (tests/e2e/slides/talk.fodp).
RED, GREEN, BLUE = (208, 32, 32), (32, 160, 64), (32, 64, 208)
# The presentation program starts slowly on a loaded machine.
SHOW_DEADLINE = 120.0


def near(colour, expected, tolerance=40):
    return colour is not None and all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def root_property(name):
    return x_or_empty("xprop", "-root", name)


def active_window():
    match = re.search(r"window id # (0x[0-9a-f]+)", root_property("_NET_ACTIVE_WINDOW"))
    return match.group(1) if match else None


def screen_colour(x_pos, y_pos):
    out = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"1x1+{x_pos}+{y_pos}", "txt:-"],
                         capture_output=True, text=True).stdout
    match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1] if out else "")
    if not match:
        return None
    values = [int(v) for v in match.groups()]
    # The screen may be read at 16 bits a channel.
    return tuple(v // 257 for v in values) if max(values) > 255 else tuple(values)


class Phone:
    """The phone page in Chromium (tests/e2e/slides_phone.mjs), one request at a time."""

    def __init__(self, harness, remote_url):
        self.process = Process([NODE, os.path.join(HERE, "slides_phone.mjs"), remote_url], env=harness.env,
                               stdin=subprocess.PIPE)
        harness.processes.append(self.process)
        self.asked = 0
        self.process.wait_line(r"^ready$", timeout=DEADLINE)

    def request(self, line, answer, timeout=DEADLINE):
        self.asked += 1
        marker = len(self.process.lines)
        self.process.proc.stdin.write(line + "\n")
        self.process.proc.stdin.flush()
        end = time.monotonic() + timeout
        regex = re.compile(answer)
        while time.monotonic() < end:
            with self.process.cond:
                for text in self.process.lines[marker:]:
                    if text.startswith("error "):
                        raise AssertionError(f"phone: {line}: {text}")
                    if match := regex.search(text):
                        return match
                self.process.cond.wait(0.2)
        raise AssertionError(f"phone: no answer to {line!r}; output:\n{self.process.output()}")

    def colour(self):
        match = self.request("colour", r"^colour (none|(\d+) (\d+) (\d+))$")
        return None if match.group(1) == "none" else tuple(int(v) for v in match.groups()[1:])

    def note(self):
        return self.request("note", r"^note ?(.*)$").group(1)


class Slides(Harness):
    def setUp(self):
        super().setUp()
        # A window manager: it makes the slide show full screen and says which
        # window is in front, as on a presenter's desktop.
        self.start(["mutter", "--x11", "--replace", "--sm-disable"])
        wait_until(lambda: "window id" in root_property("_NET_SUPPORTING_WM_CHECK"), "the window manager")
        self.start([NOTIFYD])
        wait_until(lambda: name_has_owner("org.freedesktop.Notifications"), "the notification server")

    def start_companion(self):
        self.start_relay()
        companion = self.start([COMPANION])

        def qr_code():
            path = screenshot("slides-companion.png")
            result = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True)
            return result.stdout.strip() if result.returncode == 0 else None

        return companion, wait_until(qr_code, "the QR Code in the window", interval=0.5)

    def start_slide_show(self):
        talk = os.path.join(self.home, "talk.fodp")
        shutil.copy(os.path.join(HERE, "slides", "talk.fodp"), talk)
        env = dict(self.env, SAL_USE_VCLPLUGIN="gtk3", HOME=self.home)
        self.start(["soffice", "--norestore", "--nologo", "--nolockcheck", "--nodefault",
                    f"-env:UserInstallation=file://{self.home}/office", "--show", talk], env=env)

        seen = {}

        def showing():
            window = active_window()
            seen.update(window=window, state=x_or_empty("xprop", "-id", window, "_NET_WM_STATE", "WM_NAME")
                        if window else "", colour=screen_colour(640, 600))
            return window and "_NET_WM_STATE_FULLSCREEN" in seen["state"] and near(seen["colour"], RED)

        try:
            wait_until(showing, "the slide show, full screen, at its first slide", timeout=SHOW_DEADLINE,
                       interval=0.5)
        except AssertionError as error:
            screenshot("slides-show-not-found.png")
            raise AssertionError(f"{error}; last seen: {seen}") from None

    def notification_window(self):
        """The notification server's popup: its geometry (x, y, width, height)."""
        for window in x_or_empty("xdotool", "search", "--onlyvisible", "--class", "xfce4-notifyd").split():
            info = x_or_empty("xwininfo", "-id", window)
            values = {key: int(value) for key, value in re.findall(
                r"(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", info)}
            if values.get("Width", 0) > 100:
                return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"],
                        values["Height"])
        return None

    def answer_notification(self, allow, shot_name=None):
        popup = wait_until(self.notification_window, "the consent notification")
        if shot_name:
            left, top, width, height = popup
            path = screenshot(shot_name)
            subprocess.run(["convert", path, "-crop", f"{width + 40}x{height + 40}+{left - 20}+{max(top - 20, 0)}",
                            path], check=True)
        left, top, width, height = popup
        # The two action buttons sit at the popup's bottom right: "Allow", then "Deny".
        button_x = left + width - (148 if allow else 56)
        x("xdotool", "mousemove", str(button_x), str(top + height - 30), "click", "1")

    def testThePhoneShowsTheSlideAfterEachTapAndNothingWithoutASlideShowInFront(self):
        companion, remote_url = self.start_companion()
        self.start_slide_show()
        # What the companion asks the notification server, read off the bus.
        notifications = self.start(["dbus-monitor", "--session",
                                    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"])
        phone = Phone(self, remote_url)
        words = phone.request("ask", r"^words (\w+ \w+)$").group(1)
        notifications.wait_line(re.escape(f'Phone "{words}" asks to see your slide show'))
        self.answer_notification(allow=True, shot_name="slides-consent-notification.png")
        wait_until(lambda: near(phone.colour(), RED), "the first slide on the phone")
        screenshot("slides-computer-sharing.png")

        for action, colour in (("next", GREEN), ("next", BLUE), ("previous", GREEN)):
            phone.request(f"tap {action}", rf"^tapped {action}$")
            wait_until(lambda: near(phone.colour(), colour), f"{colour} on the phone after {action}")
        phone.request(f"shot {ARTIFACTS}/phone-slide-e2e-portrait.png 390 844", r"^shot$")
        phone.request(f"shot {ARTIFACTS}/phone-slide-e2e-landscape.png 844 390", r"^shot$")

        # The slide show ends: the program's own window is in front, not full screen.
        phone.request("tap end", r"^tapped end$")
        x("xdotool", "key", "Escape")
        wait_until(lambda: phone.note() == "No slide show in front", "the phone's note without a slide show")
        self.assertIsNone(phone.colour(), "a picture on the phone without a slide show in front")
        self.assertIsNone(companion.proc.poll())


if __name__ == "__main__":
    unittest.main()
