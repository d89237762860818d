#!/usr/bin/env python3
"""The application itself, as a presenter runs it, on an X display of its own.

  app_bench.py APP RELAY TAP_LATENCY CA_DIR [--port N] [--runs N] [--taps N] [--idle SECONDS]
               [--link-rtt-ms MS] [--bare BARE_WINDOW [--baseline APP]]

1. Start-up to the pairing code on screen: the application is started and the
   screen is captured over and over until the QR Code it shows decodes to a
   remote URL of the relay. Each run is a new process and a new session.
2. At rest: the last application polls its idle session (held polls) for a
   while; CPU share and resident memory of its own process, and of the web
   content processes it started, from /proc.
3. Tap to key stroke through the application: tap_latency taps the session
   whose remote URL the QR Code gave, and times each key press that the
   application posts into tap_latency's own window.

With --link-rtt-ms the relay sits behind bench/delay_proxy.py instead, as a
relay on the internet would: start-ups alternate between no added delay and
that round trip (the proxy is in the way of both, so that only the delay
differs), and the taps (the phone's requests and the application's polls)
all cross the slow link. Nothing is measured at rest in that mode.

With --bare (bench/bare_window.cpp) only start-ups are timed, of the
application and of a bare WebKitGTK window showing a QR Code of the same
kind, in turns within each round so that both see the same disturbance of a
shared machine: first on the display's session bus (warm: its services are
running), then each start on a new session bus of its own (dbus-daemon
started and ended here), once with the system's services activatable (the
desktop portal among them, started on demand as on a new login) and once
with none. The bare window runs twice: with the engine's defaults, and with
the application's engine settings (--like-app). --baseline adds another
build of the application (built for the same relay port) to the turns, for
a before and after. Nothing else is measured.

The application's relay origin is compiled in; build it with
https://localhost:PORT (47832 unless --port says otherwise; the end-to-end
tests use 47831) and the relay listens there. Prints one JSON object. Run it under tests/support/with-xvfb,
on a small screen (640x800) so that each capture is quick.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from delay_proxy import DelayProxy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from procinfo import alive, cpu_ticks, descendants, memory_kib, total_memory_kib, with_environment  # noqa: E402

PORT = 47832
ORIGIN = f"https://localhost:{PORT}"
TICKS = os.sysconf("SC_CLK_TCK")


def capture_qr():
    """The QR Code's text on the whole screen right now, or None."""
    shot = subprocess.run(["import", "-window", "root", "-silent", "png:-"], capture_output=True)
    if shot.returncode != 0:
        return None
    found = subprocess.run(["zbarimg", "-q", "--raw", "-"], input=shot.stdout, capture_output=True)
    text = found.stdout.decode(errors="replace").strip()
    return text if text.startswith(ORIGIN + "/r/") else None


def start_relay_behind_proxy(relay, ca_dir, log):
    """The relay on a port of its own choosing; returns (process, port)."""
    proc = subprocess.Popen(
        [relay, "--listen", "127.0.0.1:0", "--tls-cert", os.path.join(ca_dir, "server.pem"),
         "--tls-key", os.path.join(ca_dir, "server.key"), "--public-origin", ORIGIN, "--hold", "20",
         "--sessions-per-minute", "1000"],
        stderr=log)
    deadline = time.monotonic() + 20
    while proc.poll() is None and time.monotonic() < deadline:
        log.flush()
        with open(log.name) as f:
            for line in f:
                if "listening on https://127.0.0.1:" in line:
                    return proc, int(line.split("listening on https://127.0.0.1:", 1)[1].split(",")[0].split()[0])
        time.sleep(0.05)
    proc.kill()
    sys.exit("app_bench: the relay did not start")


def start_proxy(target_port):
    # The port is fixed: wait for a closing connection of an earlier stage to free it.
    deadline = time.monotonic() + 60
    while True:
        try:
            return DelayProxy(PORT, target_port, 0).start()
        except OSError:
            if time.monotonic() > deadline:
                sys.exit(f"app_bench: port {PORT} stayed busy")
            time.sleep(0.5)


