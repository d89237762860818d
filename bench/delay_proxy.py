#!/usr/bin/env python3
"""A TCP relay that holds every chunk for a fixed time in each direction.

  delay_proxy.py LISTEN_PORT TARGET_PORT DELAY_MS

Listens on 127.0.0.1:LISTEN_PORT and forwards each connection to
127.0.0.1:TARGET_PORT. Whatever arrives on one side leaves on the other
DELAY_MS later, in order, so a round trip through it takes 2 x DELAY_MS more:
a link to a relay on the internet, without touching the machine's own network
settings. The connection itself costs a round trip too: the local accept is
at once, so the client's first bytes leave no earlier than a SYN, SYN-ACK and
the bytes' own way would have allowed (3 x DELAY_MS after the accept).
Bandwidth is not limited. Prints "listening" once it accepts.

Also usable as a module: DelayProxy(listen_port, target_port, delay_ms) runs
in a thread of its own, and its `delay_ms` may be changed between connections.
"""
import asyncio
import socket
import sys
import threading


class DelayProxy:
    def __init__(self, listen_port, target_port, delay_ms):
        self.listen_port = listen_port
        self.target_port = target_port
        self.delay_ms = delay_ms
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._ready = threading.Event()
        self._failure = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        self._ready.wait(10)
        if self._failure:
            raise self._failure
        return self

    def stop(self):
        if self._server:
            self._loop.call_soon_threadsafe(self._server.close)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        try:
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, "127.0.0.1", self.listen_port, reuse_address=True))
        except OSError as error:
            self._failure = error
            self._ready.set()
            return
        self._ready.set()
        self._loop.run_forever()

    async def _serve(self, client_reader, client_writer):
        delay = self.delay_ms / 1000.0  # fixed for the connection's lifetime
        accepted = asyncio.get_running_loop().time()
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            client_writer.close()
            return
        for writer in (client_writer, server_writer):
            writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(self._pump(client_reader, server_writer, delay, accepted + 3 * delay),
                             self._pump(server_reader, client_writer, delay, 0.0))
        for writer in (client_writer, server_writer):
            writer.close()

    async def _pump(self, reader, writer, delay, not_before):
        """Copies reader to writer, each chunk `delay` seconds after it arrived and not before
        `not_before` (loop time); passes the end on too."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        async def send():
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                try:
                    if not data:
                        if writer.can_write_eof():
                            writer.write_eof()
                        return
                    writer.write(data)
                    await writer.drain()
                except (ConnectionError, OSError):
                    return

        sender = asyncio.create_task(send())
        while True:
            try:
                data = await reader.read(65536)
            except (ConnectionError, OSError):
                data = b""
            queue.put_nowait((max(loop.time() + delay, not_before), data))
            if not data:
                break
        await sender


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    proxy = DelayProxy(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])).start()
    print("listening", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        proxy.stop()


if __name__ == "__main__":
    main()
