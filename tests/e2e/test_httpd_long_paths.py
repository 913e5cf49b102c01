#!/usr/bin/env python3
"""Black-box test: long hostile paths and queries cost QelHttpd little CPU.

Runs inside a private network namespace. One static site that checks
queries; each case is a batch of requests whose targets differ only at the
end (so no verdict or URL cache answers them), each on its own connection,
and QelHttpd's user and system time (from /proc) over the batch is divided
by its size. The cases: a 6,000-byte path, plain, with a dot in every
segment, with 3,000 dots in one segment, and of '+' (a blank to the attack
filter); and, on a path that is no static file, queries of 6,000 '+',
"${" x 3,000, "chmod777" x 750 and "arrs1[]=" x 750. Two of each family
end in a signature, to show the filter still judges them (403). The bound
per request is a few milliseconds, for a loaded machine; such a request
costs a small fraction of one. Every wait is bounded. Exit status 0 means
pass.
"""

import os
import socket
import sys
import time

from qeltest import Failure, check, receive
from qelroot import Root, free_ports, run_tests, run_with, wait_for

BATCH = 30
BOUND_MS = 5.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICKS


def status_of(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: long.test\r\nConnection: close\r\n\r\n" % target).encode())
        s.settimeout(10)
        head = receive(s, timeout=10, done=lambda data: b"\r\n\r\n" in data)
    try:
        return int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def serves(port):
    try:
        return status_of(port, "/index.html") == 200
    except OSError:
        return False


def six_thousand(piece):
    return (piece * (6000 // len(piece) + 1))[:6000]


# A request the filter lets through finds no file and goes to the site's
# application worker, which this root lacks.
PASSED = 502
REFUSED = 403

# (what, target of request n, expected status)
CASES = [
    ("plain path", lambda n: "/" + six_thousand("a")[:-6] + "/%05d" % n, PASSED),
    ("a dot in every segment", lambda n: six_thousand("/aaa.b")[:-6] + "/%05d" % n, PASSED),
    ("3,000 dots in one segment", lambda n: "/a" + ".a" * 2999 + "/%05d" % n, PASSED),
    ("path of '+'", lambda n: "/" + six_thousand("+")[:-6] + "/%05d" % n, PASSED),
    ("path ending in a hidden name", lambda n: "/" + six_thousand("a.")[:-8] + "/.%05d" % n, REFUSED),
    ("query of 6,000 '+'", lambda n: "/page?" + six_thousand("+") + "%05d" % n, PASSED),
    ("query of '${' x 3,000", lambda n: "/page?" + six_thousand("${") + "%05d" % n, PASSED),
    ("query of 'chmod777' x 750", lambda n: "/page?" + six_thousand("chmod777") + "%05d" % n, PASSED),
    ("query of 'arrs1[]=' x 750", lambda n: "/page?" + six_thousand("arrs1[]=") + "%05d" % n, PASSED),
    ("query of '${' x 3,000 closed", lambda n: "/page?" + six_thousand("${") + "%05d}" % n, REFUSED),
]


def test_cpu_per_request(port, pid):
    for what, target, expected in CASES:
        # One request first: what the server sets up on its first use of
        # a route is not the request's cost.
        statuses = {status_of(port, target(BATCH))}
        start = cpu_ms(pid)
        for n in range(BATCH):
            statuses.add(status_of(port, target(n)))
        spent = (cpu_ms(pid) - start) / BATCH
        check(statuses == {expected}, "%s: answered %d (got %s)" % (what, expected, sorted(statuses)))
        print("     %s: %.2f ms of CPU per request" % (what, spent), flush=True)
        if spent >= BOUND_MS:
            raise Failure("%s costs %.2f ms of CPU per request (bound %.1f)" % (what, spent, BOUND_MS))
        check(True, "%s costs under %.1f ms of CPU per request" % (what, BOUND_MS))


def run(tmp):
    root = Root(tmp, "long", aspd=False)
    with open(os.path.join(root.path, "www", "index.html"), "w") as f:
        f.write("index")
    port, = free_ports(1)
    root.site("long", port)

    def body(q):
        wait_for(lambda: serves(port), "the site serves")
        test_cpu_per_request(port, q.httpd_pid)

    run_with(root, body)


def main():
    return run_tests("test_httpd_long_paths", [run])


if __name__ == "__main__":
    sys.exit(main())
