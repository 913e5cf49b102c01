#!/usr/bin/env python3
"""Black-box test of a QelAspd worker under a few hundred slow clients, with
its limits lowered through QEL_WORKER_LIMITS so that every wait is short.

Heads: 300 clients trickle request heads against an admission limit of 120.
The connections beyond the limit are answered the 74-byte busy reply at
once, on accepting, instead of waiting unanswered, and the system log tells
how many in a line a second at most; the heads being read get
408 once their deadline passes (2 s, up to 3 s as bytes arrive) and are
closed; afterwards a plain request is served again.

Bodies: 200 clients send a head at once and then trickle their bodies at
about 30 bytes/s against a minimum of 500 bytes/s after a 1.5 s grace
period: each gets 408 and is closed soon after the grace period, while a
plain request is served at once all along.

Every loop is bounded in count and time. Exit status 0 means pass.
"""

import os
import re
import selectors
import socket
import sys
import time

from qeltest import check
from qelroot import AspdManager, LogDaemon, Root, read_to_end, run_tests, unix_request, wait_for

BUSY = b"HTTP/1.1 503 Service unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
ECHO = b"GET /x.echo HTTP/1.1\r\nHost: slow.test\r\n\r\n"


class Slow:
    """Many clients on one selector: each connects, sends its first bytes,
    then one more piece every `pace` seconds until the worker answers and
    closes, or until the test's own deadline."""

    def __init__(self, sock_path, count, first, piece, pace):
        self.sel = selectors.DefaultSelector()
        self.piece = piece
        self.pace = pace
        self.answers = {}
        self.ended = {}
        self.start = time.monotonic()
        for i in range(count):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect(sock_path)
            s.setblocking(False)
            try:
                s.send(first)
            except OSError:
                pass
            self.answers[i] = b""
            self.sel.register(s, selectors.EVENT_READ, i)

    def open_count(self):
        return len(self.answers) - len(self.ended)

    def run(self, until, stop_when=None):
        """Reads answers and trickles until `until` (monotonic) or until
        stop_when() holds or every client was closed."""
        next_piece = time.monotonic() + self.pace
        while time.monotonic() < until and self.open_count() > 0:
            if stop_when and stop_when():
                return
            wait = max(0.0, min(next_piece, until) - time.monotonic())
            for key, _ in self.sel.select(timeout=wait):
                i = key.data
                try:
                    chunk = key.fileobj.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    self.answers[i] += chunk
                    continue
                self.ended[i] = time.monotonic() - self.start
                self.sel.unregister(key.fileobj)
                key.fileobj.close()
            if time.monotonic() >= next_piece:
                next_piece += self.pace
                for key in list(self.sel.get_map().values()):
                    try:
                        key.fileobj.send(self.piece)
                    except OSError:
                        pass

    def close(self):
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


