#!/usr/bin/env python3
"""Black-box test of programs that end while an installation runs, and of
the stop under load, in a private network and mount namespace. Every
request of a load carries an id of its own, matched with the access log.

  QelLogd killed (SIGKILL) under load: qels says so and starts it again at
  once; no record of a request answered after the kill is lost, and what
  is lost is only what the daemon had received and held in memory.
  A QelAspd manager killed: qels says so and starts it again at once, and
  the site answers again; killed again soon after: started after 1 s.
  A manager started while no log daemon runs writes its system-log lines
  to its standard output, and to the daemon once one runs.
  Ctrl-C (SIGINT to the launcher's group) during a load, three times: no
  answer but a 200 with the file, and a record for every answer and for
  nothing else.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import signal
import socket
import sys
import time

import idload
from qeltest import check, read
from qelroot import (END_SECONDS, WAIT_SECONDS, AspdManager, Launcher, LogDaemon, Root, children, free_ports,
                     map_echo, read_to_end, run_tests, served_pid, wait_for)

BODY = b"<html>" + b"x" * 500 + b"</html>\n"
TARGET = "/file.html"
# The daemon holds a site's lines until 4096 bytes wait, and a datagram is
# at most 24,576 bytes; those it had received when killed are lost.
HELD_BYTES = 4096 + 24576
CLIENT_LAG = 1.0


def static_root(tmp, name):
    root = Root(tmp, name, aspd=False)
    port, = free_ports(1)
    root.site("static", port)
    with open(os.path.join(root.path, "www", TARGET[1:]), "wb") as f:
        f.write(BODY)
    return root, port


def get(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
            return read_to_end(s)
    except OSError:
        return b""


def read_log(root):
    return read(os.path.join(root.path, "logs", "static")).splitlines(keepends=True)


def recorded_ids(root):
    """{request id: number of its records} of the static site's log."""
    ids = {}
    for record in root.access_log("static"):
        if record["QUERY"].startswith("id="):
            ids[record["QUERY"][3:]] = ids.get(record["QUERY"][3:], 0) + 1
    return ids


def test_log_daemon_killed_under_load(tmp):
    root, port = static_root(tmp, "logd")
    q = Launcher(root)
    try:
        wait_for(lambda: get(port, TARGET).startswith(b"HTTP/1.1 200 "), "the site answers")
        # About 1,300 requests a second: a restart of a second or less stays
        # within the queue's bound of 5,000 records.
        load = idload.start(port, TARGET, BODY, 3, rate=20)
        time.sleep(1)
        mark = q.mark()
        killed_at = time.monotonic()
        os.kill(q.logd_pid, signal.SIGKILL)
        q.wait_line("QelLogd ended: signal 9; starting it again at once", mark)
        restarted = int(q.wait_line("QelLogd pid ", mark).split()[-1])
        results = idload.finish(load)
        q.send("quit")
        q.wait_end("the installation stops")
        check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends with status 0")
        check(restarted != q.logd_pid, "a new QelLogd ran (pid %d)" % restarted)

        answered = {r.id: r for r in results if r.status}
        after = [r for r in answered.values() if r.answered_at > killed_at]
        check(len(after) > 100, "requests were answered after the kill (%d)" % len(after))
        check(not root.log_has("access-log records for site"), "nothing was dropped for the queue's bound")
        records = recorded_ids(root)
        check(all(n == 1 for n in records.values()) and set(records) <= set(answered),
              "one record per answered request, none for others")
        lost = [r for r in answered.values() if r.id not in records]
        # A client reads its answer a little after the server wrote the
        # record, which may have reached the old daemon just before the kill.
        check(all(r.answered_at <= killed_at + CLIENT_LAG for r in lost),
              "no record of a request answered after the kill is lost (%d lost in all, of %d)" %
              (len(lost), len(answered)))
        shortest = min(len(line) for line in read_log(root))
        check(len(lost) * shortest <= HELD_BYTES, "only what the daemon held is lost: %d records" % len(lost))
    finally:
        q.close()


def test_manager_killed(tmp):
    root = Root(tmp, "managers")
    port, = free_ports(1)
    map_echo(os.path.join(root.path, "www"))
    root.site("alpha", port)
    q = Launcher(root)

    def served_by_child_of(manager):
        pid = served_pid(get(port, "/pid.echo"))
        return pid is not None and pid in children(manager)

    try:
        first = int(q.wait_line("QelAspd alpha pid ").split()[-1])
        wait_for(lambda: served_by_child_of(first), "the site's worker answers")
        mark = q.mark()
        os.kill(first, signal.SIGKILL)
        q.wait_line("QelAspd alpha ended: signal 9; starting it again at once", mark)
        second = int(q.wait_line("QelAspd alpha pid ", mark).split()[-1])
        wait_for(lambda: served_by_child_of(second), "the site answers again, from the new manager")

        mark = q.mark()
        os.kill(second, signal.SIGKILL)
        q.wait_line("QelAspd alpha ended: signal 9; starting it again in 1 s", mark)
        ended = time.monotonic()
        third = int(q.wait_line("QelAspd alpha pid ", mark).split()[-1])
        waited = time.monotonic() - ended
        check(waited >= 0.8, "one that keeps ending starts again after 1 s (%.2f s)" % waited)
        wait_for(lambda: served_by_child_of(third), "and answers")
    finally:
        q.close()


def test_manager_finds_a_later_log_daemon(tmp):
    root = Root(tmp, "later")
    root.site("alpha", 80, "aspnet.workers = 1\n")
    m = AspdManager(root, "alpha")
    log = None
    try:
        worker, = m.wait_workers(1, "the worker runs")
        wait_for(lambda: "alpha" in m.output(), "without a log daemon the manager writes to its output")
        log = LogDaemon(root)
        time.sleep(1.2)  # the manager looks for the daemon again at most once a second
        os.kill(worker, signal.SIGKILL)
        text = "worker %d ended" % worker
        wait_for(lambda: root.log_has(text), "a line written once the daemon runs reaches it")
        check(text not in m.output(), "and not the standard output")
    finally:
        m.close()
        if log:
            log.close()


def test_stop_under_load(tmp):
    wrong, unmatched, answers = [], 0, 0
    for round_ in range(3):
        root, port = static_root(tmp, "stop%d" % round_)
        q = Launcher(root, own_group=True)
        try:
            wait_for(lambda: get(port, TARGET).startswith(b"HTTP/1.1 200 "), "the site answers")
            load = idload.start(port, TARGET, BODY, 20)
            time.sleep(1)
            os.killpg(q.proc.pid, signal.SIGINT)  # what Ctrl-C does
            line = q.wait_end("Ctrl-C under load")
            results = idload.finish(load)
            check(line == "QelHttpd ended: orderly stop" and q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0,
                  "an orderly stop, qels ends with status 0")
            answered = {r.id: r for r in results if r.status}
            wrong += [r for r in answered.values() if r.status != 200 or not r.body_ok]
            records = recorded_ids(root)
            unmatched += len(set(records) ^ set(answered)) + sum(n - 1 for n in records.values())
            answers += len(answered)
        finally:
            q.close()
    check(answers > 300, "%d answers in three stops" % answers)
    check(not wrong, "no wrong answer: %s" % [(r.id, r.status) for r in wrong[:5]])
    check(unmatched == 0, "a record for every answer, and for nothing else (%d differ)" % unmatched)


if __name__ == "__main__":
    sys.exit(run_tests("qels_restarts", [test_log_daemon_killed_under_load, test_manager_killed,
                                          test_manager_finds_a_later_log_daemon, test_stop_under_load]))
