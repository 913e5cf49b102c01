#!/usr/bin/env python3
"""Black-box test of site reloads while clients keep requesting.

Runs inside a private network namespace and drives QelHttpd through the
stand-in launcher qels ("load NAME" asks the server to read a site file
again). Four sites: "solo" alone on its port, "front" and "side" sharing
another port (told apart by host name), and "relay", a reverse proxy on a
third port. While client threads request a file from "solo", "front" and
"relay" (new connections and kept-alive ones), the test rewrites the three
reloaded sites' files, switching their root between two directories whose
files differ (for "relay": its target between two upstreams that answer
like those files), and reloads them 20 times in ~10 s:
  every answer is a 200 with one of the two bodies, no connection is
  refused or cut, the last reload's root is the one served afterwards,
  and the access log holds a line for every answered request of "solo".
Then a lone site switched to HTTPS and back serves TLS and then plain
HTTP on the same port, and a site moved to another port leaves its old
port closed. Every loop and wait is bounded.
Exit status 0 means pass.
"""

import os
import re
import socket
import ssl
import sys
import threading
import time

import upstreams
from qelroot import Root, accepts, certificate, free_ports, refuses, run_tests, run_with, wait_for
from qeltest import check, read

RELOADS = 20
RELOAD_GAP = 0.5
BODIES = {b"one\n", b"two\n"}


def write(path, text):
    """Replaces the file in one step: the server never reads half of it (a
    name starting with "." is no site)."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, "." + name + ".new")
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


def site_text(root, port, which, extra=""):
    return "port = %d\nroot = /:%s/%s\n%s" % (port, root.path, which, extra)


def parse_answer(data):
    """(status, body) of one answer with a Content-Length; None when cut."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ")
    if len(parts) < 2 or not parts[1].isdigit():
        return None
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if len(rest) < length:
        return None
    return int(parts[1]), rest[:length]


def read_answer(s, pending=b""):
    """Reads one answer from a kept-alive connection: (status, body, the
    bytes after it) or None when the connection ended first."""
    data = pending
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        got = parse_answer(data)
        if got is not None:
            head_end = data.index(b"\r\n\r\n") + 4
            return got[0], got[1], data[head_end + len(got[1]):]
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    return None


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {"ok": 0, "refused": 0, "cut": 0, "other": 0}
        self.others = []
        self.bodies = set()

    def add(self, kind, detail=None):
        with self.lock:
            self.counts[kind] += 1
            if kind == "other" and len(self.others) < 5:
                self.others.append(detail)
            if kind == "ok":
                self.bodies.add(detail)


def classify(tally, got):
    if got is None:
        tally.add("cut")
    elif got[0] == 200 and got[1] in BODIES:
        tally.add("ok", got[1])
    else:
        tally.add("other", got[:2])


