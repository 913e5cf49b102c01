#!/usr/bin/env python3
"""Black-box test of how the main server ends connections.

- 200 clients with a 4 KB receive buffer ask for a 300 KB file with
  "Connection: close" and never read: while their sends time out and their
  connections close, a small file is still answered within 1 s every time.
- Clients that POST a large body to a site whose application worker is down
  are answered 502 before their body is read: they finish sending and read
  the 502, never a reset.

Runs inside a private network namespace; every wait is bounded.
Exit status 0 means pass.
"""

import os
import socket
import sys
import threading
import time

from qeltest import check, receive
from qelroot import WAIT_SECONDS, Root, accepts, free_ports, run_with, wait_for, run_tests

NON_READERS = 200
BIG = 300 * 1024
# The static sender gives up on a stalled in-memory send after 10 s; the
# probes run past that until every non-reader has been closed.
PROBE_SECONDS = 16
PROBE_LIMIT = 1.0
POSTERS = 40
POST_BODY = 1024 * 1024


def small_latency(port):
    """Seconds until the small file arrived whole; None when it did not
    within the probe's own time-out."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as s:
            s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = receive(s, WAIT_SECONDS, lambda d: d.endswith(b"\r\n\r\nsmall\n"))
    except OSError:
        return None
    if not (answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"\r\n\r\nsmall\n")):
        return None
    return time.monotonic() - start


def test_non_readers(port):
    clients = []
    try:
        for _ in range(NON_READERS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(WAIT_SECONDS)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            clients.append(s)
        worst = 0.0
        probes = 0
        failed = 0
        deadline = time.monotonic() + PROBE_SECONDS
        while time.monotonic() < deadline:
            took = small_latency(port)
            probes += 1
            if took is None:
                failed += 1
            else:
                worst = max(worst, took)
            time.sleep(0.1)
        print("     %d probes, slowest %.3f s, %d unanswered" % (probes, worst, failed), flush=True)
        check(failed == 0 and worst < PROBE_LIMIT,
              "%d clients that never read: a small file is still answered within %.0f s" %
              (NON_READERS, PROBE_LIMIT))
    finally:
        for s in clients:
            s.close()


def post_once(port, results, index):
    """Sends a large POST whole (unless the server cut the connection) and
    records whether the 502 was read."""
    head = b"POST /gone.aspx HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % POST_BODY
    chunk = b"b" * 65536
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as s:
            s.sendall(head)
            sent = 0
            while sent < POST_BODY:
                s.sendall(chunk)
                sent += len(chunk)
            got = receive(s, WAIT_SECONDS)
    except OSError as e:
        got = got or ("error: %s" % e).encode()
    results[index] = got


def test_early_answer(port):
    results = [b""] * POSTERS
    threads = [threading.Thread(target=post_once, args=(port, results, i)) for i in range(POSTERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(3 * WAIT_SECONDS)
    read_502 = sum(1 for r in results if r.startswith(b"HTTP/1.1 502 "))
    print("     %d of %d read the 502" % (read_502, POSTERS), flush=True)
    check(read_502 == POSTERS, "a large POST answered 502 before its body was read: the client reads the 502")


def closing(tmp):
    root = Root(tmp, "closing", aspd=False)
    (port,) = free_ports(1)
    root.site("closing", port)
    www = os.path.join(root.path, "www")
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(os.urandom(BIG))
    with open(os.path.join(www, "small.txt"), "wb") as f:
        f.write(b"small\n")

    def body(q):
        wait_for(lambda: accepts(port), "the site is up")
        check(small_latency(port) is not None, "the small file is served")
        test_early_answer(port)
        test_non_readers(port)

    run_with(root, body)


def main():
    return run_tests("test_httpd_closing", [closing])


if __name__ == "__main__":
    sys.exit(main())
