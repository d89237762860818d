#!/usr/bin/env python3
"""Relay capacity beside nginx: polls per second and per server CPU-second.

Starts every relay binary given (each with --hold 0, pinned to CPU 0) and one
nginx worker (also on CPU 0) that answers the relay's poll body byte for byte,
then runs `wrk -t1 -cCONNECTIONS` with bench/poll.lua on CPU 1 against each
server in turn, ROUNDS times, alternating, so that every server sees the same
disturbance on a shared machine. For each round it notes wrk's requests per
second and the CPU time (user + system) the server itself used, from
/proc/PID/stat. Prints one JSON object.

    capacity.py CA_DIR SECONDS ROUNDS CONNECTIONS NAME=RELAY_BINARY [NAME=RELAY_BINARY ...]

A relay NAME is started with the options in $RELAY_ARGS_<NAME> added, if set
(for one that keeps its sessions in Redis, say).
"""
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

bench = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(bench, "..", "tests", "support"))
from procinfo import cpu_ticks  # noqa: E402

clock_ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    return cpu_ticks(pid) / clock_ticks


def listening_socket():
    # Bound here and handed to the server, so that no other program can take
    # the port between choosing it and serving on it.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(socket.SOMAXCONN)
    s.setblocking(False)
    return s


def start_relay(binary, ca, log_path, extra=()):
    log = open(log_path, "w")
    # wrk's connections all come from one address: lift the limit per address where the relay has one.
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    lift = ["--max-connections-per-address", "0"] if "--max-connections-per-address" in usage else []
    proc = subprocess.Popen(["taskset", "-c", "0", binary, "--listen", "127.0.0.1:0", "--tls-cert",
                             f"{ca}/server.pem", "--tls-key", f"{ca}/server.key", "--hold", "0"] + lift + list(extra),
                            stderr=log, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(log_path) as f:
            m = re.search(r"listening on https://127\.0\.0\.1:(\d+),", f.read())
        if m:
            return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError(f"{binary} did not start; see {log_path}")


def request(url, context, method="GET", data=None, token=None):
    req = urllib.request.Request(url, method=method, data=data)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    with urllib.request.urlopen(req, context=context, timeout=10) as res:
        return res.read()


def start_nginx(ca, body, tmp):
    listener = listening_socket()
    port = listener.getsockname()[1]
    conf = os.path.join(tmp, "nginx.conf")
    quoted = body.replace("\\", "\\\\").replace("'", "\\'")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {ca}/server.pem;
    ssl_certificate_key {ca}/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {{
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 '{quoted}';
    }}
  }}
}}
""")
    stderr = open(os.path.join(tmp, "nginx-stderr.log"), "w")
    # nginx takes over listening sockets named in $NGINX (as when it replaces
    # its own binary) wherever one matches a listen directive.
    env = dict(os.environ, NGINX=f"{listener.fileno()};")
    proc = subprocess.Popen(["taskset", "-c", "0", "nginx", "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL,
                            stderr=stderr, env=env, pass_fds=(listener.fileno(),))
    listener.close()
    # With daemon off and one worker, the worker is the master's only child.
    context = ssl.create_default_context(cafile=f"{ca}/ca.pem")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            request(f"https://localhost:{port}/", context)
            break
        except OSError:
            time.sleep(0.05)
    children = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
    if len(children) != 1:
        proc.kill()
        with open(os.path.join(tmp, "nginx-stderr.log")) as f:
            raise RuntimeError(f"nginx did not start one worker: {f.read()}")
    return proc, int(children[0]), port


def wrk(url, token, seconds, connections):
    env = dict(os.environ, POLL_TOKEN=token)
    out = subprocess.run(["taskset", "-c", "1", "wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "-s",
                          os.path.join(bench, "poll.lua"), url], env=env, capture_output=True, text=True,
                         check=True, timeout=seconds + 30).stdout
    rate = float(re.search(r"^Requests/sec:\s*([0-9.]+)", out, re.M).group(1))
    total = int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"{url}: {errors.group(1)} error responses")
    return rate, total


def main():
    ca = os.path.abspath(sys.argv[1])
    seconds, rounds, connections = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    relays = [arg.split("=", 1) for arg in sys.argv[5:]]
    context = ssl.create_default_context(cafile=f"{ca}/ca.pem")
    tmp = tempfile.mkdtemp()
    procs = []
    try:
        servers = []  # name, pid, url, token
        body = None
        for name, binary in relays:
            extra = os.environ.get(f"RELAY_ARGS_{name}", "").split()
            proc, port = start_relay(binary, ca, os.path.join(tmp, f"{name}.log"), extra)
            procs.append(proc)
            origin = f"https://localhost:{port}"
            session = json.loads(request(f"{origin}/api/relay/sessions", context, "POST", b"{}"))
            target = f"/api/relay/poll?session={session['sessionId']}"
            body = request(origin + target, context, token=session["companionToken"]).decode()
            servers.append((name, proc.pid, origin + target, session["companionToken"]))
            if len(servers) == 1:
                target_of_first = target
        nginx, worker, port = start_nginx(ca, body, tmp)
        procs.append(nginx)
        # The same target and token as the first relay's, so that wrk sends the same bytes.
        servers.append(("nginx", worker, f"https://localhost:{port}{target_of_first}", servers[0][3]))

        results = {name: {"rps": [], "per_cpu_second": []} for name, *_ in servers}
        for _ in range(rounds):
            for name, pid, url, token in servers:
                before = cpu_seconds(pid)
                rate, total = wrk(url, token, seconds, connections)
                used = cpu_seconds(pid) - before
                results[name]["rps"].append(round(rate))
                results[name]["per_cpu_second"].append(round(total / used) if used > 0 else None)
        print(json.dumps({"servers": results, "order": [s[0] for s in servers], "body_bytes": len(body),
                          "seconds": seconds, "connections": connections}))
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


main()
