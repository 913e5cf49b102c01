#!/usr/bin/env python3
"""Black-box test of what long request paths cost a QelAspd worker whose
web.config maps handler paths with several '*' (`*/api/*/*.q`,
`*/api/*/*/*.q`).

Stars: requests whose paths repeat the handlers' literal (`/api/api/...`)
and are as long as QelHttpd passes on (its request line is the shorter
limit), and as long as the worker's head limit straight at its socket, are
answered at once, matched or not, and cost the worker little CPU.

Dots: 600 requests of 14 KB paths with about 2,000 dots each (no handler
matches them), from 8 clients straight at the worker's socket, add little
to the worker's memory and cost it little CPU each; the same after a burst
of idle connections has left the worker many pool threads.

Figures are printed; the bounds leave wide margins for a loaded machine.
Every loop is bounded in count and time. Exit status 0 means pass.
"""

import os
import socket
import sys
import threading
import time

from qeltest import check, exchange, parse_answer
from qelroot import AspdManager, Root, accepts, children, free_ports, run_tests, run_with, unix_request, wait_for

WEB_CONFIG = """<?xml version="1.0"?>
<configuration>
  <system.web>
    <httpHandlers>
      <add path="*.echo" verb="*" type="EchoHandler" />
      <add path="*/api/*/*.q" verb="*" type="EchoHandler" />
      <add path="*/api/*/*/*.q" verb="*" type="EchoHandler" />
    </httpHandlers>
  </system.web>
</configuration>
"""
ECHO = b"GET /x.echo HTTP/1.1\r\nHost: paths.test\r\n\r\n"
TICKS = os.sysconf("SC_CLK_TCK")


