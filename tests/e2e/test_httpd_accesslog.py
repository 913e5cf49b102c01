#!/usr/bin/env python3
"""Black-box test of the main server's access log under a burst of requests.

Runs inside a private network namespace and drives QelHttpd through the
stand-in launcher qels. Two logged sites each get a burst of keep-alive
requests, pipelined 128 to a connection over several connections at once:
  "steady" while the log daemon runs: every answered request has its line;
  "burst" while the log daemon is stopped (SIGSTOP), so its queue passes
  the 5000-record bound: what the server had to drop is reported in the
  system log ("dropped N access-log records for site burst") once the
  daemon runs again, and lines + reported drops = answered requests.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import re
import signal
import socket
import sys
import threading

from qelroot import Root, accepts, free_ports, run_tests, run_with, wait_for
from qeltest import check, read, receive

PER_CONNECTION = 128  # the keep-alive budget of one connection
CONNECTIONS = 8
BODY = b"logged"
STATUS_LINE = b"HTTP/1.1 200 OK\r\n"


def one_connection(port, count):
    """Sends count pipelined requests on one connection; the number of 200
    answers that came back."""
    request = b"GET /f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request * count)
        return receive(s, 60, lambda got: got.count(STATUS_LINE) >= count).count(STATUS_LINE)


def burst(port, total):
    """total requests over CONNECTIONS threads; the answers counted."""
    answered = [0] * CONNECTIONS

    def worker(i):
        left = total // CONNECTIONS
        while left > 0:
            n = min(PER_CONNECTION, left)
            answered[i] += one_connection(port, n)
            left -= n

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return sum(answered)


def lines_of(root, site):
    return read(os.path.join(root.path, "logs", site)).count(b'"PATH":"/f.txt"')


def reported_drops(root, site):
    pattern = rb"dropped (\d+) access-log records for site " + site.encode() + rb"\n"
    return sum(int(n) for n in re.findall(pattern, read(root.sys_log)))


def test_bursts(tmp):
    root = Root(tmp, "bursts")
    steady, busy = free_ports(2)
    root.site("steady", steady)
    root.site("burst", busy)
    with open(os.path.join(root.path, "www", "f.txt"), "wb") as f:
        f.write(BODY)

    def body(q):
        wait_for(lambda: accepts(steady) and accepts(busy), "both sites are up")
        total = 12000
        steady_answered = burst(steady, total)
        check(steady_answered == total, "steady: all %d requests answered" % total)

        # The daemon stands still: the server's flushes wait for it, the
        # queue fills past its bound and the rest is dropped and counted.
        os.kill(q.logd_pid, signal.SIGSTOP)
        try:
            busy_answered = burst(busy, total)
        finally:
            os.kill(q.logd_pid, signal.SIGCONT)
        check(busy_answered == total, "burst: all %d requests answered while the log daemon stood still" % total)

        # The stop sends what the sites still hold and reports the drops.
        q.send("quit")
        q.wait_end("quit ends the server")
        q.proc.wait(timeout=30)

        steady_lines = lines_of(root, "steady")
        steady_drops = reported_drops(root, "steady")
        check(steady_lines + steady_drops == steady_answered,
              "steady: %d lines + %d reported drops = %d answered" % (steady_lines, steady_drops, steady_answered))
        busy_lines = lines_of(root, "burst")
        busy_drops = reported_drops(root, "burst")
        check(busy_drops > 0, "burst: the drop count line appears (%d dropped)" % busy_drops)
        check(busy_lines + busy_drops == busy_answered,
              "burst: %d lines + %d reported drops = %d answered" % (busy_lines, busy_drops, busy_answered))
        check(busy_lines > 5000, "burst: the queue's 5000 records were kept (%d lines)" % busy_lines)

    run_with(root, body)


def main():
    return run_tests("test_httpd_accesslog", [test_bursts])


if __name__ == "__main__":
    sys.exit(main())
