#!/usr/bin/env python3
"""Black-box test of the main server's connection intake and request head.

Runs inside a private network namespace and drives QelHttpd through the
stand-in launcher qels on an installation root in a temporary directory,
with raw sockets (and curl for a few paths):
  the head-reading limits (the 18-byte minimum, the 15872-byte head, the
  6144-byte request line) and the two waits (a head cut short is dropped
  after the 4-s receive wait, without an answer; a head that trickles in
  is answered 408 and closed 20 s after its first byte, a second more for
  each 500 bytes);
  pipelined requests answered in order, the 128-request budget of one
  connection, 100-continue for HTTP/1.1 only;
  a NUL or another control byte in a header value gives 400;
  request framing: an invalid or doubled Content-Length and
  Transfer-Encoding with Content-Length give 400, a body nobody read ends
  the connection after the answer (nothing behind it is answered);
  the path rules with traversal attempts against a secret file next to the
  document root, which is never served;
  the per-address connection limit (429) and the global cap (503) of a
  server whose open-file limit is held at 1024, which also counts the
  files being sent: readers that stall on large files get their file or
  the 503, never a silent close;
  the access log: one JSON line per logged request with the status sent,
  none for a site with "nolog".
On an ordinary site a missing file, a HEAD or a POST goes to the
application bridge, which has no worker here: 502.
The two slow cases run beside the others; every wait is bounded.
Exit status 0 means pass.
"""

import collections
import json
import os
import re
import resource
import select
import socket
import subprocess
import sys
import threading
import time

from qeltest import check, read
from qelroot import WAIT_SECONDS, Launcher, Root, accepts, descriptors, free_ports, run_with, wait_for, run_tests

SECRET = b"TOPSECRET-outside-the-root"
FILES = {
    "index.html": b"INDEX",
    "a b.txt": b"SPACE",
    "a+b.txt": b"PLUS",
    "File:Example.jpg": b"JPG",
    "sub/page.html": b"PAGE",
}
PER_ADDRESS = 6
# Each slow case and the limit test speak from an address of their own, so
# their connections never count against the others' per-address limit.
MAIN_SOURCE = "127.0.0.1"


class Response:
    def __init__(self, status, head, headers, body):
        self.status = status
        self.head = head
        self.headers = headers
        self.body = body

    def closes(self):
        return self.headers.get("connection", "").lower() == "close"


class Conn:
    """A raw client connection that reads responses one at a time."""

    def __init__(self, port, source=MAIN_SOURCE, timeout=WAIT_SECONDS):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        self.eof = False
        self.timed_out = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        if self.eof:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        except socket.timeout:
            self.timed_out = True
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def response(self, head_request=False):
        """The next response, or None when the connection ends first."""
        while b"\r\n\r\n" not in self.buf:
            if not self._more():
                return None
        end = self.buf.index(b"\r\n\r\n") + 4
        head = self.buf[:end].decode("latin-1")
        self.buf = self.buf[end:]
        lines = head.split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        if head_request or status < 200 or status in (204, 304):
            return Response(status, head, headers, b"")
        if "content-length" in headers:
            length = int(headers["content-length"])
            while len(self.buf) < length:
                if not self._more():
                    break
            body, self.buf = self.buf[:length], self.buf[length:]
        else:
            while self._more():
                pass
            body, self.buf = self.buf, b""
        return Response(status, head, headers, body)

    def closed_silently(self):
        """The server ends the connection and sends nothing more."""
        while self._more():
            pass
        return self.eof and not self.timed_out and not self.buf


def get(target, port=None, extra=""):
    host = "Host: 127.0.0.1:%d\r\n" % port if port else ""
    return ("GET %s HTTP/1.1\r\n%s%s\r\n" % (target, host, extra)).encode("latin-1")


def one(port, request, source=MAIN_SOURCE):
    with Conn(port, source) as c:
        c.send(request)
        return c.response()