def link_stage(args, logs):
    relay_log = open(os.path.join(logs, "relay.log"), "w")
    app_log = open(os.path.join(logs, "app.log"), "w")
    relay, relay_port = start_relay_behind_proxy(args.relay, args.ca_dir, relay_log)
    proxy = start_proxy(relay_port)
    one_way = args.link_rtt_ms / 2
    app = None
    try:
        startups = {0: [], one_way: []}
        # Not counted: the first start on a display fills caches and starts its session bus's services.
        app, _, _, _ = start_up(args.app, app_log)
        app.send_signal(signal.SIGTERM)
        app.wait(timeout=10)
        # Alternate, so that both see the same disturbance of a shared machine;
        # end with the slow link for the taps.
        for run in range(args.runs):
            for delay in (0, one_way):
                proxy.delay_ms = delay
                app, url, ms, _ = start_up(args.app, app_log)
                startups[delay].append(ms)
                if run + 1 < args.runs or delay == 0:
                    app.send_signal(signal.SIGTERM)
                    app.wait(timeout=10)
        time.sleep(5)
        taps = subprocess.run([args.tap_latency, "app-taps", url, os.path.join(args.ca_dir, "ca.pem"),
                               str(args.taps), "380", "700"], capture_output=True, text=True, timeout=900)
        if taps.returncode != 0:
            state = "still running" if app.poll() is None else f"ended with {app.returncode}"
            sys.exit(f"app_bench: {taps.stderr.strip()} (the application {state}; logs in {logs})")
        direct, slow = statistics.median(startups[0]), statistics.median(startups[one_way])
        print(json.dumps({
            "link_rtt_ms": args.link_rtt_ms,
            "startup_direct_ms": [round(s) for s in startups[0]],
            "startup_link_ms": [round(s) for s in startups[one_way]],
            "startup_direct_median_ms": round(direct),
            "startup_link_median_ms": round(slow),
            "startup_lost_round_trips": round((slow - direct) / args.link_rtt_ms, 2),
            "taps": json.loads(taps.stdout),
        }))
    finally:
        if app and app.poll() is None:
            app.kill()
        proxy.stop()
        relay.send_signal(signal.SIGTERM)
        relay.wait(timeout=10)


def start_relay(relay, ca_dir, log):
    # The port is fixed, and may for a while be the local end of a connection
    # that a benchmark before this one left closing: try again until it is free.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        proc = subprocess.Popen(
            [relay, "--listen", f"127.0.0.1:{PORT}", "--tls-cert", os.path.join(ca_dir, "server.pem"),
             "--tls-key", os.path.join(ca_dir, "server.key"), "--public-origin", ORIGIN, "--hold", "20",
             "--sessions-per-minute", "1000"],
            stderr=log)
        while proc.poll() is None:
            log.flush()
            with open(log.name) as f:
                if "listening on" in f.read():
                    return proc
            if time.monotonic() > deadline:
                proc.kill()
                break
            time.sleep(0.05)
        time.sleep(0.5)
    sys.exit(f"app_bench: the relay did not start on port {PORT}")


