#!/usr/bin/env python3
"""Redis memory per open session: SESSIONS sessions made through a relay that
keeps them in Redis, each polled once and sent one tap that its companion
took, with one phone page seen; then MEMORY USAGE over each session's own keys
(its hash and queue; the code index is shared buckets) and Redis's used_memory before and
after, divided by the sessions (which counts the shared indexes too), and
the growth over the second half of them alone (what each further session
costs once the fixed costs are paid).
Prints one JSON object.

    redis_memory.py CA_DIR ORIGIN REDIS_CLI_PORT SESSIONS
"""
import json
import ssl
import subprocess
import sys
import urllib.request

ca, origin, port, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
context = ssl.create_default_context(cafile=f"{ca}/ca.pem")


def redis(*args):
    return subprocess.run(["redis-cli", "-p", port, *args], capture_output=True, text=True, check=True).stdout.strip()


def call(method, path, body=None, token=None):
    req = urllib.request.Request(origin + path, method=method, data=body)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    with urllib.request.urlopen(req, context=context, timeout=10) as r:
        return json.load(r)


def used_memory():
    for line in redis("INFO", "memory").splitlines():
        if line.startswith("used_memory:"):
            return int(line.split(":")[1])
    raise RuntimeError("no used_memory")


before = used_memory()
sessions = []
half = None
for n in range(count):
    if n == count // 2:
        half = used_memory()
    s = call("POST", "/api/relay/sessions", b"{}")
    phone = s["remoteUrl"].split("#")[1]
    # The tap first, so that the companion's poll takes it at once instead of waiting.
    call("POST", f"/api/relay/command?session={s['sessionId']}", b'{"action":"next"}', token=phone)
    call("GET", f"/api/relay/poll?session={s['sessionId']}", token=s["companionToken"])
    call("GET", f"/api/relay/status?session={s['sessionId']}&phone=bench-page-0001", token=phone)
    sessions.append(s["sessionId"])
after = used_memory()

per_session = []
for sid in sessions[: min(200, count)]:
    total = 0
    for key in (f"vz:s:{sid}", f"vz:q:{sid}"):
        usage = redis("MEMORY", "USAGE", key)
        total += int(usage) if usage else 0
    per_session.append(total)
per_session.sort()
print(json.dumps({
    "sessions": count,
    "own_keys_bytes_median": per_session[len(per_session) // 2],
    "own_keys_bytes_max": per_session[-1],
    "used_memory_per_session": round((after - before) / count),
    # What each further session adds, once the fixed costs are paid (the
    # scripts, the connections' buffers, the code index's buckets, the
    # first growths of Redis's tables).
    "used_memory_per_session_second_half": round((after - half) / (count - count // 2)),
}))