def lay_out(root):
    www = os.path.join(root.path, "www")
    for name, body in FILES.items():
        path = os.path.join(www, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
    # Next to the document root: every traversal aims at it.
    with open(os.path.join(root.path, "secret.txt"), "wb") as f:
        f.write(SECRET)


# ---------------------------------------------------------------- slow cases

def slow_cases(port):
    """Starts the 4-s and the 15-s case; returns a function that joins them
    and checks their outcome."""
    results = {}

    def cut_short():
        # 17 bytes, even with an empty line, are not yet a head.
        with Conn(port, "127.0.0.5", timeout=12) as c:
            c.send(b"GET /a HTTP/1\r\n\r\n")
            start = time.monotonic()
            silent = c.closed_silently()
            results["cut"] = (silent, time.monotonic() - start)

    def trickle():
        with Conn(port, "127.0.0.6") as c:
            c.send(b"GET /index.html HTTP/1.1\r\nX-Slow: ")
            start = time.monotonic()
            outcome = "still open"
            while time.monotonic() - start < 25:
                ready, _, _ = select.select([c.sock], [], [], 2.0)
                if ready:
                    outcome = "closed silently" if c.closed_silently() else c.buf[:12].decode("latin-1")
                    break
                try:
                    c.send(b"x")
                except (BrokenPipeError, ConnectionResetError):
                    outcome = "closed silently" if c.closed_silently() else c.buf[:12].decode("latin-1")
                    break
            results["trickle"] = (outcome, time.monotonic() - start)

    threads = [threading.Thread(target=cut_short, daemon=True), threading.Thread(target=trickle, daemon=True)]
    for t in threads:
        t.start()

    def finish():
        for t in threads:
            t.join(timeout=30)
        silent, took = results.get("cut", (False, -1))
        check(silent and 3.0 <= took <= 9.0, "17 bytes then silence: closed without an answer after the "
                                              "4-s wait (%.1f s)" % took)
        outcome, took = results.get("trickle", ("no result", -1))
        check(outcome == "HTTP/1.1 408" and 18.0 <= took <= 25.0,
              "a head trickling in a byte every 2 s: %s after %.1f s (deadline 20 s)" % (outcome, took))

    return finish


# ------------------------------------------------------------- head limits

def test_head_limits(port):
    check(one(port, b"GET / HTTP/1.1\r\n\r\n").body == b"INDEX", "the shortest head (18 bytes) is answered")

    prefix = b"GET /index.html HTTP/1.1\r\nX-Fill: "
    for size, status in ((15872, 200), (15873, 400)):
        head = prefix + b"a" * (size - len(prefix) - 4) + b"\r\n\r\n"
        r = one(port, head)
        check(r is not None and r.status == status, "a head of %d bytes: %d" % (size, status))
        if status == 400:
            check(b"The request data too long ..." in r.body and r.closes(), "  with the too-long page, closing")

    for size, status in ((6144, 200), (6145, 400)):
        start, end = b"GET /index.html?q=", b" HTTP/1.1"
        line = start + b"x" * (size - len(start) - len(end)) + end
        r = one(port, line + b"\r\n\r\n")
        check(r is not None and r.status == status, "a request line of %d bytes: %d" % (size, status))

    cases = (
        # (request, status, what)
        (b"GET /\r\n\r\nXXXXXXXXXXXX", 400, "a head shorter than 18 bytes with more bytes behind it"),
        (b"XYZW / HTTP/1.1\r\n\r\n", 501, "an unknown method"),
        (b"GET / HTTP/2.0\r\n\r\n", 501, "an 8-byte version this server does not speak"),
        (b"GET / HTTP/1.10\r\n\r\n", 505, "a 9-byte version"),
        (b"GET /a\x01b HTTP/1.1\r\n\r\n", 400, "a control byte in the request line"),
        (b"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, "a header name with a blank"),
        (b"GET / HTTP/1.1\r\nX-Id: a\x00b\r\n\r\n", 400, "a NUL in a header value"),
        (b"GET / HTTP/1.1\r\nX-Id: a\x1bb\r\n\r\n", 400, "an escape byte in a header value"),
    )
    for request, status, what in cases:
        with Conn(port) as c:
            c.send(request)
            r = c.response()
            check(r is not None and r.status == status and r.closes() and c.closed_silently(),
                  "%s: %d and close" % (what, status))


# ------------------------------------------------- keep-alive and pipelining

def test_pipelining(port):
    targets = [("/index.html", b"INDEX"), ("/a%20b.txt", b"SPACE"), ("/sub/page.html?x=1", b"PAGE"),
               ("http://127.0.0.1:%d/a+b.txt" % port, b"PLUS"), ("/File:Example.jpg", b"JPG"),
               ("/sub/./x/../page.html", b"PAGE")]
    with Conn(port) as c:
        c.send(b"".join(get(t, port) for t, _ in targets))
        bodies = [getattr(c.response(), "body", None) for _ in targets]
        check(bodies == [b for _, b in targets], "%d pipelined requests answered in order" % len(targets))
        c.send(get("/index.html", port))
        r = c.response()
        check(r is not None and r.body == b"INDEX" and not r.closes(), "the connection goes on after them")

    # Heads larger than the reads: the buffer is refilled behind a head cut
    # in two.
    with Conn(port) as c:
        pad = "X-Pad: %s\r\n" % ("p" * 250)
        order = [targets[i % 2] for i in range(100)]
        c.send(b"".join(get(t, port, pad) for t, _ in order))
        bodies = [getattr(c.response(), "body", None) for _ in order]
        check(bodies == [b for _, b in order], "100 pipelined heads of about 300 bytes answered in order")

    with Conn(port) as c:
        for byte in get("/a%20b.txt", port):
            c.send(bytes([byte]))
            time.sleep(0.005)
        r = c.response()
        check(r is not None and r.body == b"SPACE", "a head sent one byte at a time is answered")

    with Conn(port) as c:
        c.send(b"GET /index.html HTTP/1.0\r\n\r\n")
        r = c.response()
        check(r is not None and r.status == 200 and r.closes() and c.closed_silently(),
              "HTTP/1.0 without Connection: answered, then closed")
    with Conn(port) as c:
        c.send(b"GET /index.html HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /a+b.txt HTTP/1.0\r\n\r\n")
        first, second = c.response(), c.response()
        check(first is not None and not first.closes() and second is not None and second.body == b"PLUS",
              "HTTP/1.0 asking for keep-alive gets a second request answered")


def test_budget(port):
    with Conn(port) as c:
        c.send(b"GET /index.html HTTP/1.1\r\n\r\n" * 130)
        answers = [c.response() for _ in range(128)]
        check(all(r is not None and r.status == 200 and r.body == b"INDEX" for r in answers),
              "128 pipelined requests on one connection answered")
        check(not any(r.closes() for r in answers[:127]) and answers[127].closes(),
              "only the 128th answer carries Connection: close")
        check(c.closed_silently(), "the 129th and 130th requests are never answered")


def test_continue(port):
    with Conn(port) as c:
        c.send(b"POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
        interim = c.response()
        check(interim is not None and interim.head == "HTTP/1.1 100 Continue\r\n\r\n",
              "HTTP/1.1 with Expect: 100-continue gets the interim answer first")
        c.send(b"hello")
        r = c.response()
        check(r is not None and r.status == 502, "  then the POST goes to the bridge (502)")
    with Conn(port) as c:
        # The head shrinks when "Expect" is taken out: the request behind it
        # must still be found.
        c.send(b"GET /index.html HTTP/1.1\r\nExpect: 100-Continue\r\nX-After: 1\r\n\r\n" + get("/a+b.txt"))
        interim, r, after = c.response(), c.response(), c.response()
        check(interim is not None and interim.status == 100 and r is not None and r.body == b"INDEX" and
              after is not None and after.body == b"PLUS",
              "a GET with the expectation: 100, then the file, then the request pipelined behind it")
    with Conn(port) as c:
        c.send(b"POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello")
        r = c.response()
        check(r is not None and r.status == 502, "HTTP/1.0 with the expectation gets no interim answer")


# ----------------------------------------------------------------- framing

def test_framing(port):
    bad = (
        ("Content-Length: abc", "letters"),
        ("Content-Length: -5", "negative"),
        ("Content-Length: +5", "a sign"),
        ("Content-Length: 5 5", "two numbers"),
        ("Content-Length: 99999999999999999999", "beyond 64 bits"),
        ("Content-Length: 5\r\nContent-Length: 6", "two that differ"),
        ("Transfer-Encoding: chunked\r\nContent-Length: 5", "Transfer-Encoding with Content-Length"),
    )
    for header, what in bad:
        with Conn(port) as c:
            c.send(("GET /index.html HTTP/1.1\r\n%s\r\n\r\nhello" % header).encode())
            r = c.response()
            check(r is not None and r.status == 400 and r.closes() and c.closed_silently(),
                  "Content-Length (%s): 400 and close" % what)

    smuggled = b"GET /a+b.txt HTTP/1.1\r\n\r\n"
    carriers = (
        (b"GET /index.html HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(smuggled) + smuggled, "a body"),
        (b"GET /index.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, "a chunked body"),
        (b"GET /index.html HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + smuggled, "a body not yet complete"),
    )
    for request, what in carriers:
        with Conn(port) as c:
            c.send(request)
            r = c.response()
            check(r is not None and r.body == b"INDEX" and r.closes(), "a request with %s nobody read is "
                                                                       "answered with Connection: close" % what)
            check(c.closed_silently(), "  and the request inside its body is never answered")


# -------------------------------------------------------------------- paths

def test_paths(port):
    # (target, status, body of a 200); 502: a safe path with no file (the
    # overlong forms stay bytes, never '.' or '/').
    table = (
        ("/a%20b.txt", 200, b"SPACE"),
        ("/a+b.txt", 200, b"PLUS"),
        ("/a%2bb.txt", 200, b"PLUS"),
        ("/File:Example.jpg", 200, b"JPG"),
        ("/sub%2fpage.html", 200, b"PAGE"),
        ("/sub\\page.html", 200, b"PAGE"),
        ("//sub///page.html", 200, b"PAGE"),
        ("/sub/../sub/./page.html", 200, b"PAGE"),
        ("/x/.../sub/page.html", 200, b"PAGE"),
        ("http://127.0.0.1:%d/File:Example.jpg" % port, 200, b"JPG"),
        ("HTTP://127.0.0.1:%d/index.html" % port, 200, b"INDEX"),
        ("/..", 403, None),
        ("/../secret.txt", 403, None),
        ("/sub/../../secret.txt", 403, None),
        ("/%2e%2e/secret.txt", 403, None),
        ("/.%2E/secret.txt", 403, None),
        ("/sub/..%2f..%2fsecret.txt", 403, None),
        ("/sub%2f%2e%2e%2f%2e%2e%2fsecret.txt", 403, None),
        ("/..\\secret.txt", 403, None),
        ("/sub\\..\\..\\secret.txt", 403, None),
        ("/sub%5c..%5c..%5csecret.txt", 403, None),
        ("/..../secret.txt", 403, None),
        ("/c:/secret.txt", 403, None),
        ("/x/file:/secret.txt", 403, None),
        ("/index.html%3f.txt", 403, None),
        ("http://elsewhere/index.html", 403, None),
        ("http://127.0.0.1:%d/../secret.txt" % port, 403, None),
        ("/%c0%ae%c0%ae/secret.txt", 502, None),
        ("/%c0%ae%c0%ae%c0%afsecret.txt", 502, None),
        # A segment that starts with a dot is an attack signature.
        ("/..%c0%afsecret.txt", 403, None),
        ("/%e0%80%ae%e0%80%ae/secret.txt", 502, None),
        ("/index.html%00.txt", 400, None),
        ("/a%0d%0aX-Injected:%20y", 400, None),
        ("/a%09b", 400, None),
        ("/a%7f", 400, None),
        ("/sub/%01/../page.html", 400, None),
    )
    for target, status, body in table:
        with Conn(port) as c:
            c.send(get(target, port))
            r = c.response()
            got = r.status if r else None
            ok = got == status and SECRET not in (r.body if r else b"")
            if status == 200:
                ok = ok and r.body == body
            else:
                ok = ok and r.closes() and c.closed_silently()
            check(ok, "%-40s -> %s (want %d)" % (target, got, status))

    for args, want in ((["--path-as-is", "/../secret.txt"], "403"), (["--path-as-is", "/sub/%2e%2e/../secret.txt"],
                                                                      "403"),
                       (["/a%20b.txt"], "200 SPACE"), (["/a+b.txt"], "200 PLUS")):
        url = "http://127.0.0.1:%d%s" % (port, args[-1])
        done = subprocess.run(["curl", "-s", "-m", "5", "-w", "%{http_code}"] + args[:-1] + [url],
                              stdout=subprocess.PIPE, timeout=10)
        out = done.stdout
        code, body = out[-3:].decode(), out[:-3]
        check(SECRET not in out and (code + (" " + body.decode() if body else "")) == want,
              "curl %s -> %s" % (" ".join(args), want))


# --------------------------------------------------------- connection limits

def test_per_address_limit(port):
    source = "127.0.0.9"
    held = []
    try:
        for _ in range(PER_ADDRESS):
            c = Conn(port, source)
            held.append(c)
            c.send(get("/index.html"))
            r = c.response()
            check(r is not None and r.status == 200, "held connection %d from %s admitted" % (len(held), source))
        with Conn(port, source) as c:
            c.send(get("/index.html"))
            r = c.response()
            check(r is not None and r.status == 429 and r.closes() and c.closed_silently(),
                  "connection %d from the same address: 429 and close" % (PER_ADDRESS + 1))
        r = one(port, get("/index.html"), "127.0.0.10")
        check(r is not None and r.status == 200, "another address is admitted meanwhile")
        held.pop().close()

        def admitted():
            return getattr(one(port, get("/index.html"), source), "status", None) == 200
        wait_for(admitted, "a connection closed frees its place")
    finally:
        for c in held:
            c.close()


def raise_own_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, 4096):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))


def hold_open_files(root, limit):
    """The launcher (and so the server) runs with an open-file limit it
    cannot raise: without CAP_SYS_RESOURCE the hard limit stays."""
    real = os.path.join(root.path, "qels.real")
    os.rename(os.path.join(root.path, "qels"), real)
    with open(os.path.join(root.path, "qels"), "w") as f:
        f.write('#!/bin/sh\nulimit -n %d && exec setpriv --bounding-set=-sys_resource "%s" "$@"\n' % (limit, real))
    os.chmod(os.path.join(root.path, "qels"), 0o755)
    raise_own_file_limit()


def held_connections(port):
    """The server's connections on port that a process still holds: as the
    kernel lists them, without the listener and without those closed
    already (no inode)."""
    held = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] != "0A" and fields[9] != "0":
                    held += 1
    return held


def descriptor_kinds(pid):
    """How many descriptors of each kind pid holds: sockets together,
    everything else by what it names."""
    return collections.Counter("socket" if t.startswith("socket:") else t for t in descriptors(pid).values())


def extra_descriptors(pid, base, connections):
    """What pid holds beyond its descriptors in base and the connections."""
    now = descriptor_kinds(pid)
    now.subtract(base)
    now["socket"] -= connections
    return {t: n for t, n in now.items() if n > 0}


def wait_admitted(port, source, what):
    wait_for(lambda: getattr(one(port, get("/index.html"), source), "status", None) == 200, what)


def test_connection_cap(tmp):
    """A server held at 1024 open files admits 1024 - 128 connections."""
    root = Root(tmp, "capped", aspd=False)
    port = free_ports(1)[0]
    root.site("alpha", port, "nolog = yes\n")
    lay_out(root)
    hold_open_files(root, 1024)
    cap = 1024 - 128

    def body(q):
        wait_for(lambda: accepts(port), "the capped server is up")
        # The cap counts every descriptor the server holds, not only these
        # connections: the readiness probe's until the server has closed
        # it, and the file another request is reading while a connection
        # is admitted. So the probe's close is awaited first, and each place
        # is taken once the requests before it have been answered.
        wait_for(lambda: held_connections(port) == 0, "the readiness probe's connection is closed")
        base = descriptor_kinds(q.httpd_pid)
        conns = []
        try:
            answered = 0
            for i in range(cap):
                if i == cap - 1:
                    # The last place is free only once nothing else the
                    # server counts is open: a file or a closing connection
                    # of the requests before may outlast their answers.
                    deadline = time.monotonic() + WAIT_SECONDS
                    while extra_descriptors(q.httpd_pid, base, i) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    print("     the server's descriptors besides its own and the %d connections: %r"
                          % (i, extra_descriptors(q.httpd_pid, base, i)), flush=True)
                # Spread over addresses, no per-address limit is set anyway.
                c = Conn(port, "127.0.1.%d" % (1 + i % 200))
                conns.append(c)
                c.send(get("/index.html"))
                answered += getattr(c.response(), "status", None) == 200
            check(answered == cap, "%d connections held open, each answered (%d)" % (cap, answered))
            with Conn(port, "127.0.2.1") as c:
                c.send(get("/index.html"))
                r = c.response()
                check(r is not None and r.status == 503 and r.closes() and c.closed_silently(),
                      "one more: 503 with Connection: close (%s)" % (r.head.split("\r\n")[0] if r else None))
        finally:
            for c in conns:
                c.close()

        wait_admitted(port, "127.0.2.1", "below the cap again: admitted")

    run_with(root, body)


OVER_CAP_NOTICE = b"The number of connections exceeds the server's limit."
STALLED_FILES = 600
STALLED_SIZE = 5 * 1024 * 1024


def stalled_reader(port, path, source):
    """A client with a 4 KB receive buffer that asks for path and reads no
    more than the answer's head: a file being sent stays open meanwhile.
    Returns the status (None: closed without an answer) and the socket."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(WAIT_SECONDS)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(get(path))
    got = b""
    try:
        while b"\r\n\r\n" not in got and len(got) < 65536:
            chunk = sock.recv(4096)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else None
    return status, got, sock


def test_descriptor_cap(tmp):
    """A server held at 1024 open files counts the files it sends against
    its cap: readers that stall on large files, each its own file, never
    make it run out of descriptors; every client gets its file or the 503."""
    root = Root(tmp, "files")
    port = free_ports(1)[0]
    root.site("alpha", port, "nolog = yes\n")
    lay_out(root)
    big = os.path.join(root.path, "www", "big")
    os.makedirs(big)
    with open(os.path.join(big, "0.bin"), "wb") as f:
        f.write(b"\x5a" * STALLED_SIZE)
    # Names of one file: each is opened on its own.
    for i in range(1, STALLED_FILES):
        os.link(os.path.join(big, "0.bin"), os.path.join(big, "%d.bin" % i))
    hold_open_files(root, 1024)

    def body(q):
        wait_for(lambda: accepts(port), "the server held at 1024 files is up")
        socks = []
        statuses = []
        try:
            for i in range(STALLED_FILES):
                status, got, sock = stalled_reader(port, "/big/%d.bin" % i, "127.0.3.%d" % (1 + i % 200))
                socks.append(sock)
                statuses.append(status if status != 503 or got.endswith(OVER_CAP_NOTICE) else "other 503")
            sent = statuses.count(200)
            refused = statuses.count(503)
            check(sent + refused == STALLED_FILES and refused > 0 and sent > 100,
                  "%d stalled readers: each got its file (%d) or the 503 (%d), none a silent close: %r"
                  % (STALLED_FILES, sent, refused, sorted(set(map(str, statuses)))))
            with Conn(port, "127.0.4.1", timeout=3) as c:
                c.send(get("/index.html"))
                r = c.response()
                check(r is not None and (r.status == 200 or (r.status == 503 and r.body == OVER_CAP_NOTICE)),
                      "a new client gets its page or the 503 at once (%s)" % (r.head.split("\r\n")[0] if r else None))
        finally:
            for sock in socks:
                sock.close()

        wait_admitted(port, "127.0.4.2", "the readers gone: admitted again")
        check(not root.log_has("out of descriptors"), "accepting never ran out of descriptors")

    run_with(root, body)


# --------------------------------------------------------------- access log

# Pairs of requests on one connection whose lines must keep their order.
LOGGED_PAIRS = 8


def test_access_log_requests(logged, silent):
    with Conn(logged) as c:
        statuses = []
        for _ in range(LOGGED_PAIRS):
            c.send(get("/index.html"))
            first = c.response()
            c.send(get("/index.html?x=1&amp;y=%22", extra="If-None-Match: %s\r\n" % first.headers["etag"]))
            again = c.response()
            statuses += [first.status, again.status]
        check(statuses == [200, 304] * LOGGED_PAIRS, "logged site: 200, then 304 for its ETag, %d times" % LOGGED_PAIRS)
    check(one(logged, get("/missing.txt")).status == 502, "logged site: a missing file, 502")
    check(one(logged, get("/../secret.txt")).status == 403, "logged site: a refused path, 403")
    check(one(silent, get("/index.html")).status == 200, "site with nolog answers")


def check_access_log(root):
    lines = read(os.path.join(root.path, "logs", "beta")).decode().splitlines()
    records = [json.loads(line) for line in lines]
    check(records and all(list(r) == ["DATE", "UIP", "HOST", "VERB", "PATH", "QUERY", "STATUS", "TIME"]
                          for r in records), "every line is one JSON object with its eight keys in order")
    # The start-up probe asked for "/" once.
    asked = [(r["PATH"], r["QUERY"], r["STATUS"]) for r in records if r["PATH"] != "/"]
    want = [("/index.html", "", 200), ("/index.html", "x=1&y=%22", 304)] * LOGGED_PAIRS + [("/missing.txt", "", 502)]
    check(asked == want and len(records) == len(want) + 1,
          "one line per logged request with the status sent, in the order of each connection's requests "
          "(none for the refused path): %r" % asked)
    check(all(re.match(r"^\d{3,}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d$", r["DATE"]) and
              r["UIP"] == "127.0.0.1" and r["HOST"] == "127.0.0.1" and r["VERB"] == "GET" and
              isinstance(r["TIME"], int) and r["TIME"] >= 0 for r in records),
          "date, client address, host, method and time: %r" % records[-1])
    check(read(os.path.join(root.path, "logs", "gamma")) == b"", "nothing logged for the site with nolog")

    records = [json.loads(line) for line in read(os.path.join(root.path, "logs", "alpha")).decode().splitlines()]
    refused = [r["PATH"] for r in records if r["STATUS"] == 403]
    check(len(records) > 128 and {r["STATUS"] for r in records} == {200, 403, 502} and
          refused == ["/..%c0%afsecret.txt"],
          "the busy site's %d lines parse; of its 403s only the signature's is logged" % len(records))


# --------------------------------------------------------------------- main

def test_main(tmp):
    root = Root(tmp, "main", aspd=False)
    alpha, beta, gamma = free_ports(3)
    with open(os.path.join(root.path, "qel.conf"), "a") as f:
        f.write("MaxConnPerIp = %d\n" % PER_ADDRESS)
    root.site("alpha", alpha)
    root.site("beta", beta)
    root.site("gamma", gamma, "nolog = yes\n")
    lay_out(root)

    def body(q):
        wait_for(lambda: accepts(alpha) and accepts(beta) and accepts(gamma), "the three sites are up")
        finish_slow = slow_cases(alpha)
        test_head_limits(alpha)
        test_pipelining(alpha)
        test_budget(alpha)
        test_continue(alpha)
        test_framing(alpha)
        test_paths(alpha)
        test_per_address_limit(alpha)
        test_access_log_requests(beta, gamma)
        finish_slow()
        # The stop sends what the sites' logs still hold.
        q.send("quit")
        q.wait_end("quit ends the server")
        check(q.proc.wait(timeout=WAIT_SECONDS) == 0, "launcher ends with the server")
        check_access_log(root)

    run_with(root, body)


def main():
    return run_tests("test_httpd_intake", [test_main, test_connection_cap, test_descriptor_cap])


if __name__ == "__main__":
    sys.exit(main())
