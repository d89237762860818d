#!/usr/bin/env python3
"""Memory of a running relay per open session and per held poll.

Creates SESSIONS sessions over a few kept-alive connections, then opens one
connection for each of the first HELD sessions and leaves a poll waiting on
it. The relay's resident memory (VmRSS from /proc) is read before, after the
sessions and while the polls are held. Prints one JSON object.

    relay_memory.py PID ORIGIN CA_PEM SESSIONS HELD
"""
import asyncio
import json
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from procinfo import rss_kib  # noqa: E402


async def open_connection(host, port, context):
    return await asyncio.open_connection(host, port, ssl=context, server_hostname=host if context else None,
                                         limit=1 << 16)


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = await reader.readexactly(length)
    return int(head.split(b" ")[1]), body


async def create_sessions(host, port, context, count, connections):
    sessions = []

    async def worker(n):
        reader, writer = await open_connection(host, port, context)
        request = (f"POST /api/relay/sessions HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                   "Content-Length: 2\r\n\r\n{}").encode()
        for _ in range(n):
            writer.write(request)
            status, body = await read_response(reader)
            if status != 201:
                raise RuntimeError(f"session not created: {status} {body!r}")
            sessions.append(json.loads(body))
        writer.close()

    share = [count // connections + (1 if i < count % connections else 0) for i in range(connections)]
    await asyncio.gather(*(worker(n) for n in share))
    return sessions


async def hold_polls(host, port, context, sessions, pid, baseline):
    writers = []
    semaphore = asyncio.Semaphore(200)

    async def one(session):
        async with semaphore:
            reader, writer = await open_connection(host, port, context)
        writer.write((f"GET /api/relay/poll?session={session['sessionId']} HTTP/1.1\r\nHost: {host}\r\n"
                      f"Authorization: Bearer {session['companionToken']}\r\n\r\n").encode())
        await writer.drain()
        writers.append(writer)

    await asyncio.gather(*(one(s) for s in sessions))
    # Let the relay read every request; the polls then wait for their hold time.
    await asyncio.sleep(2)
    held = rss_kib(pid)
    for w in writers:
        w.close()
    return held


async def main():
    pid, origin, ca, sessions, held = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    scheme, rest = origin.split("://")
    host, port = rest.rsplit(":", 1)
    context = None
    if scheme == "https":
        context = ssl.create_default_context(cafile=ca)
    before = rss_kib(pid)
    t0 = time.monotonic()
    made = await create_sessions(host, int(port), context, sessions, 8)
    created_s = time.monotonic() - t0
    after_sessions = rss_kib(pid)
    after_held = await hold_polls(host, int(port), context, made[:held], pid, after_sessions)
    print(json.dumps({
        "sessions": sessions,
        "held": held,
        "rss_before_kib": before,
        "rss_sessions_kib": after_sessions,
        "rss_held_kib": after_held,
        "per_session_bytes": round((after_sessions - before) * 1024 / sessions),
        "per_held_poll_bytes": round((after_held - after_sessions) * 1024 / held) if held else None,
        "create_seconds": round(created_s, 1),
    }))


asyncio.run(main())
