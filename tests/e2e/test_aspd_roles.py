#!/usr/bin/env python3
"""Black-box test of the QelAspd manager and its workers.

Each manager is started directly from a temporary installation root, with
its socket in that root and the workers' temporary directories below it.
Every site root maps the worker's echo handler, which names the pid of the
worker that served a connection:
  the manager runs one thread; three workers hold only the listener, the
  workers' end and /dev/null on 0-2, answer on the socket, and all end at once when the manager is
  killed; a killed worker is replaced and its directory removed; a worker
  told to stop is replaced at once and still answers a head it took half
  before the stop; the manager's parent dies: the manager stops and
  removes its socket; a stale socket is replaced with mode 0660, a live
  one (another manager listens) or a regular file at the path is kept and
  start-up fails; a busy port is tried 5 times
  and fails; other start-up failures exit 1; a site whose root folder does
  not exist, that names none, or whose root is the installation root (from
  the site file, the environment or --root through a link), starts all the
  same, answers 404 to everything and is reported once; a worker that cannot take its user is
  reported once, retried after 1 s, then 2 s
  (not in a loop), and meanwhile the manager answers a client with the
  74-byte busy reply; SIGTERM and then SIGINT 5 ms
  later (to the manager alone, or to it and its workers as Ctrl-C of a
  group does) end the manager with 0 after it waited for its workers and
  removed its socket, their directories, the site's and qelaspd/.
Every wait is bounded. Exit status 0 means pass.
"""

import fcntl
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import termios
import time

from qeltest import check
from qelroot import (WAIT_SECONDS, AspdManager, Root, descriptors, free_ports, kill_quietly, process_ended,
                     read_to_end, run_tests, served_pid, unix_request, wait_for, PID_REQUEST)


def answer_pid(answer):
    return served_pid(answer)


