#!/usr/bin/env python3
"""Black-box test of an installation's stop (console "quit") while relayed
requests are in flight, in a private network and mount namespace.

  A proxied request whose upstream answers after 2 s and a request to the
  site's application worker that sleeps 2 s, both started before the
  quit: each client gets its whole answer, and each has its access-log
  record. A WebSocket tunnel open at the same time is closed when the stop
  begins, long before those answers.
  A stop with an open WebSocket tunnel (and nothing else) takes little
  longer than a stop with nothing in flight: the tunnel does not hold it.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import sys
import threading
import time

from qeltest import check, parse_answer as parse
from qelroot import END_SECONDS, WAIT_SECONDS, Launcher, Root, free_ports, read_to_end, run_tests, wait_for
import upstreams
from upstreams import Upstream, answer, read_request

SLOW_BODY = b"late but whole\n" * 40
SLOW_SECONDS = 2.0
QUIT_AFTER = 0.5
# The stop's own time on an idle machine is well under a second; the bound
# leaves room for a loaded one, and stays far below the 5 s a held stop
# would take.
TUNNEL_EXTRA_BOUND = 1.5
WEB_CONFIG = ('<configuration><system.web><httpHandlers>'
              '<add path="*.slow" verb="*" type="SlowHandler" /></httpHandlers></system.web></configuration>')


def slow_answer(conn, upstream):
    upstream.record(read_request(conn))
    time.sleep(SLOW_SECONDS)
    conn.sendall(answer(SLOW_BODY))


def installation(tmp, name, proxy_port, ws_port):
    """A root with one site: a worker behind it, /slow/ and /ws/ proxied."""
    root = Root(tmp, name)
    port, = free_ports(1)
    with open(os.path.join(root.path, "www", "web.config"), "w") as f:
        f.write(WEB_CONFIG)
    root.site("relays", port, "proxy = /slow/ http://127.0.0.1:%d/\nproxy = /ws/ http://127.0.0.1:%d/\n"
              % (proxy_port, ws_port))
    return root, port


def get(port, target, results, key):
    """The whole answer to one request, stored in results[key]."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode())
            results[key] = read_to_end(s)
    except OSError:
        results[key] = b""


def answers(port, target):
    results = {}
    get(port, target, results, 0)
    return results[0].startswith(b"HTTP/1.1 200 ")


class Tunnel:
    """A WebSocket through the proxy, echoing once it is open."""

    def __init__(self, port):
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.sock.sendall(("GET /ws/chat HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        check(parse(head)[0] == 101, "the tunnel is open (101)")
        self.sock.sendall(upstreams.ws_frame(b"ping", mask=True))
        check(upstreams.ws_read_frame(self.sock) == b"ping", "the tunnel echoes")
        self.closed_at = None
        threading.Thread(target=self._wait_end, daemon=True).start()

    def _wait_end(self):
        try:
            while self.sock.recv(4096):
                pass
        except OSError:
            pass
        self.closed_at = time.monotonic()

    def close(self):
        self.sock.close()


def timed_quit(q):
    """Seconds from "quit" to the server's end; the launcher ends too."""
    start = time.monotonic()
    q.send("quit")
    line = q.wait_end("quit")
    took = time.monotonic() - start
    check(line == "QelHttpd ended: orderly stop", "an orderly stop")
    check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends with status 0")
    return took


def test_relayed_requests_finish(tmp):
    slow = Upstream(slow_answer)
    ws = Upstream(upstreams.ws_echo)
    root, port = installation(tmp, "finish", slow.port, ws.port)
    q = Launcher(root)
    try:
        wait_for(lambda: answers(port, "/warm.slow?0"), "the worker answers")
        tunnel = Tunnel(port)
        results = {}
        clients = [threading.Thread(target=get, args=(port, target, results, what))
                   for what, target in (("proxy", "/slow/x?proxied"), ("worker", "/w.slow?2000"))]
        for c in clients:
            c.start()
        time.sleep(QUIT_AFTER)
        quit_at = time.monotonic()
        timed_quit(q)
        for c in clients:
            c.join(WAIT_SECONDS)
        status, _, body = parse(results.get("proxy", b""))
        check(status == 200 and body == SLOW_BODY,
              "the proxied request gets its whole answer (%d bytes)" % len(results.get("proxy", b"")))
        status, _, body = parse(results.get("worker", b""))
        check(status == 200 and body == b"slept 2000\n",
              "the worker's request gets its whole answer (%d bytes)" % len(results.get("worker", b"")))
        wait_for(lambda: tunnel.closed_at is not None, "the tunnel is closed")
        check(tunnel.closed_at - quit_at < SLOW_SECONDS - QUIT_AFTER,
              "the tunnel is closed when the stop begins (%.2f s)" % (tunnel.closed_at - quit_at))
        tunnel.close()
        records = {(r["PATH"], r["QUERY"]): r["STATUS"] for r in root.access_log("relays")}
        check(records.get(("/slow/x", "proxied")) == 200, "the proxied request has its record")
        check(records.get(("/w.slow", "2000")) == 200, "the worker's request has its record")
    finally:
        q.close()
        slow.close()
        ws.close()


def test_tunnel_does_not_hold_the_stop(tmp):
    ws = Upstream(upstreams.ws_echo)
    took = {}
    try:
        for case in ("idle", "tunnel"):
            root, port = installation(tmp, "hold_" + case, ws.port, ws.port)
            q = Launcher(root)
            tunnel = None
            try:
                wait_for(lambda: answers(port, "/warm.slow?0"), "the worker answers")
                if case == "tunnel":
                    tunnel = Tunnel(port)
                took[case] = timed_quit(q)
            finally:
                q.close()
                if tunnel:
                    tunnel.close()
    finally:
        ws.close()
    extra = took["tunnel"] - took["idle"]
    check(extra <= TUNNEL_EXTRA_BOUND, "an open tunnel adds %.2f s to the stop (%.2f s without it)" %
          (extra, took["idle"]))


if __name__ == "__main__":
    sys.exit(run_tests("qels_stop_relays", [test_relayed_requests_finish, test_tunnel_does_not_hold_the_stop]))
