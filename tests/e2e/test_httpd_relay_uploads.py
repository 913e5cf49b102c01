#!/usr/bin/env python3
"""Black-box test of answers that break off while the client still uploads,
driven through qels inside a private network namespace with lowered request
time-outs (QEL_HTTPD_TIMEOUTS). 16 HTTP/1.0 and 16 HTTP/1.1 clients at once
each POST 20 MB (Content-Length) and read the answer as they send:
  through the reverse proxy to targets that read only the head, answer 200
  with 500,000 bytes and then reset: without a length, chunked without the
  last chunk, and without a length over TLS; and to one that answers
  without a length and ends in order while the upload still runs (an
  answer is whole at the upstream's close only once it had the whole
  body);
  to the site's QelAspd workers echoing the upload, killed with SIGKILL
  while the uploads run;
  to a target that answers at once without a length and then waits, while
  the upload crawls below the minimum rate (the relay's 408 comes after the
  answer started, so it can only cut it).
No cut may look whole: an HTTP/1.0 client's connection ends with a reset
(never a clean end), an HTTP/1.1 client's chunked body without its last
chunk. The counts per case are printed. Every wait is bounded. Exit status
0 means pass.
"""

import os
import signal
import socket
import struct
import sys
import threading
import time

from qeltest import check, parse_answer as parse
from qelroot import Root, children, free_ports, kill_quietly, map_echo, run_tests, run_with, wait_for
import upstreams
from upstreams import Upstream

TAG = "%d" % os.getpid()
SITE = "uploads" + TAG
ASP_SITE = "uploadsasp" + TAG
HOST = "uploads.test"
ASP_HOST = "uploadsasp.test"

# A body must average 500 B/s after its first 3 s (the slow case's upload
# crawls below it); the head limits stay out of the way.
TIMEOUTS = "head=3000,headmax=5000,grace=3000,rate=500"