def fresh_connections(port, host, tally, stop):
    """One request per connection, so a missing listener shows."""
    request = ("GET /f.txt HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode()
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                classify(tally, read_answer(s))
        except ConnectionRefusedError:
            tally.add("refused")
        except (ConnectionResetError, socket.timeout, BrokenPipeError):
            tally.add("cut")


def kept_alive(port, host, tally, stop):
    """Requests one after the other on a connection, 100 each (below the
    server's keep-alive budget), so requests span the reloads."""
    request = ("GET /f.txt HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                pending = b""
                for _ in range(100):
                    if stop.is_set():
                        break
                    s.sendall(request)
                    got = read_answer(s, pending)
                    if got is None:
                        tally.add("cut")
                        break
                    pending = got[2]
                    classify(tally, got[:2])
        except ConnectionRefusedError:
            tally.add("refused")
        except (ConnectionResetError, socket.timeout, BrokenPipeError):
            tally.add("cut")


def get(port, host):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET /f.txt HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
        return read_answer(s)


def relay_text(port, target):
    return "port = %d\nroot = none\nproxy = / http://127.0.0.1:%d/\n" % (port, target)


def answers_with(body):
    """An upstream script: every request of the connection gets body."""
    def script(conn, upstream):
        while True:
            if not upstreams.read_request(conn, timeout=15):
                return
            conn.sendall(upstreams.answer(body))
    return script


def test_reload_under_load(tmp):
    root = Root(tmp, "reload", aspd=False)
    for which, body in (("one", b"one\n"), ("two", b"two\n")):
        os.makedirs(os.path.join(root.path, which))
        with open(os.path.join(root.path, which, "f.txt"), "wb") as f:
            f.write(body)
    solo_port, shared_port, relay_port = free_ports(3)
    solo = os.path.join(root.siteconf, "solo")
    front = os.path.join(root.siteconf, "front")
    relay = os.path.join(root.siteconf, "relay")
    targets = {which: upstreams.Upstream(answers_with(body)) for which, body in (("one", b"one\n"), ("two", b"two\n"))}
    write(relay, relay_text(relay_port, targets["one"].port))
    write(solo, site_text(root, solo_port, "one"))
    write(front, site_text(root, shared_port, "one", "host = front.test\n"))
    write(os.path.join(root.siteconf, "side"), site_text(root, shared_port, "two", "host = side.test\n"))

    def body(q):
        wait_for(lambda: accepts(solo_port) and accepts(shared_port) and accepts(relay_port), "the sites' ports accept")
        tallies = {"solo": Tally(), "front": Tally(), "relay": Tally()}
        stop = threading.Event()
        threads = []
        for name, port, host in (("solo", solo_port, "127.0.0.1"), ("front", shared_port, "front.test"),
                                 ("relay", relay_port, "relay.test")):
            for work in (fresh_connections, fresh_connections, kept_alive):
                threads.append(threading.Thread(target=work, args=(port, host, tallies[name], stop), daemon=True))
        for t in threads:
            t.start()
        started = time.monotonic()
        last = "one"
        for i in range(RELOADS):
            time.sleep(RELOAD_GAP)
            last = "two" if i % 2 == 0 else "one"
            write(solo, site_text(root, solo_port, last))
            write(front, site_text(root, shared_port, last, "host = front.test\n"))
            write(relay, relay_text(relay_port, targets[last].port))
            q.send("load solo")
            q.send("load front")
            q.send("load relay")
        time.sleep(RELOAD_GAP)
        stop.set()
        for t in threads:
            t.join(timeout=30)
        check(not any(t.is_alive() for t in threads), "client threads ended")
        print("     %d reloads of each site in %.1f s" % (RELOADS, time.monotonic() - started), flush=True)
        for name, tally in tallies.items():
            c = tally.counts
            print("     %s: %d x 200, %d refused, %d cut, %d other %r"
                  % (name, c["ok"], c["refused"], c["cut"], c["other"], tally.others), flush=True)
        for name, tally in tallies.items():
            c = tally.counts
            check(c["ok"] >= 100, "%s: requests were answered during the reloads" % name)
            check(c["refused"] == 0, "%s: no connection refused" % name)
            check(c["cut"] == 0, "%s: no connection cut without an answer" % name)
            check(c["other"] == 0, "%s: no answer other than 200" % name)
            check(tally.bodies == BODIES, "%s: both roots were served" % name)

        for name in ("solo", "front", "relay"):
            wait_for(lambda: read(root.sys_log).count(("Load or reload site: %s\n" % name).encode()) == RELOADS,
                     "%s: every reload logged" % name)
        expected = b"%s\n" % last.encode()
        check(get(solo_port, "127.0.0.1")[1] == expected, "solo: the last reload's root is served")
        check(get(shared_port, "front.test")[1] == expected, "front: the last reload's root is served")
        check(get(relay_port, "relay.test")[1] == expected, "relay: the last reload's target answers")
        check(get(shared_port, "side.test")[1] == b"two\n", "side: the other site on the port is unchanged")

        # The stop sends what the sites hold; every answered request of the
        # reloaded site has its line (or is counted as dropped).
        q.send("quit")
        q.wait_end("quit ends the server")
        q.proc.wait(timeout=30)  # and with it the log daemon, which writes what it holds
        lines = read(os.path.join(root.path, "logs", "solo")).count(b'"PATH":"/f.txt"')
        drops = sum(int(n) for n in re.findall(rb"dropped (\d+) access-log records for site solo\n",
                                               read(root.sys_log)))
        answered = tallies["solo"].counts["ok"] + 1  # and the check of the last root
        check(lines + drops == answered, "solo: %d access-log lines + %d drops for %d answers" % (lines, drops, answered))

    try:
        run_with(root, body)
    finally:
        for target in targets.values():
            target.close()


def tls_get(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="flip.test") as s:
                s.sendall(b"GET /f.txt HTTP/1.1\r\nHost: flip.test\r\nConnection: close\r\n\r\n")
                return read_answer(s)
    except (OSError, ssl.SSLError):
        return None


def test_listener_changes(tmp):
    root = Root(tmp, "listeners", aspd=False)
    os.makedirs(os.path.join(root.path, "one"))
    with open(os.path.join(root.path, "one", "f.txt"), "wb") as f:
        f.write(b"one\n")
    cert, key = certificate(root.path, "flip.test")
    port, moved = free_ports(2)
    flip = os.path.join(root.siteconf, "flip")
    write(flip, site_text(root, port, "one"))
    tls = "usehttps = yes\nssl = {certificate=%s;certificatekey=%s}\n" % (cert, key)

    def plain_ok(p):
        try:
            got = get(p, "flip.test")
        except OSError:
            return False
        return got is not None and got[:2] == (200, b"one\n")

    def body(q):
        wait_for(lambda: plain_ok(port), "plain site up")
        write(flip, site_text(root, port, "one", tls))
        q.send("load flip")
        wait_for(lambda: (tls_get(port) or (0, b""))[:2] == (200, b"one\n"), "switched to HTTPS: the port speaks TLS")
        write(flip, site_text(root, port, "one"))
        q.send("load flip")
        wait_for(lambda: plain_ok(port), "switched back: the port speaks plain HTTP")
        write(flip, site_text(root, moved, "one"))
        q.send("load flip")
        wait_for(lambda: plain_ok(moved), "moved: the new port serves the site")
        wait_for(lambda: refuses(port), "moved: the old port is closed")
        os.unlink(flip)
        q.send("load flip")
        wait_for(lambda: refuses(moved), "file gone: the site is unloaded and its port closed")
        check(read(root.sys_log).count(b"Load or reload site: flip\n") == 3, "three reloads logged, not the failed one")

    run_with(root, body)


def main():
    return run_tests("test_httpd_reload", [test_reload_under_load, test_listener_changes])


if __name__ == "__main__":
    sys.exit(main())