def lay_out(root):
    with open(os.path.join(root.path, "www", "web.config"), "w") as f:
        f.write(WEB_CONFIG)


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_value(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_mb(pid):
    return status_value(pid, "VmRSS") / 1024


def head_for(path):
    return b"GET " + path + b" HTTP/1.1\r\nHost: paths.test\r\nConnection: close\r\n\r\n"


def repeated(unit, length, tail):
    """unit repeated to length bytes in all, tail included."""
    body = unit * ((length - len(tail)) // len(unit) + 1)
    return body[:length - len(tail)] + tail


def ask_worker(sock, head):
    """The worker's answer; empty when it refused the head with a reset."""
    try:
        return unix_request(sock, head)
    except (BrokenPipeError, ConnectionResetError):
        return b""


def longest_path(ask, path_for):
    """The longest path that ask() still gets answered 200 or 404 rather
    than refused, searched between a short path and beyond any head limit."""
    low, high = 1000, 16500
    while high - low > 1:
        mid = (low + high) // 2
        if parse_answer(ask(head_for(path_for(mid))))[0] in (200, 404):
            low = mid
        else:
            high = mid
    return low


def measure_stars(ask, worker, where, at_least):
    matched = lambda n: repeated(b"/api", n, b"/x.q")
    unmatched = lambda n: repeated(b"/api", n, b"/api.x")
    length = longest_path(ask, unmatched)
    check(length > at_least, "%s a path of %d bytes reaches the worker" % (where, length))
    for path, status, what in [(matched(length), 200, "matched by the first pattern"),
                               (unmatched(length), 404, "matched by neither")]:
        spent = cpu_seconds(worker)
        took = []
        for _ in range(10):
            start = time.monotonic()
            answer = ask(head_for(path))
            took.append(time.monotonic() - start)
            check(parse_answer(answer)[0] == status, "%s a %d-byte path %s is answered %d" % (where, len(path), what,
                                                                                              status))
        spent = cpu_seconds(worker) - spent
        median = sorted(took)[5]
        print("     %s, %d-byte path %s: answered in %.1f ms (slowest of 10: %.1f ms); worker CPU %.1f ms each"
              % (where, len(path), what, 1000 * median, 1000 * max(took), 100 * spent), flush=True)
        # Before, such a path took the worker seconds (two '*' after the
        # first) to minutes (three); the goal is under 10 ms.
        check(median < 0.25, "%s the median answer came in %.1f ms" % (where, 1000 * median))
        check(spent < 10 * 0.02, "%s the worker spent %.1f ms of CPU each" % (where, 100 * spent))


def test_stars(tmp):
    root = Root(tmp, "stars")
    [port] = free_ports(1)
    root.site("stars", port)
    lay_out(root)
    os.makedirs("/dev/shm/qel", mode=0o700, exist_ok=True)
    sock = "/dev/shm/qel/stars.sock"

    def body(launcher):
        wait_for(lambda: os.path.exists(sock), "the worker's socket is there")
        wait_for(lambda: unix_request(sock, ECHO).startswith(b"HTTP/1.1 200"), "the worker answers")
        wait_for(lambda: accepts(port), "QelHttpd listens")
        [manager] = launcher.aspd_pids()
        workers = children(manager)
        check(len(workers) == 1, "one worker runs")
        # QelHttpd takes a shorter request line than the worker takes a
        # head: the longest of each.
        measure_stars(lambda head: exchange(port, head), workers[0], "through QelHttpd", 6000)
        measure_stars(lambda head: ask_worker(sock, head), workers[0], "straight at the worker", 15000)

    run_with(root, body)


def dotted_path(number, length=14 * 1024):
    """A unique path of about length bytes with a dot in every 7 bytes."""
    head = "/r%d-%d" % (os.getpid(), number)
    body = "".join("/s%03x.y" % (i % 4096) for i in range((length - len(head)) // 7))
    return (head + body).encode()


def run_clients(sock, clients, per_client, first):
    """clients threads, each sending per_client requests of unique dotted
    paths one after another; the statuses seen."""
    statuses = {}
    lock = threading.Lock()

    def client(c):
        for i in range(per_client):
            answer = unix_request(sock, head_for(dotted_path(first + c * per_client + i)), timeout=30)
            status = parse_answer(answer)[0]
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return statuses


def measure_dots(sock, worker, first, what, most_mb, count=600):
    rss = rss_mb(worker)
    spent = cpu_seconds(worker)
    start = time.monotonic()
    statuses = run_clients(sock, 8, count // 8, first)
    took = time.monotonic() - start
    spent = cpu_seconds(worker) - spent
    added = rss_mb(worker) - rss
    print("     %s: %d requests in %.1f s, worker RSS %.1f -> %.1f MB (%+.1f), %d threads, CPU %.2f ms each"
          % (what, count, took, rss, rss + added, added, status_value(worker, "Threads"), 1000 * spent / count),
          flush=True)
    check(statuses == {404: count}, "each of the %d dotted paths is answered 404 (%r)" % (count, statuses))
    # The goal is under 10 MB and 2 ms each; before, the same run added
    # about 100 MB (over 500 MB after many idle connections) and took
    # about 200 ms each.
    check(added < most_mb, "%s: the worker's RSS grew by %.1f MB" % (what, added))
    check(spent / count < 0.004, "%s: %.2f ms of worker CPU each" % (what, 1000 * spent / count))


def test_dots_straight_at_the_worker(tmp):
    root = Root(tmp, "dots")
    root.site("dots", 80)
    lay_out(root)
    m = AspdManager(root, "dots", env={"QEL_WORKER_LIMITS": "first=3000"}, echo=False)
    try:
        [worker] = m.wait_workers(1, "one worker runs")
        wait_for(lambda: os.path.exists(m.sock), "the socket is there")
        wait_for(lambda: unix_request(m.sock, ECHO).startswith(b"HTTP/1.1 200 "), "the worker answers")
        check(len(dotted_path(0)) > 14000 and dotted_path(0).count(b".") > 2000, "the paths are long and dotted")
        measure_dots(m.sock, worker, 0, "600 dotted paths", 10)

        # Idle connections, each holding a pool thread while it waits for
        # its head, then closed.
        idle = []
        try:
            for _ in range(1500):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                idle.append(s)
                s.connect(m.sock)
            wait_for(lambda: status_value(worker, "Threads") > 1000, "the idle connections hold pool threads")
        finally:
            for s in idle:
                s.close()
        # Each of the many threads keeps the stack and the allocator's
        # arena pages it touched: a looser bound.
        measure_dots(m.sock, worker, 10**5, "600 dotted paths after 1500 idle connections", 40)
        check(unix_request(m.sock, ECHO).startswith(b"HTTP/1.1 200 "), "afterwards a plain request is served")
    finally:
        m.close()


if __name__ == "__main__":
    sys.exit(run_tests("aspd_long_paths", [test_stars, test_dots_straight_at_the_worker]))
