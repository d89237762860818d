#!/usr/bin/env python3
"""Soak of the companion's page bridge: quiet stretches, then bursts.

Starts the stress variant of the application (the real application with
tests/soak/stress_page packaged) against the real relay, over and over. Each
run rests, then taps as a phone would, several rounds in a row: every tap
becomes a key stroke and an event for the page, and the page answers each
event with a burst of calls. A run passes when every round's events and
replies arrive; a process that dies is a crash, recorded with its signal.

Run by ctest under tests/support/with-xvfb. Knobs (environment):
  SOAK_RUNS    application processes started one after another (default 2)
  SOAK_ROUNDS  rest-then-tap rounds in each run (default 2)
  SOAK_REST    seconds of rest before each round's taps (default 12: longer
               than the time after which the engine drops its idle script
               context in the application process)
  SOAK_TAPS    taps per round (default 4)
Core dumps of crashed runs are allowed (RLIMIT_CORE); where they go is the
system's setting. Prints one summary line; exits 1 if any run crashed or lost
an event.
"""

import json
import os
import resource
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_harness as e2e  # noqa: E402

STRESS = os.environ.get("STRESS", "")


def allow_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class Run:
    """One stress application process and what it reported."""

    def __init__(self, harness):
        self.harness = harness
        self.app = harness.start([STRESS])
        self.app.wait_line(r"^probe: loaded$")
        session = self.app.wait_line(r"^probe: session (\{.*\})$").group(1)
        self.remote_url = json.loads(session)["remoteUrl"]
        self.events = 0

    def alive(self):
        return self.app.proc.poll() is None

    def round(self, rest, taps):
        """Rests, taps, and waits until every event and burst is answered.
        Returns None, or a text saying what went wrong."""
        deadline = time.monotonic() + rest
        while time.monotonic() < deadline:
            if not self.alive():
                return self.death()
            time.sleep(0.2)
        for _ in range(taps):
            try:
                self.harness.phone_command(self.remote_url, "next")
            except OSError as error:
                return f"tap refused: {error}"
        # The "connected" event came first; each tap adds one.
        self.events += taps
        want = self.events + 1
        try:
            self.app.wait_line(rf"^probe: burst {want} answered 5 failed 0$", timeout=30)
        except AssertionError:
            return self.death() if not self.alive() else "events or replies missing:\n" + self.app.output()[-3000:]
        return None

    def death(self):
        self.app.proc.wait(timeout=10)
        code = self.app.proc.returncode
        name = signal.Signals(-code).name if code < 0 else f"exit {code}"
        tail = "\n".join(self.app.output().splitlines()[-15:])
        return f"crash: {name}\n{tail}"


def main():
    runs = int(os.environ.get("SOAK_RUNS", "2"))
    rounds = int(os.environ.get("SOAK_ROUNDS", "2"))
    rest = float(os.environ.get("SOAK_REST", "12"))
    taps = int(os.environ.get("SOAK_TAPS", "4"))
    allow_core_dumps()

    harness = e2e.Harness("setUp")
    harness.setUp()
    faults = []
    rounds_done = 0
    try:
        harness.start_relay()
        for number in range(1, runs + 1):
            run = Run(harness)
            for _ in range(rounds):
                fault = run.round(rest, taps)
                if fault:
                    faults.append(f"run {number}: {fault}")
                    print(f"run {number}: {fault.splitlines()[0]}", flush=True)
                    break
                rounds_done += 1
            if run.alive():
                run.app.stop()
            harness.companions.clear()
    finally:
        harness.tearDown()
    crashes = sum(1 for fault in faults if ": crash: " in fault)
    print(f"bridge soak: {runs} runs, {rounds_done} rounds passed, {crashes} crashes, "
          f"{len(faults) - crashes} other faults (rest {rest:g} s, {taps} taps a round)")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
