#!/usr/bin/env python3
"""Black-box test of a QelAspd worker's system-log lines when the log
daemon is busy or stopped.

A manager is started directly from a temporary installation root, its
site mapping the record handler (one system-log line per request) and its
workers logging to a log daemon of the root (QelLogd):
  20 connections at once, 50 requests each, to the record handler: every
  one of the 1,000 lines reaches sys.log or is counted as lost, and all
  but a few reach it (all of them on an idle machine);
  the log daemon stopped (SIGSTOP) for 5 s while the 20 connections go on:
  no request waits long for it, and once it runs again every line of that
  time is either in sys.log or counted in a line of the worker.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import re
import signal
import sys
import threading
import time

from qeltest import check
from qelroot import AspdManager, LogDaemon, Root, run_tests, unix_request, wait_for

CONFIG = """<configuration><system.web><httpHandlers>
  <add path="*.rec" verb="*" type="RecordHandler" />
</httpHandlers></system.web></configuration>
"""
PACE = {"QEL_WORKER_PACE": "pass=100,quiet=5"}
CONNECTIONS = 20
REQUESTS = 50
PAUSE_SECONDS = 5.0
LOST = re.compile(r"QelAspd process \d+: (\d+) system-log line\(s\) were lost")


def recorded(text, phase):
    return set(re.findall(r"recorded GET (/%s-\d+-\d+\.rec)" % phase, text))


def lost(text):
    return sum(int(n) for n in LOST.findall(text))


def ask(m, path):
    answer = unix_request(m.sock, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
    return answer.startswith(b"HTTP/1.1 200 ")


def clients(m, phase, until=None):
    """CONNECTIONS clients, each asking REQUESTS paths in turn (or until
    `until`, at most 2,000 each): (paths answered 200, slowest answer in s)."""
    answered = []
    slowest = [0.0]
    lock = threading.Lock()

    def one(c):
        for r in range(REQUESTS if until is None else 2000):
            if until is not None and time.monotonic() >= until:
                return
            path = "/%s-%d-%d.rec" % (phase, c, r)
            started = time.monotonic()
            ok = ask(m, path)
            took = time.monotonic() - started
            with lock:
                slowest[0] = max(slowest[0], took)
                if ok:
                    answered.append(path)

    threads = [threading.Thread(target=one, args=(c,)) for c in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return set(answered), slowest[0]


def test_busy_and_stopped_daemon(tmp):
    root = Root(tmp, "syslog")
    root.site("syslog", 80)
    www = os.path.join(root.path, "www")
    with open(os.path.join(www, "web.config"), "w") as f:
        f.write(CONFIG)
    log = LogDaemon(root)
    try:
        m = AspdManager(root, "syslog", env=PACE, echo=False)
        try:
            m.wait_workers(1, "one worker runs")
            wait_for(lambda: os.path.exists(m.sock) and ask(m, "/warm.rec"), "the worker answers")

            answered, _ = clients(m, "busy")
            check(len(answered) == CONNECTIONS * REQUESTS, "%d requests answered" % len(answered))
            wait_for(lambda: len(recorded(log.text(), "busy")) + lost(log.text()) == len(answered),
                     "every line is in sys.log or counted", timeout=15)
            text = log.text()
            written = recorded(text, "busy")
            print("     running: %d requests, %d lines written, %d counted as lost"
                  % (len(answered), len(written), lost(text)), flush=True)
            # All of them on an idle machine; a loaded one may starve the
            # daemon past a line's wait now and then.
            check(written <= answered and len(written) >= len(answered) * 0.95, "the lines are written")
            before = lost(text)

            log.proc.send_signal(signal.SIGSTOP)
            try:
                answered, slowest = clients(m, "stopped", until=time.monotonic() + PAUSE_SECONDS)
            finally:
                log.proc.send_signal(signal.SIGCONT)
            check(answered, "%d requests answered while the daemon was stopped" % len(answered))
            # 20 ms of waiting for the daemon at most, on a loaded machine.
            check(slowest < 2.0, "the slowest answer took %.3f s" % slowest)

            def whole():
                text = log.text()
                return len(recorded(text, "stopped")) + lost(text) - before == len(answered)

            wait_for(whole, "every line is in sys.log or counted", timeout=15)
            text = log.text()
            print("     stopped: %d requests, %d lines written, %d counted as lost"
                  % (len(answered), len(recorded(text, "stopped")), lost(text) - before), flush=True)
            check(recorded(text, "stopped") <= answered, "and only lines of answered requests")
        finally:
            m.close()
    finally:
        log.close()


if __name__ == "__main__":
    sys.exit(run_tests("aspd_syslog", [test_busy_and_stopped_daemon]))