def start_up(app, log, env=None):
    """Starts the application (a path, or a command line); returns (process,
    remote URL, upper bound ms, capture interval ms)."""
    t0 = time.monotonic()
    proc = subprocess.Popen([app] if isinstance(app, str) else app, stdout=log, stderr=log, env=env)
    captures = []
    deadline = t0 + 60
    while time.monotonic() < deadline:
        began = time.monotonic()
        url = capture_qr()
        captures.append(began)
        if url:
            gaps = [b - a for a, b in zip(captures, captures[1:])]
            gap = statistics.mean(gaps) * 1000 if gaps else 0.0
            # The code was on screen when this capture began, and not when the one before it did.
            return proc, url, (began - t0) * 1000, gap
        if proc.poll() is not None:
            sys.exit(f"app_bench: the application exited with {proc.returncode}")
    proc.kill()
    sys.exit("app_bench: no QR Code on screen within 60 s")


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def bare_page(folder):
    """A page like the application's: a QR Code of a remote URL of the relay
    (drawn by the page's own QR Code package) on a plain page; its file URI."""
    url = ORIGIN + "/r/bare-window#floor"
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    script = ("import QRCode from 'qrcode';"
              "process.stdout.write(await QRCode.toString(process.argv[1], {type: 'svg', margin: 4}));")
    svg = subprocess.run(["node", "--input-type=module", "-e", script, url], cwd=root, capture_output=True,
                         text=True)
    if svg.returncode != 0:
        sys.exit(f"app_bench: no QR Code for the bare window: {svg.stderr.strip()}")
    path = os.path.join(folder, "bare.html")
    with open(path, "w") as f:
        f.write("<!doctype html><html><head><meta charset='utf-8'><title>Bare window</title></head>"
                "<body style='margin:0;font-family:sans-serif;text-align:center'><h1>Pair your phone</h1>"
                f"<div style='width:280px;margin:24px auto'>{svg.stdout}</div></body></html>")
    return "file://" + path


class PrivateBus:
    """A session bus of its own (dbus-daemon) for one start. `services`: the
    system's activatable services (the session's usual configuration), or
    none at all."""

    def __init__(self, folder, services):
        read_end, write_end = os.pipe()
        args = ["dbus-daemon", "--nofork", f"--print-address={write_end}"]
        if services:
            args.append("--session")
        else:
            config = os.path.join(folder, "bus-without-services.conf")
            os.makedirs(os.path.join(folder, "no-services"), exist_ok=True)
            with open(config, "w") as f:
                f.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                        f"<servicedir>{os.path.join(folder, 'no-services')}</servicedir>"
                        "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                        "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>")
            args.append(f"--config-file={config}")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as printed:
            self.address = printed.readline().strip()
        if not self.address:
            sys.exit("app_bench: dbus-daemon gave no address")

    def env(self):
        return dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)

    def started_services(self):
        """The services this bus started, and what they started: the bus
        starts each service apart from itself (not as its child), with the bus's
        address in DBUS_STARTER_ADDRESS."""
        return with_environment("DBUS_STARTER_ADDRESS", self.address)

    def close(self):
        # The services the bus started (the portal and its backends) end with
        # it, by their pids; the next start waits for them to be gone, so that
        # their ending takes nothing from it.
        started = self.started_services()
        for pid in started:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.proc.terminate()
        self.proc.wait(timeout=10)
        deadline = time.monotonic() + 10
        while any(alive(pid) for pid in started) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in started:
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def floor_stage(args, logs):
    """Start-ups of the application and of the bare window, in turns."""
    relay = start_relay(args.relay, args.ca_dir, open(os.path.join(logs, "relay.log"), "w"))
    log = open(os.path.join(logs, "starts.log"), "w")
    uri = bare_page(logs)
    programs = {"bare": [args.bare, uri], "bare_like_app": [args.bare, "--like-app", uri], "app": [args.app]}
    if args.baseline:
        programs["baseline"] = [args.baseline]
    stages = {"warm": None, "fresh_bus": True, "fresh_bus_no_services": False}
    times = {stage: {name: [] for name in programs} for stage in stages}
    loads = {}
    try:
        # Not counted: the first start of each on the display fills caches and
        # starts the display's session bus's services.
        for command in programs.values():
            proc, _, _, _ = start_up(command, log)
            stop(proc)
        for stage, services in stages.items():
            loads[stage] = [load_average()]
            for _ in range(args.runs):
                for name, command in programs.items():
                    bus = PrivateBus(logs, services) if services is not None else None
                    try:
                        proc, _, ms, _ = start_up(command, log, env=bus.env() if bus else None)
                        stop(proc)
                    finally:
                        if bus:
                            bus.close()
                    times[stage][name].append(ms)
            loads[stage].append(load_average())
    finally:
        relay.send_signal(signal.SIGTERM)
        relay.wait(timeout=10)
    result = {}
    for stage in stages:
        medians = {name: round(statistics.median(values)) for name, values in times[stage].items()}
        result[stage] = {
            "load_average": loads[stage],
            "startup_ms": {name: [round(v) for v in values] for name, values in times[stage].items()},
            "median_ms": medians,
            "app_to_bare": round(medians["app"] / medians["bare"], 2),
            "app_to_bare_like_app": round(medians["app"] / medians["bare_like_app"], 2),
        }
        if args.baseline:
            result[stage]["baseline_to_bare"] = round(medians["baseline"] / medians["bare"], 2)
    print(json.dumps(result))