UPLOAD = 20 << 20
ANSWER = bytes((i * 13 + i // 241) & 0xFF for i in range(500000))
PIECE = bytes(65536)
CLIENTS = 16  # of each version


# ------------------------------------------------------------------ targets

def read_head(conn):
    conn.settimeout(5)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def answer_then_reset(chunked):
    """A script: reads only the head, answers 200 with ANSWER (without a
    length, or chunked without the last chunk), then resets."""
    def script(conn, upstream):
        upstream.record(read_head(conn))
        if chunked:
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for at in range(0, len(ANSWER), 50000):
                conn.sendall(b"%x\r\n" % 50000 + ANSWER[at:at + 50000] + b"\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + ANSWER)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return script


def answer_then_end(conn, upstream):
    """Reads only the head, answers 200 with ANSWER without a length and ends
    in order (a FIN), reading on until the relay closes: an end that comes
    while the request body is still owed."""
    upstream.record(read_head(conn))
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + ANSWER)
    conn.shutdown(socket.SHUT_WR)
    conn.settimeout(10)
    try:
        while conn.recv(262144):
            pass
    except OSError:
        pass


def answer_then_wait(conn, upstream):
    """Reads the head, answers at once without a length and waits (reading
    what comes) until the relay ends."""
    upstream.record(read_head(conn))
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + ANSWER[:1000])
    conn.settimeout(15)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


# ------------------------------------------------------------------ clients

class Answer:
    """One answer followed as it arrives, keeping its head and the first
    body bytes only: its body's data is counted, and a chunked body's last
    chunk noticed."""

    def __init__(self):
        self.raw = b""  # until the head is whole
        self.status, self.headers = 0, {}
        self.chunked = False
        self.data = 0   # body data bytes (chunks taken out)
        self.first = b""
        self.last_chunk = False
        self._pending = b""
        self._left = 0  # data bytes of the current chunk still to come
        self._state = "head"

    def feed(self, chunk):
        if self._state == "head":
            self.raw += chunk
            if b"\r\n\r\n" not in self.raw:
                return
            head, _, chunk = self.raw.partition(b"\r\n\r\n")
            self.status, self.headers, _ = parse(head + b"\r\n\r\n")
            self.chunked = self.headers.get("transfer-encoding", "").lower() == "chunked"
            self._state = "size" if self.chunked else "body"
        if self._state == "body":
            self._count(chunk)
            return
        self._pending += chunk
        while self._pending and self._state != "done":
            if self._state == "data":
                take = self._pending[:self._left]
                self._count(take)
                self._left -= len(take)
                self._pending = self._pending[len(take):]
                if self._left == 0:
                    self._state = "crlf"
                continue
            line, sep, rest = self._pending.partition(b"\r\n")
            if not sep:
                return
            self._pending = rest
            if self._state == "crlf":
                self._state = "size"
            elif self._state == "size":
                self._left = int(line.split(b";")[0], 16)
                self._state = "data" if self._left else "trailer"
            elif self._state == "trailer" and not line:
                self.last_chunk = True
                self._state = "done"

    def _count(self, data):
        if len(self.first) < 4096:
            self.first += data[:4096 - len(self.first)]
        self.data += len(data)


def upload(port, host, path, version, size=UPLOAD, pace=None, timeout=15, started=None):
    """Posts size bytes while reading the answer: (the Answer, how the
    connection ended: "eof", "reset" or "open"). pace: (bytes, seconds) per
    piece sent; started: a list that gets an entry once the answer's head
    came."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    head = b"POST %s %s\r\nHost: %s\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % (
        path.encode(), version, host.encode(), size)
    stop = threading.Event()
    send_reset = []

    def send():
        # A reset that comes while the body is still being sent is the
        # send's to report: the receive then finds a plain end.
        try:
            s.sendall(head)
            sent = 0
            while sent < size and not stop.is_set():
                piece = PIECE[:pace[0]] if pace else PIECE[:min(len(PIECE), size - sent)]
                s.sendall(piece)
                sent += len(piece)
                if pace:
                    time.sleep(pace[1])
        except (ConnectionResetError, BrokenPipeError):
            send_reset.append(True)
        except OSError:
            pass
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    answer = Answer()
    end = "open"
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            chunk = s.recv(262144)
            if not chunk:
                end = "eof"
                break
            answer.feed(chunk)
            if started is not None and answer.status:
                started.append(True)
                started = None
    except ConnectionResetError:
        end = "reset"
    except OSError:
        pass
    stop.set()
    sender.join(timeout=5)
    s.close()
    return answer, "reset" if send_reset and end != "open" else end


def classify(answer, end, whole=lambda answer: False):
    """How a client sees its answer; whole(answer): it did get all of it."""
    if answer.status == 0:
        return "no answer, " + end
    if answer.status != 200:
        return "answered %d" % answer.status
    if answer.chunked:
        if not answer.last_chunk:
            return "cut, no last chunk"
    elif "content-length" in answer.headers:
        if answer.data < int(answer.headers["content-length"]):
            return "cut, short Content-Length"
    elif end == "reset":
        return "cut, reset"
    return "whole" if whole(answer) else "LOOKS WHOLE (%s)" % ("last chunk" if answer.chunked else end)


def run_clients(port, host, path, whole=lambda answer: False, **kw):
    """16 HTTP/1.0 and 16 HTTP/1.1 uploads at once: {version: {outcome: count}}."""
    counts = {b"HTTP/1.0": {}, b"HTTP/1.1": {}}
    lock = threading.Lock()

    def client(version):
        outcome = classify(*upload(port, host, path, version, **kw), whole)
        with lock:
            counts[version][outcome] = counts[version].get(outcome, 0) + 1
    threads = [threading.Thread(target=client, args=(v,), daemon=True)
               for v in (b"HTTP/1.0", b"HTTP/1.1") for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    return threads, counts


def finish(threads, counts, what):
    for t in threads:
        t.join(timeout=30)
    looks_whole = sum(n for by in counts.values() for k, n in by.items() if k.startswith("LOOKS WHOLE"))
    cuts = sum(n for by in counts.values() for k, n in by.items() if k.startswith("cut"))
    print("info %s: %d cuts look whole, %d visible cuts; HTTP/1.0 %r, HTTP/1.1 %r"
          % (what, looks_whole, cuts, counts[b"HTTP/1.0"], counts[b"HTTP/1.1"]), flush=True)
    check(sum(sum(by.values()) for by in counts.values()) == 2 * CLIENTS, "%s: every client came back" % what)
    check(looks_whole == 0, "%s: no cut looks whole to a client (%d did)" % (what, looks_whole))
    return cuts


# -------------------------------------------------------------------- cases

def test_target_resets(w):
    for path, what in (("/plain/", "resets"), ("/chunked/", "resets"), ("/tls/", "resets"),
                       ("/ends/", "ends in order")):
        threads, counts = run_clients(w.port, HOST, path + "up")
        cuts = finish(threads, counts, "a target that %s during the upload (%s)" % (what, path.strip("/")))
        check(cuts > 0, "%s: the answers were cut" % path)


def test_killed_worker(w, launcher):
    manager = int(launcher.wait_line("QelAspd %s pid " % ASP_SITE).split()[-1])
    wait_for(lambda: upload(w.port, ASP_HOST, "/e.echo", b"HTTP/1.1", size=10)[0].status == 200,
             "the worker echoes through the bridge")

    def whole(answer):
        # The echo's lines, then the upload.
        at = answer.first.find(b"body:\n")
        return at >= 0 and answer.data == at + 6 + UPLOAD
    for round in range(2):
        started = []
        # Paced, so that every upload is still running when its echo starts.
        threads, counts = run_clients(w.port, ASP_HOST, "/e.echo", whole, pace=(65536, 0.005), started=started)
        wait_for(lambda: len(started) >= CLIENTS, "the echoes are under way")
        for pid in children(manager):
            kill_quietly(pid, signal.SIGKILL)
        cuts = finish(threads, counts, "workers killed during the upload (round %d)" % (round + 1))
        check(cuts > 0, "workers killed during the upload: the answers were cut")
        wait_for(lambda: children(manager), "a killed worker is replaced")


def test_slow_upload_after_answer(w):
    threads, counts = run_clients(w.port, HOST, "/wait/up", pace=(100, 1.0), timeout=15)
    cuts = finish(threads, counts, "an upload too slow after the answer started")
    check(cuts == 2 * CLIENTS, "a crawling upload ends every started answer as a cut (%d of %d)" % (cuts, 2 * CLIENTS))


# --------------------------------------------------------------------- main

def uploads(tmp):
    os.environ["QEL_HTTPD_TIMEOUTS"] = TIMEOUTS
    root = Root(tmp, "uploads")

    class World:
        pass
    w = World()
    w.root = root
    w.port, = free_ports(1)
    with open(os.path.join(root.path, "www", "ready"), "w") as f:
        f.write("ready")
    asp_www = os.path.join(root.path, "aspwww")
    os.makedirs(asp_www)
    map_echo(asp_www)
    certs = os.path.join(tmp, "certs")
    os.makedirs(certs)
    os.environ["SSL_CERT_FILE"] = upstreams.make_ca(certs)
    tls_context = upstreams.server_context(certs, "localhost")
    plain = Upstream(answer_then_reset(False))
    chunked = Upstream(answer_then_reset(True))
    tls = Upstream(answer_then_reset(False), tls=tls_context)
    ends = Upstream(answer_then_end)
    waiting = Upstream(answer_then_wait)
    ups = [plain, chunked, tls, ends, waiting]
    with open(os.path.join(root.siteconf, SITE), "w") as f:
        f.write("\n".join([
            "port = %d" % w.port, "root = /:%s/www" % root.path, "host = %s" % HOST,
            "proxy = /plain/ http://127.0.0.1:%d/" % plain.port,
            "proxy = /chunked/ http://127.0.0.1:%d/" % chunked.port,
            "proxy = /tls/ https://localhost:%d/" % tls.port,
            "proxy = /ends/ http://127.0.0.1:%d/" % ends.port,
            "proxy = /wait/ http://127.0.0.1:%d/" % waiting.port,
        ]) + "\n")
    with open(os.path.join(root.siteconf, ASP_SITE), "w") as f:
        f.write("port = %d\nroot = /:%s\nhost = %s\n" % (w.port, asp_www, ASP_HOST))

    def up():
        try:
            with socket.create_connection(("127.0.0.1", w.port), timeout=5) as s:
                s.sendall(b"GET /ready HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % HOST.encode())
                return s.recv(65536).startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    def body(launcher):
        wait_for(up, "server up")
        test_target_resets(w)
        test_slow_upload_after_answer(w)
        test_killed_worker(w, launcher)
    try:
        run_with(root, body)
    finally:
        for u in ups:
            u.close()


if __name__ == "__main__":
    sys.exit(run_tests("relay_uploads", [uploads]))