def unread_by_peer(s):
    """What a unix stream socket sent that its peer has not read yet (as
    memory the kernel still holds for it): 0 once the peer read it all."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def run(manager, body):
    try:
        body(manager)
    except Exception:
        # What the manager and its workers said explains most failures.
        print("manager output:\n" + manager.output())
        raise
    finally:
        manager.close()


def test_three_workers(tmp):
    root = Root(tmp, "three")
    root.site("alpha", 80, "aspnet.workers = 3\n")
    spare_r, spare_w = os.pipe()  # inheritable in the manager; no worker may get it

    def body(m):
        workers = m.wait_workers(3, "three workers run")
        check(len(os.listdir("/proc/%d/task" % m.pid)) == 1, "the manager runs one thread")
        manager_targets = set(descriptors(m.pid).values())
        for pid in workers:
            # A worker just forked still holds what it inherited until it has
            # set itself up: what is checked is the worker once it runs.
            def standard(pid=pid):
                fds = descriptors(pid)
                return [fds.get(i) for i in (0, 1, 2)] == ["/dev/null"] * 3

            def shared(pid=pid):
                return (set(descriptors(pid).values()) & manager_targets) - {"/dev/null"}

            def only_listener_and_end(pid=pid):
                both = shared(pid)
                return len(both) == 2 and all(t.startswith("socket:") for t in both)
            wait_for(standard, "worker %d: 0-2 on /dev/null" % pid)
            deadline = time.monotonic() + WAIT_SECONDS
            while not only_listener_and_end() and time.monotonic() < deadline:
                time.sleep(0.05)
            check(only_listener_and_end(), "worker %d shares only the listener and the workers' end with the manager: %s"
                  % (pid, shared()))
        served = {answer_pid(unix_request(m.sock, PID_REQUEST)) for _ in range(12)}
        check(served and served <= set(workers), "answers come from the workers: %s" % served)

        os.kill(m.pid, signal.SIGKILL)
        wait_for(lambda: all(process_ended(p) for p in workers), "SIGKILL of the manager ends every worker at once",
                 timeout=3)

    try:
        run(AspdManager(root, "alpha", pass_fds=(spare_w,)), body)
    finally:
        os.close(spare_r)
        os.close(spare_w)


def test_replacement(tmp):
    root = Root(tmp, "replace")
    root.site("alpha", 80, "aspnet.workers = 2\n")

    def body(m):
        old = m.wait_workers(2, "two workers run")
        wait_for(lambda: all(os.path.isdir(m.worker_dir(p)) for p in old), "each worker has its temporary directory")
        # A worker that ends within a second of its start failed at its
        # start and waits for its back-off; these must be replaced at once.
        time.sleep(1.2)
        victim = old[0]
        os.kill(victim, signal.SIGKILL)
        wait_for(lambda: len(m.workers()) == 2 and victim not in m.workers() and
                 "worker %d ended: worker" % victim in m.output(), "a killed worker is replaced at once")
        wait_for(lambda: not os.path.exists(m.worker_dir(victim)), "its temporary directory is removed")

        retiring = m.workers()[0]
        os.kill(retiring, signal.SIGUSR2)
        wait_for(lambda: "worker %d retires" % retiring in m.output(), "a stopping worker's notice reaches the manager",
                 timeout=3)
        wait_for(lambda: len([p for p in m.workers() if p != retiring]) == 2, "its replacement starts at once", timeout=2)
        wait_for(lambda: process_ended(retiring), "the retired worker exits after its drain")
        time.sleep(1)
        check(len(m.workers()) == 2, "its end starts nothing more")

    run(AspdManager(root, "alpha"), body)


def test_half_sent_head(tmp):
    root = Root(tmp, "half")
    root.site("alpha", 80)

    def body(m):
        [old] = m.wait_workers(1, "one worker runs")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(m.sock)
            s.sendall(b"GET /pid.echo HTTP/1.1\r\nHo")
            # A worker told to stop before it took anything rightly exits
            # at once: it is told only once it has read the head's start.
            wait_for(lambda: unread_by_peer(s) == 0, "the worker took the connection")
            os.kill(old, signal.SIGUSR2)
            wait_for(lambda: len([p for p in m.workers() if p != old]) == 1, "the replacement runs")
            check(not process_ended(old), "the stopping worker still drains")
            s.sendall(b"st: x\r\n\r\n")
            answer = read_to_end(s)
        check(answer_pid(answer) == old, "the half-sent head is answered by the worker that took it")
        wait_for(lambda: process_ended(old), "the old worker exits once it is done")
        [new] = m.workers()
        check(answer_pid(unix_request(m.sock, PID_REQUEST)) == new, "new connections go to the replacement")

    run(AspdManager(root, "alpha"), body)


def test_parent_dies(tmp):
    root = Root(tmp, "orphan")
    root.site("alpha", 80, "aspnet.workers = 2\n")

    def body(m):
        workers = m.wait_workers(2, "two workers run")
        m.proc.kill()  # the manager's parent
        m.proc.wait(timeout=WAIT_SECONDS)
        wait_for(lambda: process_ended(m.pid), "the manager stops within about 3 s of its parent's end", timeout=5)
        check(not os.path.exists(m.sock), "its socket file is removed")
        wait_for(lambda: all(process_ended(p) for p in workers), "the workers end after their drain", timeout=5)

    run(AspdManager(root, "alpha", via_shell=True), body)


def test_second_stop_signal(tmp):
    for case, to_workers in (("manager", False), ("group", True)):
        root = Root(tmp, "second-" + case)
        root.site("alpha", 80, "aspnet.workers = 2\n")

        def body(m):
            workers = m.wait_workers(2, "two workers run (%s)" % case)
            wait_for(lambda: all(os.path.isdir(m.worker_dir(p)) for p in workers),
                     "each worker has its temporary directory (%s)" % case)
            os.kill(m.pid, signal.SIGTERM)
            time.sleep(0.005)
            for pid in [m.pid] + (workers if to_workers else []):
                os.kill(pid, signal.SIGINT)
            code = m.proc.wait(timeout=WAIT_SECONDS)
            check(code == 0, "SIGTERM, then SIGINT 5 ms later to the %s: the manager ended with 0 (%d)" % (case, code))
            check(not os.path.exists(m.sock), "its socket file is removed (%s)" % case)
            wait_for(lambda: all(process_ended(p) for p in workers), "the workers end (%s)" % case)
            check(not any(os.path.exists(m.worker_dir(p)) for p in workers),
                  "the manager waited for its workers and removed their directories (%s)" % case)
            check(not os.path.exists(os.path.join(m.tmp, "qelaspd")),
                  "and then the emptied site directory and qelaspd/ (%s)" % case)

        run(AspdManager(root, "alpha"), body)


def test_socket_path(tmp):
    root = Root(tmp, "path")
    root.site("alpha", 80)
    path = os.path.join(root.path, "alpha.sock")
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(path)
    stale.close()  # a socket file nobody listens on

    def body(m):
        m.wait_workers(1, "one worker runs")
        check(answer_pid(unix_request(path, PID_REQUEST)) is not None, "a stale socket file is replaced: the path answers")
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o660, "the socket has mode 0660")
        m.proc.send_signal(signal.SIGTERM)
        check(m.proc.wait(timeout=WAIT_SECONDS) == 0, "an orderly stop exits 0")
        check(not os.path.exists(path), "and removes the socket file")

    run(AspdManager(root, "alpha"), body)

    live = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    live.bind(path)
    live.listen(1)  # one that another manager listens on
    try:
        m = AspdManager(root, "alpha")
        try:
            check(m.proc.wait(timeout=WAIT_SECONDS) == 1 and path + " is live" in m.ended_output(),
                  "a live socket at the path: start-up exits 1 with an error naming the path")
        finally:
            m.close()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            check(s.connect_ex(path) == 0, "the live socket is left alone")
    finally:
        live.close()
    os.unlink(path)

    with open(path, "w") as f:
        f.write("keep")
    m = AspdManager(root, "alpha")
    try:
        check(m.proc.wait(timeout=WAIT_SECONDS) == 1, "a regular file at the socket path: start-up exits 1")
    finally:
        m.close()
    with open(path) as f:
        check(f.read() == "keep", "the file is kept")


def test_startup_failures(tmp):
    root = Root(tmp, "fail")
    root.site("alpha", 80)
    [busy_port] = free_ports(1)
    busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    busy.bind(("127.0.0.1", busy_port))
    busy.listen(1)
    cases = (
        ("a busy port is tried 5 times about 200 ms apart", "alpha", {"QEL_ASPD_LISTEN_URL": "http://127.0.0.1:%d" % busy_port},
         "EADDRINUSE", 0.7),
        ("a port below 2 is no listening socket", "alpha", {"QEL_ASPD_LISTEN_URL": "http://127.0.0.1:1"},
         "no listening socket", 0),
        ("a host without an IPv4 address", "alpha", {"QEL_ASPD_LISTEN_URL": "http://no-such-host.invalid:8080"},
         "no IPv4 address", 0),
    )
    try:
        for what, site, env, text, min_seconds in cases:
            start = time.monotonic()
            m = AspdManager(root, site, env=env)
            try:
                status = m.proc.wait(timeout=WAIT_SECONDS)
                elapsed = time.monotonic() - start
                check(status == 1 and text in m.ended_output() and elapsed >= min_seconds,
                      "%s: exit 1 (%s, %.1f s)" % (what, text, elapsed))
            finally:
                m.close()
    finally:
        busy.close()


def test_no_root(tmp):
    root = Root(tmp, "noroot")
    missing = os.path.join(root.path, "wwww")
    link = os.path.join(root.path, "www", "up")
    os.symlink(root.path, link)
    # (site, site file, folder the warning names, environment, options, what
    # the warning says): a root over the installation root counts as none,
    # whether the site file, QEL_ASPD_SITE_ROOT or --root gives it.
    cases = (
        ("typo", "port = 80\nroot = /:%s\n" % missing, missing + "/", {}, (), "does not exist"),
        ("bare", "port = 80\n", None, {}, (), "has no root folder"),
        ("dot", "port = 80\nroot = /:.\n", root.path + "/", {}, (), "is the installation root"),
        ("viaenv", "port = 80\n", root.path + "/", {"QEL_ASPD_SITE_ROOT": root.path + "/www/.."}, (),
         "is the installation root"),
        ("vialink", "port = 80\n", link + "/", {}, ("--root", link), "is the installation root"),
    )
    # What a root falling back to the installation root (the managers'
    # working directory too) would run: every path echoed.
    with open(os.path.join(root.path, "web.config"), "w") as f:
        f.write('<configuration><system.web><httpHandlers><add path="*" verb="*" type="EchoHandler" />'
                '</httpHandlers></system.web></configuration>')
    for site, text, folder, env, args, said in cases:
        with open(os.path.join(root.siteconf, site), "w") as f:
            f.write(text)
        m = AspdManager(root, site, env=env, args=args, echo=False)
        try:
            m.wait_workers(1, "%s: the site starts all the same" % site)
            wait_for(lambda: os.path.exists(m.sock), "%s: its socket is there" % site)
            for target in (b"/x.echo", b"/", b"/qel.conf", b"/siteconf/" + site.encode()):
                raw = unix_request(m.sock, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                check(raw.startswith(b"HTTP/1.1 404 "), "%s: %r is 404" % (site, target))
            wait_for(lambda: "answered 404" in m.output(), "%s: the warning is written" % site)
            time.sleep(0.3)  # a second one would show by now
            warnings = [line for line in m.output().splitlines() if "answered 404" in line]
            check(len(warnings) == 1 and site in warnings[0] and (folder is None or folder in warnings[0])
                  and said in warnings[0],
                  "%s: one warning names the site%s (%r)" % (site, " and the folder" if folder else "", warnings))
        finally:
            m.close()


BUSY = b"HTTP/1.1 503 Service unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def test_unknown_user(tmp):
    root = Root(tmp, "user")
    root.site("alpha", 80, "User = qel_no_such_user\n")
    failed = "QelAspd site alpha: a worker failed at its start (exit 1); next try in 1 s."

    def body(m):
        wait_for(lambda: failed in m.output(), "the first failed start is reported with its exit status")
        # Starts due 1 s and 3 s after the first.
        time.sleep(4.5)
        check(m.output().count(failed) == 1, "one line for the run")
        check(m.proc.poll() is None, "the manager keeps running")
        start = time.monotonic()
        answer = unix_request(m.sock, PID_REQUEST, timeout=WAIT_SECONDS)
        check(answer == BUSY, "a client gets exactly the 74-byte busy reply (%d bytes in %.2f s)"
              % (len(answer), time.monotonic() - start))
        os.kill(m.pid, signal.SIGTERM)
        check(m.proc.wait(timeout=WAIT_SECONDS) == 0, "the manager stops in order")
        counted = [l for l in m.ended_output().splitlines() if "worker start(s) failed, " in l]
        starts = int(counted[0].split("alpha: ")[1].split()[0]) if counted else 0
        check(len(counted) == 1 and 2 <= starts <= 4 and "; the manager stops." in counted[0],
              "the starts back off (1 s, then 2 s), not in a loop: %r" % counted)

    run(AspdManager(root, "alpha"), body)


if __name__ == "__main__":
    sys.exit(run_tests("aspd_roles", [test_three_workers, test_replacement, test_half_sent_head, test_parent_dies,
                                      test_second_stop_signal, test_socket_path, test_startup_failures, test_no_root,
                                      test_unknown_user]))
