#!/usr/bin/env python3
"""Tap to the new slide on the phone, and the companion's CPU while it shares.

A real slide show (the presentation program under Xvfb with a window manager,
tests/e2e/slides/talk.fodp, full screen), the relay over TLS (--hold 20), the
companion core sharing the screen (`vavezev_tap_latency slides`: the poll
task with the X11 keyboard, the X11 screen source and the slide share, every
phone allowed at once) and the phone page in Chromium (bench/slide_phone.mjs).
The phone taps Next and Previous in turn; for each tap the new slide's way is
split, on the wall clock of this one machine, into:

  command   the tap to the companion's poll having the command
  settle    the command to the screen read (the key stroke, the program
            drawing the slide, the wait until the screen has settled)
  capture   reading the screen (MIT-SHM)
  encode    scaling and JPEG
  seal      AES-GCM
  upload    the PUT into the phone's slot
  fetch     the upload done to the phone's held fetch answered and read
  draw      opening the seal and the picture drawn in a frame of the page

Then the slide show stays as it is for IDLE_SECONDS while sharing goes on, and
the companion's CPU share over that stretch is reported.

  slide_tap.py TAP_LATENCY RELAY CA_DIR PORT TAPS IDLE_SECONDS OUT_JSON

Run under tests/support/with-xvfb (bench/run does).
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TAP_LATENCY, RELAY, CA_DIR, PORT, TAPS, IDLE_SECONDS, OUT = sys.argv[1:8]
os.environ.update(RELAY=RELAY, TEST_CA_DIR=CA_DIR, RELAY_ORIGIN=f"https://localhost:{PORT}")
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import slides_e2e  # noqa: E402
from e2e_harness import Process  # noqa: E402

STAGES = ["command", "settle", "capture", "encode", "seal", "upload", "fetch", "draw"]


class Lines:
    """JSON lines of a process, read as they come."""

    def __init__(self, process):
        self.process = process
        self.seen = 0

    def next(self, key, timeout=60.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.process.cond:
                while self.seen < len(self.process.lines):
                    line = self.process.lines[self.seen]
                    self.seen += 1
                    if line.startswith("{"):
                        value = json.loads(line)
                        if "error" in value:
                            raise RuntimeError(f"{key}: {value['error']}")
                        if key in value:
                            return value
                self.process.cond.wait(0.1)
        raise RuntimeError(f"no {key!r} line; output:\n{self.process.output()}")

    def all(self, key):
        with self.process.cond:
            return [json.loads(line) for line in self.process.lines if line.startswith("{") and key in line]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


def main():
    taps = int(TAPS)
    harness = slides_e2e.Slides("setUp")
    harness.setUp()
    try:
        harness.start_relay(hold=20)
        companion = Process([TAP_LATENCY, "slides", os.environ["RELAY_ORIGIN"], os.path.join(CA_DIR, "ca.pem")],
                            env=harness.env, merge_stderr=False, stdin=subprocess.PIPE)
        harness.processes.append(companion)
        core = Lines(companion)
        remote_url = core.next("remoteUrl")["remoteUrl"]
        harness.start_slide_show()
        phone_process = Process(["node", os.path.join(HERE, "slide_phone.mjs"), remote_url], env=harness.env,
                                stdin=subprocess.PIPE)
        harness.processes.append(phone_process)
        phone = Lines(phone_process)
        phone.next("ready")

        def ask(line, key):
            phone_process.proc.stdin.write(line + "\n")
            phone_process.proc.stdin.flush()
            return phone.next(key)

        ask("ask", "shown")
        core.next("asked")
        rows = []
        for number in range(taps):
            # Next and Previous in turn: the show moves between its first two slides.
            action = "next" if number % 2 == 0 else "previous"
            time.sleep(0.3)
            seen = ask(f"tap {action}", "drawn")
            picked = core.next("picked")
            frames = [f for f in core.all("frame") if f["capture_started"] >= picked["at"]]
            if not frames:
                raise RuntimeError(f"tap {number}: no frame captured after the command")
            frame = frames[0]
            rows.append({
                "total": seen["drawn"] - seen["tap"],
                "command": picked["at"] - seen["tap"],
                "settle": frame["capture_started"] - picked["at"],
                "capture": frame["captured"] - frame["capture_started"],
                "encode": frame["encoded"] - frame["captured"],
                "seal": frame["sealed"] - frame["seal_started"],
                "upload": frame["uploaded"] - frame["sealed"],
                "fetch": seen["fetched"] - frame["uploaded"],
                "draw": seen["drawn"] - seen["fetched"],
                "bytes": frame["frame"],
            })

        # Sharing goes on; nothing changes on the screen.
        time.sleep(2)
        cpu_before = ask_core(companion, core)
        time.sleep(float(IDLE_SECONDS))
        cpu_after = ask_core(companion, core)
        idle_cpu = 100.0 * (cpu_after["cpu_seconds"] - cpu_before["cpu_seconds"]) / (
            (cpu_after["at"] - cpu_before["at"]) / 1000.0)
        frames_while_idle = len([f for f in core.all("frame") if f["capture_started"] >= cpu_before["at"]])

        summary = {key: {"p50": statistics.median(r[key] for r in rows),
                         "p95": percentile([r[key] for r in rows], 95),
                         "max": max(r[key] for r in rows)} for key in ["total"] + STAGES + ["bytes"]}
        result = {"taps": taps, "rows": rows, "summary": summary, "idle_seconds": float(IDLE_SECONDS),
                  "idle_cpu_percent": idle_cpu, "frames_while_idle": frames_while_idle,
                  "load": os.getloadavg()}
        with open(OUT, "w") as f:
            json.dump(result, f, indent=1)
        for key in ["total"] + STAGES:
            print(f"{key:8s} p50 {summary[key]['p50']:7.1f} ms  p95 {summary[key]['p95']:7.1f} ms  "
                  f"max {summary[key]['max']:7.1f} ms")
        print(f"frame    p50 {summary['bytes']['p50'] / 1024:.1f} KiB; idle CPU {idle_cpu:.2f} % over "
              f"{IDLE_SECONDS} s ({frames_while_idle} frames)")
    finally:
        harness.tearDown()
    return 0


def ask_core(companion, core):
    companion.proc.stdin.write("cpu\n")
    companion.proc.stdin.flush()
    return core.next("cpu_seconds")


if __name__ == "__main__":
    sys.exit(main())
