"""End-to-end tests of the companion behind a web proxy.

The companion reaches the relay only through a real HTTP proxy on loopback
(Debian's tinyproxy, which tunnels with CONNECT): named by the environment
(https_proxy, no_proxy) or by the desktop's settings (GNOME's, read through
GIO's proxy resolver from a settings file of the test's own). A proxy that
opens the encrypted connection itself, with a certificate of its own
authority, is refused with a text that names it. Runs under
tests/support/with-xvfb; every wait has a deadline.
"""

import os
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_harness  # noqa: E402
from e2e_harness import RELAY_ORIGIN, X11_HELPER, Harness, Process, relay_port, x  # noqa: E402

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
MAKE_CA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-local-ca")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class InterceptingProxy:
    """A proxy that answers CONNECT and then opens the TLS itself, with a
    certificate for localhost from an authority the companion does not trust,
    as a company's inspecting proxy does. Counts the handshakes it saw."""

    def __init__(self, ca_dir):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(ca_dir, "server.pem"), os.path.join(ca_dir, "server.key"))
        self.connects = []
        outer = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                request = self.rfile.readline().decode("latin-1").strip()
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                outer.connects.append(request)
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                try:
                    with context.wrap_socket(self.connection, server_side=True):
                        pass
                except (ssl.SSLError, OSError):
                    pass  # the companion refuses the certificate

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(os.path.exists(TINYPROXY), "needs tinyproxy (scripts/install-deps)")
class Proxy(Harness):
    def start_tinyproxy(self):
        """tinyproxy on a free loopback port, logging each tunnel it opens."""
        port = free_port()
        log = os.path.join(self.home, "tinyproxy.log")
        config = os.path.join(self.home, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write(f'Port {port}\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nLogFile "{log}"\n'
                    f"MaxClients 20\nAllow 127.0.0.1\nConnectPort {relay_port()}\n")
        proxy = self.start([TINYPROXY, "-d", "-c", config])
        e2e_harness.wait_until(lambda: self.accepts(port), "tinyproxy to listen")
        self.tinyproxy_log = log
        return port

    @staticmethod
    def accepts(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def tunnels(self):
        """The tunnels tinyproxy opened, as it logged them."""
        try:
            with open(self.tinyproxy_log, errors="replace") as f:
                return re.findall(r"CONNECT (\S+)", f.read())
        except FileNotFoundError:
            return []

    def start_probe_with(self, **settings):
        env = dict(self.env, PROBE_FOREIGN_URL="", PROBE_RELAY_ORIGIN=RELAY_ORIGIN, **settings)
        probe = self.start([e2e_harness.PROBE], env=env)
        probe.wait_line(r"^probe: loaded Probe$")
        return probe

    def assert_taps_arrive(self, probe):
        session = self.session_of(probe)
        probe.wait_line(r'"status":"connected"')
        keys = self.start([X11_HELPER, "keys"])
        target = keys.wait_line(r"^ready (0x[0-9a-f]+)$").group(1)
        x("xdotool", "windowfocus", "--sync", target)
        for action, key in [("next", "Right"), ("previous", "Left")]:
            self.phone_command(session["remoteUrl"], action)
            keys.wait_line(rf"^release {key}$")
        self.assertEqual([line for line in keys.lines if line.startswith("press")], ["press Right", "press Left"])

    def testSessionAndTapsGoThroughTheProxyThatTheEnvironmentNames(self):
        self.start_relay()
        port = self.start_tinyproxy()
        probe = self.start_probe_with(https_proxy=f"http://127.0.0.1:{port}")
        self.assert_taps_arrive(probe)
        # Every request of the companion went through the tunnel: the session
        # and the polls on one connection (or a few, after a held poll ended).
        self.assertTrue(self.tunnels(), "tinyproxy opened no tunnel")
        self.assertEqual(set(self.tunnels()), {f"localhost:{relay_port()}"})

    def testSessionAndTapsGoThroughTheProxyOfTheDesktopsSettings(self):
        """GNOME's proxy settings as the desktop keeps them, read through GIO's
        resolver from a settings file of the test's own."""
        self.start_relay()
        port = self.start_tinyproxy()
        settings = os.path.join(self.env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write(f"[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                    f"[system/proxy/https]\nhost='127.0.0.1'\nport={port}\n")
        probe = self.start_probe_with(XDG_CURRENT_DESKTOP="GNOME", GSETTINGS_BACKEND="keyfile")
        self.assert_taps_arrive(probe)
        self.assertEqual(set(self.tunnels()), {f"localhost:{relay_port()}"})

    def testNoProxyLetsTheRelayBeReachedDirectly(self):
        self.start_relay()
        port = self.start_tinyproxy()
        # The proxy would take everything; no_proxy exempts the relay's host.
        probe = self.start_probe_with(https_proxy=f"http://127.0.0.1:{port}", no_proxy="example.org,localhost")
        self.assert_taps_arrive(probe)
        self.assertEqual(self.tunnels(), [])

    def testAProxyThatInterceptsTlsIsRefusedWithATextThatNamesIt(self):
        self.start_relay()
        ca_dir = tempfile.mkdtemp(dir=self.home)
        subprocess.run([MAKE_CA, ca_dir], check=True, capture_output=True, timeout=30)
        proxy = InterceptingProxy(ca_dir)
        self.addCleanup(proxy.close)
        probe = self.start_probe_with(https_proxy=f"http://127.0.0.1:{proxy.port}")
        text = (f"The proxy 127.0.0.1:{proxy.port} intercepts secure connections: "
                "the relay's identity cannot be verified through it")
        probe.wait_line(r"^probe: start_session error " + re.escape(f'"{text}"') + "$")
        self.assertTrue(proxy.connects, "the companion did not go through the proxy")
        self.assertTrue(all(line.startswith(f"CONNECT localhost:{relay_port()} ") for line in proxy.connects),
                        proxy.connects)


if __name__ == "__main__":
    unittest.main()
