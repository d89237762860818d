#!/usr/bin/env python3
"""A long talk with the real application: many taps, memory that stays flat.

Starts the companion against the real relay, reads its remote URL from the QR
Code, and taps as a phone would, each tap after the previous key stroke has
arrived in a window of the test's own (so the talk runs as fast as the poll
loop allows, a compressed version of taps spread over hours). Every tap must
arrive as its key stroke. After a warm-up, the resident and the private
memory of the application and its two web processes together must not grow
by more than 5 MB. Proportional memory (PSS) is reported, not judged: it
moves when any other program that maps the same libraries (another WebKitGTK
program on the machine) starts or ends, whatever this one keeps. The engine collects its garbage in cycles, so readings rise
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
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import e2e_harness as e2e  # noqa: E402
from page_window_e2e import decode_qr, shoot  # noqa: E402
from procinfo import descendants, total_memory_kib  # noqa: E402

ACTIONS = [("next", "Right"), ("previous", "Left"), ("next", "Right"), ("blank", "b"), ("blank", "b")]
GROWTH_LIMIT_KIB = 5 * 1024
READ_EVERY = 10
MEMORY_CHECKED_FROM = 2000


def memory(pid):
    """{"rss", "private", "pss"} in KiB of the application and every process it started, and their number."""
    pids = [pid] + descendants(pid)
    return total_memory_kib(pids), len(pids)


def main():
    taps = int(os.environ.get("LONG_TALK_TAPS", "300"))
    warmup = int(os.environ.get("LONG_TALK_WARMUP", str(max(taps // 5, 50))))
    harness = e2e.Harness("setUp")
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
        readings = []  # (tap, (memory, processes))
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
        after_warmup = [m for n, (m, _) in readings if n <= warmup + stretch]
        at_end = [m for n, (m, _) in readings if n > taps - stretch]
        # Growth is judged by RSS and by private memory, never by PSS: a
        # process's PSS counts a share of every library page it maps, and that
        # share grows or shrinks when other programs mapping the same libraries
        # (any WebKitGTK program on the machine) end or start during the talk.
        kinds = ("rss", "private", "pss")
        base = {kind: min(m[kind] for m in after_warmup) for kind in kinds}
        end = {kind: min(m[kind] for m in at_end) for kind in kinds}
        grew = {kind: end[kind] - base[kind] for kind in kinds}
        processes = readings[-1][1][1]
        names = {"rss": "RSS", "private": "private", "pss": "PSS"}
        shown = ", ".join(f"{names[kind]} {base[kind]} -> {end[kind]} KiB ({grew[kind]:+d})" for kind in kinds)
        print(f"long talk: {taps} taps in {seconds:.0f} s, every one arrived; {processes} processes; lowest "
              f"after the warm-up ({warmup} taps) -> lowest at the end: {shown}", flush=True)
        if processes != 3:
            raise AssertionError(f"expected the application and two web processes, found {processes} processes")
        judged = {kind: grew[kind] for kind in ("rss", "private")}
        if taps >= MEMORY_CHECKED_FROM and max(judged.values()) > GROWTH_LIMIT_KIB:
            raise AssertionError(f"memory grew by more than {GROWTH_LIMIT_KIB} KiB: {judged}")
        if companion.proc.poll() is not None:
            raise AssertionError(f"the application ended with {companion.proc.returncode}")
    finally:
        harness.tearDown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
