#!/usr/bin/env python3
"""Writes RESULTS.md (to standard output) from the files bench/run left in a results folder."""
import json
import os
import platform
import statistics
import subprocess
import sys
import time

results = sys.argv[1]


def load(name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().strip()
    return json.loads(text) if name.endswith(".json") else text


def first_line(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, check=False)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def ms(value):
    # The harness prints tenths of a millisecond.
    return "< 0.05" if value == 0 else f"{value}"


def verdict(ok):
    return "met" if ok else "**not met**"


def latency_row(label, s):
    """A table row of a latency summary from the harness."""
    return f"| {label} | {s['n']} | {ms(s['p50'])} | {ms(s['p95'])} | {ms(s['p99'])} | {ms(s['max'])} |"


def tap_goal(s):
    return (f"Goal with held polls: p50 under 25 ms ({verdict(s['p50'] < 25)}), p99 under 400 ms "
            f"({verdict(s['p99'] < 400)}).")


taps = {hold: load(f"tap-hold{hold}.json") for hold in (20, 0)}
confirm = load("confirm.json")
idle = {hold: load(f"idle-hold{hold}.json") for hold in (20, 0)}
capacity = load("capacity.json")
memory = load("memory.json")
memory_plain = load("memory-plain.json")
memory_baseline = load("memory-baseline.json")
memory_plain_baseline = load("memory-plain-baseline.json")
perf = load("perf.txt")
app = load("app.json")
portal = load("portal.json")

print("# Benchmark results")
print()
print("Every figure below comes from one run of `bench/run` (all on loopback; it installs what it needs and")
print("builds an optimised configuration (RelWithDebInfo, -O2) in `build/bench`). Re-run it to reproduce; knobs are listed at its top.")
print()
print(f"- Run: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
print(f"- Machine: {os.cpu_count()} CPUs, {cpu_model()}; kernel {platform.release()}")
print(f"- Compiler: {first_line(['c++', '--version'])}; {first_line(['nginx', '-v'])}; "
      f"{first_line(['wrk', '--version'])}")
print("- The machine is shared: other builds may have run at the same time, so treat small differences as noise.")
print()

print("## 1. Tap to key stroke, end to end")
print()
print("A scripted phone posts `{\"action\":\"next\"}` (then \"previous\", alternating) to")
print("`/api/relay/command` over TLS with its own token, on one kept-alive connection, at random intervals of")
print("380 to 700 ms. The companion core (`start_session` and its poll task, exactly as the application runs")
print("them, with the real X11 keyboard backend) polls the relay over TLS and posts each stroke through XTest;")
print("a window of the harness on the same Xvfb display notes when the key press arrives. Both ends read one")
print("steady clock in one process. The floor is one bare request (`/api/relay/status`) on the phone's warm")
print("connection. This drives the core library, not the application binary: the window, page and tray are not")
print("on the path from a poll reply to a key stroke.")
print()
print("| relay | taps | p50 ms | p95 ms | p99 ms | max ms |")
print("|---|---|---|---|---|---|")
for hold, label in ((20, "held polls (`--hold 20`)"), (0, "plain polling every 350 ms (`--hold 0`)")):
    t = taps[hold]
    if t:
        print(latency_row(label, t["tap"]))
for hold in (20, 0):
    t = taps[hold]
    if t:
        print(latency_row(f"floor: one HTTPS request, same run (`--hold {hold}`)", t["floor"]))
print()
if taps[20]:
    print(tap_goal(taps[20]["tap"]))
    print()
if confirm:
    print("### The phone's confirmation")
    print()
    print("How soon the phone shows \"… delivered\" once the companion has the tap (`bench/phone_confirm.mjs`): the")
    print("remote page in Debian's Chromium (headless, driven by playwright-core, a phone-sized touch viewport) taps")
    print("Next and Previous in turn at random pauses of 300 to 600 ms, against the relay over TLS (`--hold 20`) and")
    print("the companion core (`vavezev_tap_latency confirm`: `start_session` and its poll task with the X11 keyboard")
    print("backend). The companion notes the wall-clock time at which each poll reply carrying a command arrives; the")
    print("page notes, on the same clock, when the text entered the document and when the frame that draws it was")
    print("done (a task queued from the next animation frame). The tap's own request, sent with `wait=1`, is answered")
    print("as the companion's poll takes the command. Page and harness clocks agreed within "
          f"{abs(confirm['clock_offset_ms'])} ms (± {confirm['clock_offset_spread_ms']} ms).")
    print()
    print("| from the companion having the tap to | taps | p50 ms | p95 ms | p99 ms | max ms |")
    print("|---|---|---|---|---|---|")
    print(latency_row("\"… delivered\" in the page's document", confirm["dom"]))
    print(latency_row("the frame that shows it drawn", confirm["drawn"]))
    print(latency_row("floor: one status request from the page, call to JSON read, same run", confirm["floor"]))
    print()
    print(f"Goal: \"delivered\" on screen within 20 ms (p95) of the companion picking the tap up: "
          f"{verdict(confirm['drawn']['p95'] < 20)}. Load average (1 min) at the start and end of the taps: "
          f"{confirm['load_average'][0]} and {confirm['load_average'][1]}, on {os.cpu_count()} CPUs.")
    print()

print("## 2. Relay capacity")
print()
if capacity:
    servers = capacity["servers"]
    order = capacity["order"]
    rounds = len(servers["nginx"]["rps"])
    print(f"Polls answered at once (`--hold 0`) with keep-alive and a bearer token, `wrk -t1 -c{capacity['connections']}` for "
          f"{capacity['seconds']} s a round with `bench/poll.lua` (`bench/capacity.py`); every server pinned to CPU 0 with")
    print(f"`taskset`, wrk to CPU 1. nginx (one worker, TLS from the same local authority) answers the same "
          f"{capacity['body_bytes']}-byte JSON body. {rounds} rounds, each")
    print("server in turn within a round, so that all of them see the same disturbance; the second table divides each round's")
    print("requests by the CPU time (user + system) the server itself used in it, which other work on CPU 0 does not inflate.")
    print()
    medians = {}
    for key, title in (("rps", "requests/s"), ("per_cpu_second", "requests per CPU-second")):
        print(f"| server | {title} per round | median |")
        print("|---|---|---|")
        for name in order:
            values = [v for v in servers[name][key] if v is not None]
            medians[(name, key)] = statistics.median(values)
            print(f"| {name} | {', '.join(str(v) for v in values)} | {medians[(name, key)]:.0f} |")
        print()
    for name in order[:-1]:
        by_rate = medians[(name, "rps")] / medians[("nginx", "rps")]
        by_cpu = medians[(name, "per_cpu_second")] / medians[("nginx", "per_cpu_second")]
        goal = f" (goal at least 0.8: by requests/s {verdict(by_rate >= 0.8)}, by CPU-second {verdict(by_cpu >= 0.8)})" \
            if name == "vavezev-relay" else ""
        print(f"- Ratio {name} / nginx: **{by_rate:.2f}** by requests/s, **{by_cpu:.2f}** by requests per CPU-second{goal}.")
    print()
if perf:
    print("Where the relay's CPU time goes under that load (`perf record`, share of samples by library, then by symbol):")
    print()
    print("```")
    print("\n".join(line.strip() for line in perf.splitlines()))
    print("```")
    print()
if memory:
    per_session = memory["per_session_bytes"]
    per_held = memory["per_held_poll_bytes"]
    print(f"Memory: the relay's resident set (VmRSS) before and after creating {memory['sessions']} sessions, then")
    print(f"with a poll held open on its own TLS connection for {memory['held']} of them "
          f"(`bench/relay_memory.py`; caps raised with `--max-sessions`, `--max-connections`,")
    print("`--sessions-per-minute`).")
    print()
    print("| state | RSS KiB | per item |")
    print("|---|---|---|")
    print(f"| started | {memory['rss_before_kib']} | |")
    print(f"| {memory['sessions']} sessions | {memory['rss_sessions_kib']} | {per_session} bytes per session |")
    print(f"| + {memory['held']} held polls | {memory['rss_held_kib']} | {per_held} bytes per held poll |")
    print()
    if memory_plain:
        print(f"| {memory_plain['held']} held polls over plain HTTP (TLS ended by a reverse proxy), "
              f"separate run | {memory_plain['rss_held_kib']} | {memory_plain['per_held_poll_bytes']} bytes per held poll |")
    print()
    if memory_baseline:
        print("The same, with the baseline relay (`BASELINE_RELAY`) in the same run:")
        print()
        print("| relay | per session | per held poll over TLS | per held poll over plain HTTP |")
        print("|---|---|---|---|")
        plain = memory_plain_baseline["per_held_poll_bytes"] if memory_plain_baseline else "-"
        print(f"| baseline | {memory_baseline['per_session_bytes']} bytes | {memory_baseline['per_held_poll_bytes']} bytes | "
              f"{plain} bytes |")
        print(f"| vavezev-relay | {per_session} bytes | {per_held} bytes | "
              f"{memory_plain['per_held_poll_bytes'] if memory_plain else '-'} bytes |")
        print()
    plain_held = memory_plain["per_held_poll_bytes"] if memory_plain else None
    print(f"Goal under 2 KiB per session: {verdict(per_session < 2048)} for an open session; "
          f"{verdict(per_held is not None and per_held < 2048)} for a session whose poll is held on its own TLS")
    print("connection, where OpenSSL's own state of the connection is most of the cost (see the notes below); "
          f"{verdict(plain_held is not None and plain_held < 2048)} for a held poll")
    print("behind a TLS-ending proxy.")
    print()

print("## 3. The companion at rest")
print()
print(f"The companion core polling an idle session, measured over a quiet stretch after its first polls: CPU")
print("share of the process (user + system time from `getrusage` over wall time) and resident memory (VmRSS).")
print()
print("| relay | seconds | CPU % | RSS KiB |")
print("|---|---|---|---|")
for hold, label in ((20, "held polls (`--hold 20`)"), (0, "plain polling every 350 ms (`--hold 0`)")):
    i = idle[hold]
    if i:
        print(f"| {label} | {i['seconds']} | {i['cpu_percent']:.2f} | {i['rss_kib']} |")
print()
if taps[20] and taps[0]:
    print(f"Start-up to a pairing code: `start_session` (new HTTPS client, TLS handshake, session created) took "
          f"{taps[20]['start_session_ms']} ms and {taps[0]['start_session_ms']} ms in the two tap runs. The")
    print("application's own start-up (GTK, WebKitGTK loading the page) comes on top: see section 4.")
    print()

if app:
    rest, tap = app["rest"], app["taps"]["tap"]
    floor = app["taps"]["floor"]
    print("## 4. The application itself")
    print()
    print("`bench/app_bench.py` runs the real application (GTK window, WebKitGTK page, tray item; RelWithDebInfo, built")
    print("against a relay on `https://localhost:47832`) on an Xvfb display of its own (640×800).")
    print()
    print("- **Start-up to the pairing code on screen**: from starting the process until a capture of the screen")
    print("  (`import` + `zbarimg`, over and over) shows a QR Code that decodes to a remote URL of the relay. The time")
    print("  is the start of the first capture that decoded: an upper bound, by at most one capture interval")
    print(f"  (here {app['capture_interval_ms']} ms on average). Each run is a new process and a new session; the")
    print("  first run on a machine also fills font and shader caches.")
    print("- **At rest**: the last of those processes then polls its idle session (held polls), measured after 5 s")
    print("  of settling. CPU from `/proc/PID/stat`; memory as RSS and as PSS (shared pages divided among the")
    print("  processes that map them, so it falls while other programs map the same libraries) and as private memory")
    print("  (the processes' own pages, which does not); WebKitGTK's web content and network processes apart.")
    print("- **Taps through the application**: `vavezev_tap_latency app-taps` taps the session whose remote URL the")
    print("  QR Code gave, at random intervals of 380 to 700 ms, and times each key press that the application posts")
    print("  through XTest into the harness's own window. The floor is one bare request on the phone's connection.")
    print()
    print("| start-up runs, ms | median ms |")
    print("|---|---|")
    print(f"| {', '.join(str(v) for v in app['startup_ms'])} | {app['startup_median_ms']} |")
    print()
    print("| at rest | seconds | CPU % | RSS KiB | PSS KiB | private KiB |")
    print("|---|---|---|---|---|---|")
    print(f"| the application's process | {rest['seconds']} | {rest['cpu_percent']:.2f} | {rest['rss_kib']} | "
          f"{rest['pss_kib']} | {rest.get('uss_kib', '')} |")
    print(f"| its {rest['web_processes']} WebKitGTK processes together | {rest['seconds']} | "
          f"{rest['web_cpu_percent']:.2f} | {rest['web_rss_kib']} | {rest['web_pss_kib']} | {rest.get('web_uss_kib', '')} |")
    print(f"| all three | | | | {rest['pss_kib'] + rest['web_pss_kib']} | "
          f"{rest.get('uss_kib', 0) + rest.get('web_uss_kib', 0) or ''} |")
    print()
    total_mb = (rest['pss_kib'] + rest['web_pss_kib']) / 1024
    print(f"Goal at rest: at most 200 MB PSS for the three processes ({total_mb:.1f} MB: "
          f"{verdict(total_mb <= 200)}). Goal for start-up: a median of at most 0.8 s "
          f"({app['startup_median_ms'] / 1000:.2f} s: {verdict(app['startup_median_ms'] <= 800)}).")
    print()
    print("| through the application | taps | p50 ms | p95 ms | p99 ms | max ms |")
    print("|---|---|---|---|---|---|")
    print(latency_row("held polls (`--hold 20`)", tap))
    print(latency_row("floor: one HTTPS request, same run", floor))
    print()
    print(tap_goal(tap))
    print()

link = load("app-link.json")
if link:
    rtt = link["link_rtt_ms"]
    print(f"### Over a {rtt:g} ms link")
    print()
    print(f"The same application with the relay behind `bench/delay_proxy.py`, which holds every chunk {rtt / 2:g} ms in")
    print("each direction and makes a new connection cost one more round trip, as a relay on the internet would.")
    print("Start-ups alternate between no added delay and the slow link, both through the proxy; the taps (the")
    print("phone's requests and the application's polls) all cross the slow link.")
    print()
    print("| start-up | runs, ms | median ms |")
    print("|---|---|---|")
    print(f"| no added delay | {', '.join(str(v) for v in link['startup_direct_ms'])} | {link['startup_direct_median_ms']} |")
    print(f"| {rtt:g} ms round trip | {', '.join(str(v) for v in link['startup_link_ms'])} | {link['startup_link_median_ms']} |")
    print()
    lost = link["startup_lost_round_trips"]
    print(f"Start-up lost {lost:g} round trips to the link (goal at most 2: {verdict(lost <= 2)}).")
    print()
    print("| over the link | taps | p50 ms | p95 ms | p99 ms | max ms |")
    print("|---|---|---|---|---|---|")
    print(latency_row(f"held polls (`--hold 20`), {rtt:g} ms round trip", link["taps"]["tap"]))
    print(latency_row("floor: one HTTPS request, same run", link["taps"]["floor"]))
    print()

floor = load("app-floor.json")
if floor:
    print("### Beside a bare WebKitGTK window")
    print()
    print("`bench/app_bench.py --bare` times the start-up of the application and of `vavezev_bare_window`")
    print("(`bench/bare_window.cpp`: a default GtkApplication window with a web view showing a page with a QR Code, no")
    print("relay, no bridge; once with the engine's defaults, once with the application's engine settings) with the")
    print("same screen watcher, in turns within each round: on the display's session bus (warm), then each start on")
    print("a new session bus of its own, with the system's services activatable (the desktop portal is started on")
    print("demand, as on a new login) and with none.")
    print()
    before = "baseline" in floor["warm"]["startup_ms"]
    print("| session bus | load average | bare window, ms (median) | bare, application's settings (median) | "
          "application, ms (median) | application / bare | application / bare with its settings |"
          + (" baseline application, ms (median) | baseline / bare |" if before else ""))
    print("|---|---|---|---|---|---|---|" + ("---|---|" if before else ""))
    names = {"warm": "the display's, services running", "fresh_bus": "new, services activatable",
             "fresh_bus_no_services": "new, no services"}
    for stage, label in names.items():
        row = floor[stage]
        cells = [f"{', '.join(str(v) for v in row['startup_ms'][name])} ({row['median_ms'][name]})"
                 for name in ("bare", "bare_like_app", "app")]
        load_range = "{:.1f} to {:.1f}".format(*row["load_average"])
        line = f"| {label} | {load_range} | {' | '.join(cells)} | {row['app_to_bare']} | {row['app_to_bare_like_app']} |"
        if before:
            line += (f" {', '.join(str(v) for v in row['startup_ms']['baseline'])} ({row['median_ms']['baseline']}) |"
                     f" {row['baseline_to_bare']} |")
        print(line)
    print()

if portal:
    stroke, trip = portal["stroke_us"], portal["round_trip_us"]
    print("## 5. A key stroke through the desktop portal")
    print()
    print("On Wayland the companion posts keys through the desktop's remote-desktop portal over D-Bus.")
    print("`vavezev_portal_stroke` times `send_key` as the application calls it (the access check, then")
    print("`NotifyKeyboardKeycode` press and release, each answered before the next is sent) with the portal")
    print("backend against the test portal of the tests, on a private `dbus-daemon`: our side of the path and the")
    print("bus, not the desktop's own (the portal service passing the key on to the compositor). The floor is one")
    print("bare D-Bus round trip to the same portal (`org.freedesktop.DBus.Peer.Ping`).")
    print()
    print("| path | strokes | p50 µs | p95 µs | p99 µs | max µs |")
    print("|---|---|---|---|---|---|")
    print(f"| one stroke (press and release) | {stroke['n']} | {stroke['p50']} | {stroke['p95']} | {stroke['p99']} | "
          f"{stroke['max']} |")
    print(f"| floor: one D-Bus round trip | {trip['n']} | {trip['p50']} | {trip['p95']} | {trip['p99']} | {trip['max']} |")
    print()
    print(f"Goal: a stroke well under 2 ms: p50 {verdict(stroke['p50'] < 2000)}, p95 {verdict(stroke['p95'] < 2000)}.")
    print()

floods = load("floods.txt")
if floods:
    build, *lines = floods.splitlines()
    rows = [json.loads(line) for line in lines if line.startswith("{")]
    print("## 7. A tap during floods")
    print()
    print("A presenter's tap through a real relay over TLS on loopback (`--hold 20`): the companion core makes a")
    print("session and polls it as the application does; a scripted phone on another loopback address sends \"next\"")
    print("at random pauses of 20 to 60 ms; each tap runs from just before the phone's request to the companion's")
    print("poll returning it (`bench/floods`, one fresh relay per flood). The floods, two threads each on")
    print("kept-alive connections: wrong pairing codes, each from the next of the forwarded addresses")
    print("(`--trust-proxy`, X-Forwarded-For); session creations likewise; silent connections from one address")
    print("(127.0.0.9, no `--trust-proxy`). The taps begin once the flood has gone through all its addresses")
    print("once (ramp) and go on while it lasts; a second presenter starts a session just before them.")
    print()
    print(f"Build: {build.removeprefix('build: ')}.")
    print()
    print("| flood | size | taps | lost | p50 ms | p99 ms | max ms | ramp s | what the flood got | second presenter | relay log lines |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        got = ", ".join(f"{n} × {k}" for k, n in r["flood_statuses"].items()) or "-"
        size = "-" if r["flood"] == "quiet" else (f"{r['size']} sockets" if r["flood"] == "sockets"
                                                   else f"{r['size']} addresses")
        print(f"| {r['flood']} | {size} | {r['taps']} | {r['lost']} | {r['p50_ms']} | {r['p99_ms']} | {r['max_ms']} | "
              f"{r['ramp_s']} | {got} | {r['second_presenter']} | {r['log_lines']} |")
    print()

SLIDE_STAGES = [
    ("command", "the tap to the companion's poll having the command (phone request, relay, held poll)"),
    ("settle", "the command to the screen read: the key stroke, the program drawing the slide, the screen settling"),
    ("capture", "read the screen (MIT-SHM)"),
    ("encode", "scale and encode the JPEG"),
    ("seal", "seal (AES-GCM)"),
    ("upload", "upload into the phone's slot"),
    ("fetch", "the phone's held fetch answered and read"),
    ("draw", "open the seal and draw the picture (to the frame that shows it done)"),
]


def slide_section(slides):
    """The tap to the new slide on the phone (bench/slide_tap.py's slides.json)."""
    s = slides["summary"]
    load_avg = ", ".join(f"{v:.2f}" for v in slides["load"])
    print("## 10. The slide on the phone: a tap to the new slide drawn")
    print()
    print("A real slide show (LibreOffice Impress under Xvfb at 1280x1024 with mutter as the window manager,")
    print("`tests/e2e/slides/talk.fodp`, full screen), the relay over TLS (`--hold 20`), the companion core")
    print("sharing the screen (`vavezev_tap_latency slides`: the poll task with the X11 keyboard, the X11 screen")
    print("source and the slide share; every phone allowed at once) and the phone page in Debian's Chromium")
    print("(`bench/slide_phone.mjs`, headless, 390x844, touch). The phone taps Next and Previous in turn, 300 ms")
    print("after the last slide was drawn; each tap is timed from the page's `pointerdown` to the end of the frame")
    print("that draws the new slide, on the wall clock of this one machine (`bench/slide_tap.py`).")
    print()
    print("| stage | p50 ms | p95 ms | max ms |")
    print("|---|---|---|---|")
    print(f"| **tap to the new slide drawn on the phone** ({slides['taps']} taps) | **{s['total']['p50']:.1f}** | "
          f"**{s['total']['p95']:.1f}** | {s['total']['max']:.1f} |")
    for key, label in SLIDE_STAGES:
        print(f"| {label} | {s[key]['p50']:.1f} | {s[key]['p95']:.1f} | {s[key]['max']:.1f} |")
    print()
    print(f"- Goal tap to slide p95 at most 250 ms: {verdict(s['total']['p95'] <= 250)} "
          f"({s['total']['p95']:.1f} ms). Load average (1, 5, 15 min) at the end: {load_avg}.")
    print(f"- Sealed frame: {s['bytes']['p50'] / 1024:.1f} KiB (p50), {s['bytes']['max'] / 1024:.1f} KiB (max).")
    print(f"- **The companion while sharing and nothing changes**: {slides['idle_cpu_percent']:.2f} % of one CPU "
          f"over {slides['idle_seconds']:.0f} s ({slides['frames_while_idle']} frames sent), the poll task's held "
          f"polls included. Goal under 1 %: {verdict(slides['idle_cpu_percent'] < 1)}.")
    print()


slides = load("slides.json")
if slides:
    slide_section(slides)

notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "NOTES.md")
if os.path.exists(notes):
    with open(notes) as f:
        print(f.read().rstrip())
