#!/usr/bin/env python3
"""Black-box test of an installation that runs short of descriptors, in a
private network and mount namespace: qels and everything it starts run
under a low open-file limit while many clients at once ask a site for its
application worker (a handler that takes a while) and for a reverse-proxy
target (a Python upstream that takes as long).

  Every answer is a 200 or the connection cap's 503, never a 502: a relay
  whose upstream socket cannot be made is the server's own shortage. Such
  a request is recorded as a 503 (a connection refused at the cap before
  its request is not recorded), and sys.log names the errno of the socket
  that could not be made. The limit stays at or above the server's least
  connection cap, with clients enough to pass it.
Every wait is bounded. Exit status 0 means pass.
"""

import asyncio
import collections
import os
import re
import resource
import sys
import time

from qeltest import check, read
from qelroot import END_SECONDS, WAIT_SECONDS, Launcher, Root, free_ports, run_tests, wait_for
from upstreams import Upstream, answer, read_request

LIMIT = 1024
CLIENTS = 2500
HANDLER_MSEC = 300
WEB_CONFIG = ('<configuration><system.web><httpHandlers>'
              '<add path="*.slow" verb="*" type="SlowHandler" /></httpHandlers></system.web></configuration>')


def slow_answer(conn, upstream):
    read_request(conn)
    time.sleep(HANDLER_MSEC / 1000)
    conn.sendall(answer(b"proxied\n"))


async def one(port, target, timeout):
    """The status of one answer; 0 when none came (refused, reset, cut)."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    except (OSError, asyncio.TimeoutError):
        return 0
    try:
        writer.write(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode())
        data = await asyncio.wait_for(reader.read(), timeout)
    except (OSError, asyncio.TimeoutError):
        data = b""
    finally:
        writer.close()
    match = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
    return int(match.group(1)) if match else 0


async def crowd(port, targets, timeout):
    return await asyncio.gather(*(one(port, targets[i % len(targets)], timeout) for i in range(CLIENTS)))


def test_answers_when_descriptors_run_out(tmp):
    # The clients need a descriptor each, beyond the server's limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, CLIENTS + 256)), hard))
    slow = Upstream(slow_answer)
    slow.sock.listen(1024)
    root = Root(tmp, "few")
    port, = free_ports(1)
    with open(os.path.join(root.path, "www", "web.config"), "w") as f:
        f.write(WEB_CONFIG)
    root.site("crowd", port, "proxy = /p/ http://127.0.0.1:%d/\n" % slow.port)
    q = Launcher(root, nofile=LIMIT)
    try:
        wait_for(lambda: asyncio.run(one(port, "/warm.slow?0", 5)) == 200, "the worker answers")
        targets = ["/w.slow?%d" % HANDLER_MSEC, "/p/x"]
        statuses = collections.Counter(asyncio.run(crowd(port, targets, 3 * WAIT_SECONDS)))
        print("answers at a limit of %d descriptors, %d clients: %s" % (LIMIT, CLIENTS, dict(statuses)), flush=True)
        q.send("quit")
        q.wait_end("quit")
        check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends with status 0")
        check(statuses[200] > 0, "requests are served (%d)" % statuses[200])
        check(set(statuses) <= {200, 503, 0}, "every answer is a 200 or a 503: %s" % dict(statuses))
        records = collections.Counter(r["STATUS"] for r in root.access_log("crowd") if r["PATH"] != "/warm.slow")
        check(set(records) <= {200, 503}, "every record is a 200 or a 503: %s" % dict(records))
        check(records[200] == statuses[200] and records[503] <= statuses[503],
              "a record for each 200, and no more 503 records than 503 answers: %s" % dict(records))
        log = read(root.sys_log).decode(errors="replace")
        not_made = [line for line in log.splitlines() if "Upstream connect failed" in line]
        check(not_made and all(re.search(r"errno:2[34]\b.*; answered 503", line) for line in not_made),
              "upstream sockets that could not be made are logged with their errno (%d lines)" % len(not_made))
        check(records[503] > 0, "and their requests recorded as 503 (%d)" % records[503])
    finally:
        q.close()
        slow.close()


if __name__ == "__main__":
    sys.exit(run_tests("qels_few_descriptors", [test_answers_when_descriptors_run_out]))
