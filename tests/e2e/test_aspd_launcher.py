#!/usr/bin/env python3
"""Black-box test of the launcher's QelAspd managers.

qels starts a manager for every site whose application requests go to an
application worker (a root directory and no application host), with the
socket "/dev/shm/qel/<site>.sock" (the test's own /dev/shm):
  a /dev/shm/qel that is not the launcher's own 0700 directory is refused;
  only such sites get a manager, which answers on its socket and logs to
  the log daemon; "stop" stops it, "load" and "reload" start it anew; at
  the end the managers stop, logging it, before the log daemon stops.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import shutil
import subprocess
import sys

from qeltest import check
from qelroot import (END_SECONDS, PID_REQUEST, WAIT_SECONDS, Launcher, Root, children, map_echo, process_ended,
                     run_tests, served_pid, unix_request, wait_for)

SHM = "/dev/shm/qel"


def served_by(sock):
    return served_pid(unix_request(sock, PID_REQUEST))


def test_foreign_socket_directory(tmp):
    root = Root(tmp, "foreign")
    map_echo(os.path.join(root.path, "www"))
    root.site("alpha", 80)
    shutil.rmtree(SHM, ignore_errors=True)
    os.mkdir(SHM, 0o755)
    os.chmod(SHM, 0o755)
    try:
        done = subprocess.run([os.path.join(root.path, "qels"), root.path], cwd=root.path, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WAIT_SECONDS)
        check(done.returncode == 1 and b"0700" in done.stdout and b"QelLogd pid" not in done.stdout,
              "a /dev/shm/qel open to others is refused before anything starts")
    finally:
        shutil.rmtree(SHM, ignore_errors=True)


def test_managers_follow_the_sites(tmp):
    root = Root(tmp, "sites")
    map_echo(os.path.join(root.path, "www"))
    root.site("alpha", 80)
    root.site("noroot", 81, "root = none\n")
    root.site("apphost", 82, "app.ports = 9100\n")
    sock = SHM + "/alpha.sock"
    q = Launcher(root)
    try:
        first = int(q.wait_line("QelAspd alpha pid ").split()[-1])
        check(not any(" noroot " in l or " apphost " in l for l in q.lines if "QelAspd" in l),
              "only the site served by an application worker gets a manager")
        wait_for(lambda: os.path.exists(sock), "its socket appears under /dev/shm/qel")
        wait_for(lambda: served_by(sock) in children(first), "the manager's worker answers on it")
        wait_for(lambda: root.log_has("QelAspd site alpha: manager %d" % first), "the manager logs to the log daemon")

        mark = q.mark()
        q.send("stop alpha")
        q.wait_line("QelAspd alpha ended: exit 0", mark)
        check(not os.path.exists(sock), "stop: the manager ends and removes its socket")

        mark = q.mark()
        q.send("load alpha")
        second = int(q.wait_line("QelAspd alpha pid ", mark).split()[-1])
        wait_for(lambda: os.path.exists(sock) and served_by(sock) in children(second), "load starts a new manager")

        mark = q.mark()
        q.send("reload alpha")
        q.wait_line("QelAspd alpha ended", mark)
        third = int(q.wait_line("QelAspd alpha pid ", mark).split()[-1])
        check(process_ended(second) and third != second, "reload replaces the manager")
        wait_for(lambda: os.path.exists(sock) and served_by(sock) in children(third), "the new one answers")
        workers = children(third)

        mark = q.mark()
        q.send("quit")
        q.wait_end("quit ends the server")
        q.wait_line("QelAspd alpha ended: exit 0", mark)
        wait_for(lambda: root.log_has("QelAspd site alpha: manager stopped."),
                 "the managers stop at the end, while the log daemon still runs")
        check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends")
        check(process_ended(third), "no manager outlives the launcher")
        wait_for(lambda: all(process_ended(p) for p in workers), "nor any worker")
    finally:
        q.close()
        shutil.rmtree(SHM, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(run_tests("aspd_launcher", [test_foreign_socket_directory, test_managers_follow_the_sites]))