def at_rest(pid, seconds):
    # The web content process keeps working for a few seconds after the page
    # is drawn (script compilation, first layout of fonts); measure after it.
    time.sleep(5)
    others = descendants(pid)
    t0 = time.monotonic()
    own0, others0 = cpu_ticks(pid), sum(cpu_ticks(p) for p in others)
    time.sleep(seconds)
    wall = time.monotonic() - t0
    own, rest = cpu_ticks(pid) - own0, sum(cpu_ticks(p) for p in others) - others0
    own_memory = memory_kib(pid)
    web_memory = total_memory_kib(others)
    return {
        "seconds": round(wall, 1),
        "cpu_percent": round(100.0 * own / TICKS / wall, 3),
        "rss_kib": own_memory["rss"],
        "pss_kib": own_memory["pss"],
        "uss_kib": own_memory["private"],
        "web_processes": len(others),
        "web_cpu_percent": round(100.0 * rest / TICKS / wall, 3),
        "web_rss_kib": web_memory["rss"],
        "web_pss_kib": web_memory["pss"],
        "web_uss_kib": web_memory["private"],
    }


def main():
    global PORT, ORIGIN
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("relay")
    parser.add_argument("tap_latency")
    parser.add_argument("ca_dir")
    parser.add_argument("--port", type=int, default=PORT)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--taps", type=int, default=200)
    parser.add_argument("--idle", type=int, default=60)
    parser.add_argument("--link-rtt-ms", type=float, default=0)
    parser.add_argument("--bare")
    parser.add_argument("--baseline")
    args = parser.parse_args()
    PORT = args.port
    ORIGIN = f"https://localhost:{PORT}"

    logs = tempfile.mkdtemp(prefix="app-bench-")
    if args.bare:
        floor_stage(args, logs)
        return
    if args.link_rtt_ms > 0:
        link_stage(args, logs)
        return
    relay_log = open(os.path.join(logs, "relay.log"), "w")
    app_log = open(os.path.join(logs, "app.log"), "w")
    relay = start_relay(args.relay, args.ca_dir, relay_log)
    app = None
    try:
        startups, gaps = [], []
        for run in range(args.runs):
            app, url, ms, gap = start_up(args.app, app_log)
            startups.append(ms)
            gaps.append(gap)
            if run + 1 < args.runs:
                app.send_signal(signal.SIGTERM)
                app.wait(timeout=10)
        rest = at_rest(app.pid, args.idle)
        taps = subprocess.run([args.tap_latency, "app-taps", url, os.path.join(args.ca_dir, "ca.pem"),
                               str(args.taps), "380", "700"], capture_output=True, text=True, timeout=600)
        if taps.returncode != 0:
            state = "still running" if app.poll() is None else f"ended with {app.returncode}"
            sys.exit(f"app_bench: {taps.stderr.strip()} (the application {state}; logs in {logs})")
        print(json.dumps({
            "startup_ms": [round(s) for s in startups],
            "startup_median_ms": round(statistics.median(startups)),
            "capture_interval_ms": round(statistics.mean(gaps)),
            "rest": rest,
            "taps": json.loads(taps.stdout),
        }))
    finally:
        if app and app.poll() is None:
            app.kill()
        relay.send_signal(signal.SIGTERM)
        relay.wait(timeout=10)


if __name__ == "__main__":
    main()
