#!/usr/bin/env python3
"""Black-box test of what the launcher qels tells an operator, in a private
network namespace.

  --help prints the usage text and exits 0; an unknown option prints it
  and exits 2.
  A root that cannot be run (missing, without qel.conf, without a program,
  with a site folder that is not one) is refused with a clear message and
  status 1 before anything is started.
  The answers to the launcher's own pings stay off the console; a ping the
  operator types is answered there.
  An orderly stop is reported as such; SIGTERM and then SIGINT 5 ms apart
  still end in an orderly stop with status 0, every child gone.
  A busy port is reported in the system log with the address, the port,
  the site and the error text.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import signal
import socket
import subprocess
import sys
import time

from qeltest import check
from qelroot import (END_SECONDS, WAIT_SECONDS, Launcher, Root, accepts, free_ports, process_ended, run_tests,
                     wait_for)


def qels(root_path, *args, env=None):
    prog = os.path.join(os.environ["QEL_BIN"], "qels")
    return subprocess.run([prog] + list(args), cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=WAIT_SECONDS, env=env)


def test_usage_and_root_checks(tmp):
    done = qels(None, "--help")
    check(done.returncode == 0 and done.stdout.startswith(b"usage: qels [ROOT]") and b"reload SITE" in
          done.stdout, "--help prints the usage text, status 0")
    done = qels(None, "--bogus")
    check(done.returncode == 2 and done.stderr.startswith(b"usage: qels"), "an unknown option: usage, status 2")

    good = Root(tmp, "good", aspd=False)
    good.site("alpha", free_ports(1)[0])
    broken = []

    def missing_dir(path):
        return os.path.join(path, "nosuch")

    def no_conf(path):
        os.unlink(os.path.join(path, "qel.conf"))
        return path

    def no_logd(path):
        os.unlink(os.path.join(path, "QelLogd"))
        return path

    def bad_site_dir(path):
        with open(os.path.join(path, "qel.conf"), "w") as f:
            f.write("SiteConfigDir = nosites\n")
        return path

    for what, spoil, expect in (("a missing root", missing_dir, "is not a directory"),
                                ("a root without qel.conf", no_conf, "qel.conf cannot be read"),
                                ("a root without QelLogd", no_logd, "QelLogd is missing or not executable"),
                                ("a site folder that is not one", bad_site_dir, "nosites/ named by SiteConfigDir")):
        root = Root(tmp, "bad%d" % len(broken), aspd=False)
        broken.append(root)
        path = spoil(root.path)
        done = qels(None, path)
        err = done.stderr.decode()
        check(done.returncode == 1 and expect in err and "nothing was started" in err and not done.stdout,
              "%s: refused with status 1 before starting anything (%r)" % (what, err.strip()))
        check(not os.path.exists(os.path.join(root.path, "logs")), what + ": no log daemon ran")


def test_console_and_stop(tmp):
    root = Root(tmp, "console", aspd=False)
    port = free_ports(1)[0]
    root.site("alpha", port)
    os.environ["QEL_QELS_PING_MS"] = "50"
    try:
        q = Launcher(root)
    finally:
        del os.environ["QEL_QELS_PING_MS"]
    try:
        wait_for(lambda: accepts(port), "site up")
        time.sleep(0.6)  # a dozen of the launcher's own pings
        with q.cond:
            replies = [line for line in q.lines if "reply" in line]
        check(not replies, "the launcher's own pings are not shown (%r)" % replies)
        check(q.ping().startswith("reply 80100040"), "a typed ping is answered on the console")
        logd = q.logd_pid
        q.proc.send_signal(signal.SIGTERM)
        time.sleep(0.005)
        q.proc.send_signal(signal.SIGINT)
        line = q.wait_end("SIGTERM and SIGINT 5 ms apart")
        check(line == "QelHttpd ended: orderly stop", "reported as an orderly stop")
        check(q.proc.wait(timeout=END_SECONDS + 5) == 0, "the launcher ends with status 0")
        check(process_ended(logd) and process_ended(q.httpd_pid), "every child is gone")
    finally:
        q.close()


def test_busy_port(tmp):
    root = Root(tmp, "busy", aspd=False)
    port = free_ports(1)[0]
    holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    holder.bind(("::", port))
    holder.listen(1)
    root.site("busysite", port)
    q = Launcher(root)
    try:
        expected = "site 'busysite' cannot listen on [::] port %d: Address already in use (errno 98)" % port
        wait_for(lambda: root.log_has(expected), "the system log names address, port, site and error")
    finally:
        q.close()
        holder.close()


def main():
    return run_tests("test_qels", [test_usage_and_root_checks, test_console_and_stop, test_busy_port])


if __name__ == "__main__":
    sys.exit(main())
