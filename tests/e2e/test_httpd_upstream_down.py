#!/usr/bin/env python3
"""Black-box test of the system log while a site's application worker is
down, through the launcher in a private network namespace.

  Without QelAspd in the root, every request for a missing file of an
  ordinary site is answered 502; 200 of them in a burst write at most one
  system-log line a second for the site's worker socket, and the next line
  after a pause carries the count left out.
Every wait is bounded. Exit status 0 means pass.
"""

import socket
import sys
import time

from qeltest import check, read, receive
from qelroot import Root, accepts, free_ports, run_with, wait_for, run_tests


def ask(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /missing.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return receive(s, timeout=5)


def test_worker_down(tmp):
    root = Root(tmp, "down", aspd=False)
    port = free_ports(1)[0]
    root.site("downsite", port)

    def lines():
        return [l for l in read(root.sys_log).decode(errors="replace").splitlines()
                if "site 'downsite', target unix:/dev/shm/qel/downsite.sock" in l]

    def body(q):
        wait_for(lambda: accepts(port), "site up")
        started = time.monotonic()
        answers = [ask(port) for _ in range(200)]
        burst = time.monotonic() - started
        check(all(a.startswith(b"HTTP/1.1 502 ") for a in answers), "200 requests answered 502")
        wait_for(lambda: len(lines()) >= 1, "the failed connect is in the system log")
        check(len(lines()) <= 2 + int(burst), "200 failed connects: %d lines in %.1f s" % (len(lines()), burst))
        time.sleep(1.1)
        ask(port)
        wait_for(lambda: "more like it left out" in lines()[-1], "the next line counts those left out")

    run_with(root, body)


def main():
    return run_tests("test_httpd_upstream_down", [test_worker_down])


if __name__ == "__main__":
    sys.exit(main())