def ask(path, data, timeout=5):
    """unix_request that still reads the answer when the worker answered
    and closed before the request was written whole."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            return read_to_end(s)
        except ConnectionResetError:
            return b""


def status_of(raw):
    parts = raw.split(b" ", 2)
    return int(parts[1]) if raw.startswith(b"HTTP/1.1 ") and len(parts) > 1 and parts[1].isdigit() else 0


def manager_for(tmp, name, limits, root=None):
    if root is None:
        root = Root(tmp, name)
        root.site(name, 80)
    m = AspdManager(root, name, env={"QEL_WORKER_LIMITS": limits})
    m.wait_workers(1, "one worker runs")
    wait_for(lambda: os.path.exists(m.sock), "the socket is there")
    wait_for(lambda: unix_request(m.sock, ECHO).startswith(b"HTTP/1.1 200 "), "the worker answers")
    return m


def test_slow_heads(tmp):
    root = Root(tmp, "slowheads")
    root.site("slowheads", 80)
    log = LogDaemon(root)
    try:
        slow_heads(manager_for(tmp, "slowheads", "first=5000,head=2000,headmax=3000,inflight=120", root), log)
    finally:
        log.close()


def slow_heads(m, log):
    try:
        clients = Slow(m.sock, 300, b"GET /x.echo HTTP/1.1\r\n", b"X", 0.5)
        try:
            # Those beyond the limit are answered on accepting, well before
            # any head deadline.
            clients.run(time.monotonic() + 1.5, stop_when=lambda: len(clients.ended) >= 180)
            busy = [i for i in clients.ended if clients.answers[i] == BUSY]
            check(len(busy) >= 170, "connections beyond the limit get the busy reply at once (%d of 300)" % len(busy))
            check(clients.open_count() >= 100, "the heads being read are still open (%d)" % clients.open_count())
            check(ask(m.sock, ECHO) == BUSY, "a plain request meanwhile gets the busy reply too")
            clients.run(time.monotonic() + 8)
            check(clients.open_count() == 0, "every slow head was closed (%d left)" % clients.open_count())
            timed_out = [i for i in clients.ended if status_of(clients.answers[i]) == 408]
            check(len(timed_out) + len([i for i in clients.ended if clients.answers[i] == BUSY]) == 300,
                  "each got either the busy reply or 408 (%d got 408)" % len(timed_out))
            late = max(clients.ended[i] for i in timed_out)
            check(1.8 <= min(clients.ended[i] for i in timed_out) and late < 5,
                  "the heads were closed at their deadline (last after %.1f s)" % late)
        finally:
            clients.close()
        wait_for(lambda: unix_request(m.sock, ECHO).startswith(b"HTTP/1.1 200 "),
                 "afterwards a plain request is served again", timeout=5)
        # One plain request after a quiet second tells the last of them.
        time.sleep(1.1)
        check(unix_request(m.sock, ECHO).startswith(b"HTTP/1.1 200 "), "and once more a second later")
        answered = 1 + sum(1 for a in clients.answers.values() if a == BUSY)

        def told():
            lines = [line for line in log.text().splitlines() if "answered busy (503)" in line]
            return lines, sum(int(re.search(r": (\d+) connections? answered busy", line).group(1)) for line in lines)

        deadline = time.monotonic() + 5
        while told()[1] < answered and time.monotonic() < deadline:
            time.sleep(0.05)
        lines, count = told()
        check(count >= answered, "the system log counts every busy answer: %d of %d (%r)" % (count, answered, lines))
        check(2 <= len(lines) <= 5 and count <= answered + 5,
              "in a line a second at most, naming the site and limit: %d lines telling %d (%r)" % (len(lines), count, lines))
        check(all("site slowheads: " in line and "limit of 120" in line for line in lines), "each names the site and limit")
    finally:
        m.close()


def test_slow_bodies(tmp):
    m = manager_for(tmp, "slowbodies", "first=5000,body=1500,rate=500,inflight=400")
    try:
        head = b"POST /x.echo HTTP/1.1\r\nHost: slow.test\r\nContent-Length: 100000\r\n\r\n"
        clients = Slow(m.sock, 200, head + b"x" * 10, b"x" * 10, 0.3)
        try:
            clients.run(time.monotonic() + 0.5)
            check(clients.open_count() == 200, "200 slow bodies are being read")
            start = time.monotonic()
            plain = unix_request(m.sock, ECHO, timeout=5)
            check(plain.startswith(b"HTTP/1.1 200 ") and time.monotonic() - start < 2,
                  "a plain request is served at once beside them")
            clients.run(time.monotonic() + 8)
            check(clients.open_count() == 0, "every slow body was closed (%d left)" % clients.open_count())
            statuses = [status_of(a) for a in clients.answers.values()]
            check(statuses.count(408) == 200, "each got 408 (%r)" % sorted(set(statuses)))
            times = sorted(clients.ended.values())
            check(times[0] >= 1.4 and times[-1] < 5, "closed once the grace period was over (%.1f to %.1f s)"
                  % (times[0], times[-1]))
        finally:
            clients.close()
        check(unix_request(m.sock, ECHO).startswith(b"HTTP/1.1 200 "), "afterwards a plain request is served")
    finally:
        m.close()


if __name__ == "__main__":
    sys.exit(run_tests("aspd_slow_clients", [test_slow_heads, test_slow_bodies]))
