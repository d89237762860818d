#!/usr/bin/env python3
"""A long talk with the real application: many taps, memory that stays flat.

Starts the companion against the real relay, reads its remote URL from the QR
Code, and taps as a phone would, each tap after the previous key stroke has
arrived in a window of the test's own (so the talk runs as fast as the poll
loop allows, a compressed version of taps spread over hours). Every tap must
arrive as its key stroke. After a warm-up, the resident and proportional
memory of the application and its two web processes together must not grow
by more than 5 MB. The engine collects its garbage in cycles, so readings rise
and fall by several MB between collections: memory is read every few taps,
and the lowest reading of the last fifth of the talk is compared with the
lowest of the fifth after the warm-up, so that only a floor that rises counts.
A fifth of a short talk can fall inside one collection cycle, so the memory
limit holds only from 2,000 taps on (the soak's 10,000); a shorter talk
reports its memory and checks that every tap arrives.

Run by ctest under tests/support/with-xvfb. Knobs (environment):
  LONG_TALK_TAPS    taps in all (default 300; SOAK=1 builds run 10,000)
  LONG_TALK_WARMUP  taps before the first memory reading (default a fifth)
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import companion_e2e as e2e  # noqa: E402
from page_window_e2e import decode_qr, descendants, shoot  # noqa: E402

ACTIONS = [("next", "Right"), ("previous", "Left"), ("next", "Right"), ("blank", "b"), ("blank", "b")]
GROWTH_LIMIT_KIB = 5 * 1024
READ_EVERY = 10
MEMORY_CHECKED_FROM = 2000


def kib(pid, table, field):
    with open(f"/proc/{pid}/{table}") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory(pid):
    """(RSS, PSS) in KiB of the application and every process it started."""
    pids = [pid] + descendants(pid)
    return (sum(kib(p, "status", "VmRSS") for p in pids), sum(kib(p, "smaps_rollup", "Pss") for p in pids), len(pids))


def main():
    taps = int(os.environ.get("LONG_TALK_TAPS", "300"))
    warmup = int(os.environ.get("LONG_TALK_WARMUP", str(max(taps // 5, 50))))
    harness = e2e.E2E("setUp")
    harness.setUp()
    try:
        harness.start_relay()
        companion = harness.start([e2e.COMPANION])
        window_id = e2e.main_window()[0]
        remote_url = e2e.wait_until(lambda: decode_qr(shoot(window_id, "long-talk.png")), "the QR Code",
                                    interval=0.2)
        keys = harness.start([e2e.X11_HELPER, "keys"])
        target = keys.wait_line(r"^ready (0x[0-9a-f]+)$").group(1)
        e2e.x("xdotool", "windowmove", "--sync", target, "1000", "20")
        e2e.x("xdotool", "windowfocus", "--sync", target)

        pid = companion.proc.pid
        started = time.monotonic()
        readings = []  # (tap, (rss, pss, processes))
        for number in range(1, taps + 1):
            action, key = ACTIONS[number % len(ACTIONS)]
            harness.phone_command(remote_url, action)
            # The helper prints one press and one release per stroke.
            seen = number * 2
            e2e.wait_until(lambda: len(keys.lines) >= seen + 1, f"key stroke {number} ({key})", interval=0.005)
            if keys.lines[seen - 1] != f"press {key}" or keys.lines[seen] != f"release {key}":
                raise AssertionError(f"tap {number}: expected {key}, got {keys.lines[seen - 1:seen + 1]}")
            if number >= warmup and number % READ_EVERY == 0:
                readings.append((number, memory(pid)))
        seconds = time.monotonic() - started
        stretch = max((taps - warmup) // 5, READ_EVERY)
        after_warmup = [m for n, m in readings if n <= warmup + stretch]
        at_end = [m for n, m in readings if n > taps - stretch]
        base = (min(m[0] for m in after_warmup), min(m[1] for m in after_warmup))
        end = (min(m[0] for m in at_end), min(m[1] for m in at_end))
        grew_rss, grew_pss = end[0] - base[0], end[1] - base[1]
        processes = readings[-1][1][2]
        print(f"long talk: {taps} taps in {seconds:.0f} s, every one arrived; {processes} processes; lowest "
              f"after the warm-up ({warmup} taps) RSS {base[0]} KiB PSS {base[1]} KiB, lowest at the end RSS "
              f"{end[0]} KiB PSS {end[1]} KiB (growth {grew_rss} and {grew_pss} KiB)", flush=True)
        if processes != 3:
            raise AssertionError(f"expected the application and two web processes, found {processes} processes")
        if taps >= MEMORY_CHECKED_FROM and max(grew_rss, grew_pss) > GROWTH_LIMIT_KIB:
            raise AssertionError(f"memory grew by more than {GROWTH_LIMIT_KIB} KiB")
        if companion.proc.poll() is not None:
            raise AssertionError(f"the application ended with {companion.proc.returncode}")
    finally:
        harness.tearDown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
