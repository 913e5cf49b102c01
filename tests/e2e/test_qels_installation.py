#!/usr/bin/env python3
"""Black-box test of how the launcher qels starts and stops a whole
installation, in a private network and mount namespace.

  Ctrl-C in a terminal (SIGINT to the launcher's whole process group) after
  requests to a PHP site (php-cgi) and to a site served by an application
  worker: the programs stop in order, every access-log record is in the
  log, and nothing of ours is left in TMPDIR or /dev/shm/qel. A hang-up
  (a closed terminal) stops them in order too.
  A second installation in the same namespace: while the first runs, the
  second's qels finds the log socket held, starts nothing and exits 1; the
  first still serves. A live socket at a site's worker path (a manager
  that is not ours) ends that site's manager during start-up, and qels
  stops everything it started and exits 1, leaving that socket alone.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import signal
import socket
import subprocess
import sys

from qeltest import check
from qelroot import (END_SECONDS, WAIT_SECONDS, Launcher, Root, children, free_ports, log_socket_free, map_echo,
                     process_ended, read_to_end, run_tests, served_pid, wait_for)

SHM = "/dev/shm/qel"
REQUESTS = 10


def get(port, path, host="x"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
        return read_to_end(s)


def answers(port, path):
    try:
        return get(port, path).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def leftovers(root):
    """What is left of ours in the launcher's TMPDIR and /dev/shm/qel."""
    tmp = os.path.join(root.path, "tmp")
    found = [os.path.join(d, n) for d, dirs, files in os.walk(tmp) for n in dirs + files]
    return found + [os.path.join(SHM, n) for n in (os.listdir(SHM) if os.path.isdir(SHM) else [])]


def test_terminal_stop(tmp):
    root = Root(tmp, "terminal")
    php_port, asp_port = free_ports(2)
    php_root = os.path.join(root.path, "php")
    os.makedirs(php_root)
    with open(os.path.join(php_root, "hello.php"), "w") as f:
        f.write("<?php echo 'hello';")
    php_sock = os.path.join(root.path, "php.sock")
    with open(os.path.join(root.siteconf, "phpsite"), "w") as f:
        f.write("port = %d\nroot = /:%s\nfastcgi = php|socket:%s\n" % (php_port, php_root, php_sock))
    map_echo(os.path.join(root.path, "www"))
    root.site("aspsite", asp_port)
    php = subprocess.Popen(["php-cgi", "-b", php_sock, "-n"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, PHP_FCGI_CHILDREN="2"), start_new_session=True)
    q = Launcher(root, own_group=True)
    try:
        wait_for(lambda: answers(php_port, "/hello.php"), "php-cgi answers through the PHP site")
        wait_for(lambda: answers(asp_port, "/pid.echo"), "the worker answers through its site")
        for n in range(REQUESTS):
            check(b"hello" in get(php_port, "/hello.php?stop=%d" % n), "a PHP request is answered")
            check(served_pid(get(asp_port, "/pid.echo?stop=%d" % n)) is not None, "a worker request is answered")
        managers = q.aspd_pids()
        workers = [p for m in managers for p in children(m)]
        os.killpg(q.proc.pid, signal.SIGINT)  # what Ctrl-C does
        line = q.wait_end("Ctrl-C: the launcher's whole group gets SIGINT")
        check(line == "QelHttpd ended: orderly stop", "the server stops in order (%s)" % line)
        check(q.proc.wait(timeout=WAIT_SECONDS + 20) == 0, "the launcher ends with status 0")
        check(all(process_ended(p) for p in [q.httpd_pid, q.logd_pid] + managers + workers),
              "every program and worker has ended")
        for site in ("phpsite", "aspsite"):
            got = sorted(r["QUERY"] for r in root.access_log(site) if r["QUERY"].startswith("stop="))
            check(got == sorted("stop=%d" % n for n in range(REQUESTS)),
                  "%s: every access-log record is in the log (%d of %d)" % (site, len(got), REQUESTS))
        check(not leftovers(root), "nothing is left in TMPDIR or %s: %s" % (SHM, leftovers(root)))
    finally:
        q.close()
        php.send_signal(signal.SIGTERM)
        php.wait(timeout=WAIT_SECONDS)


def test_hangup(tmp):
    root = Root(tmp, "hangup", aspd=False)
    port, = free_ports(1)
    root.site("static", port)
    with open(os.path.join(root.path, "www", "index.html"), "w") as f:
        f.write("hello")
    q = Launcher(root, own_group=True)
    try:
        wait_for(lambda: answers(port, "/index.html"), "the site answers")
        os.killpg(q.proc.pid, signal.SIGHUP)  # what a closed terminal sends
        line = q.wait_end("a hang-up to the launcher's whole group")
        check(line == "QelHttpd ended: orderly stop", "a hang-up stops the server in order (%s)" % line)
        check(q.proc.wait(timeout=WAIT_SECONDS + 20) == 0, "the launcher ends with status 0")
        check(process_ended(q.httpd_pid) and process_ended(q.logd_pid), "every program has ended")
        check(any(r["PATH"] == "/index.html" for r in root.access_log("static")), "the access log was written out")
    finally:
        q.close()


def run_refused(root):
    return subprocess.run([os.path.join(root.path, "qels"), root.path], cwd=root.path, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT_SECONDS + END_SECONDS + 20,
                          env=dict(os.environ, TMPDIR=os.path.join(root.path, "tmp")))


def test_second_installation(tmp):
    first, second = Root(tmp, "first"), Root(tmp, "second")
    ports = free_ports(2)
    for root, port in ((first, ports[0]), (second, ports[1])):
        map_echo(os.path.join(root.path, "www"))
        root.site("ncqa", port)
        os.makedirs(os.path.join(root.path, "tmp"))
    q = Launcher(first)
    try:
        wait_for(lambda: answers(ports[0], "/pid.echo"), "the first installation's worker answers")
        done = run_refused(second)
        err = done.stderr.decode()
        check(done.returncode == 1 and "holds the log socket" in err and "nothing was started" in err,
              "while the first runs, the second qels starts nothing and exits 1 (%r)" % err.strip())
        check(b"pid" not in done.stdout and not os.path.exists(os.path.join(second.path, "logs")),
              "no program of the second installation ran")
        check(answers(ports[0], "/pid.echo"), "the first installation still serves its worker site")
        q.send("quit")
        q.wait_end("the first installation stops")
        check(q.proc.wait(timeout=WAIT_SECONDS + 20) == 0, "the first launcher ends")
    finally:
        q.close()

    sock = SHM + "/ncqa.sock"
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    holder.bind(sock)
    holder.listen(8)
    try:
        done = run_refused(second)
        out = done.stdout.decode()
        check(done.returncode == 1 and "QelAspd ncqa ended during start-up: its socket %s is live" % sock in out,
              "a live socket at the site's path: the second qels stops with that reason, status 1 (%r)" % out)
        check("QelHttpd pid" not in out, "the server was not started")
        logd = [int(l.split()[-1]) for l in out.splitlines() if l.startswith("qels: QelLogd pid ")]
        check(len(logd) == 1 and process_ended(logd[0]) and log_socket_free(), "its log daemon was stopped")
        wait_for(lambda: second.log_has(sock + " is live"), "the manager's reason is in the system log")
        check(os.path.exists(sock), "the live socket file is left alone")
    finally:
        holder.close()


if __name__ == "__main__":
    sys.exit(run_tests("qels_installation", [test_terminal_stop, test_hangup, test_second_installation]))
