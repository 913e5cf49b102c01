#!/usr/bin/env python3
"""Black-box test of the main server's process life under the launcher.

Runs inside a private network namespace, so the ports and "@qellog_socket"
are this test's own. Lays out an installation root in a temporary directory
(the programs, libqelepoll.so, qel.conf and site files) and drives QelHttpd
through the stand-in launcher qels, whose standard input takes commands
("load", "stop", "ping", "raw HEX", "close", "quit") and whose standard
output reports replies and the server's end:
  without the launcher the server prints its three lines and exits 0;
  both sites' ports accept; a ping gets the 16-byte reply; a malformed
  frame header sent alone is dropped and the next ping is answered; site
  names that are not plain file names are dropped; stop and reload of one
  site; quit, SIGTERM, the launcher's death and the closing of its socket
  each end the server; an empty site directory exits 1 with the message in
  the system log.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import signal
import subprocess
import sys
import time

from qeltest import check, read
from qelroot import END_SECONDS, WAIT_SECONDS, Root, accepts, free_ports, process_ended, refuses, run_with, wait_for, run_tests


def test_without_launcher(tmp):
    root = Root(tmp, "bare")
    root.site("alpha", free_ports(1)[0])
    expected = b"-------------------------------\n QelHttpd: Please run qels! \n-------------------------------\n"
    base = {k: v for k, v in os.environ.items() if not k.startswith("QEL_")}
    for what, extra in (("no variable", {}), ("empty variable", {"QEL_READEVENT_FD": ""}),
                        ("unparsable variable", {"QEL_READEVENT_FD": "x7"})):
        env = dict(base, **extra)
        done = subprocess.run([os.path.join(root.path, "QelHttpd")], cwd=root.path, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT_SECONDS)
        check(done.returncode == 0 and done.stdout == expected, "without the launcher (%s): three lines, 0" % what)


def test_frames_and_sites(tmp):
    root = Root(tmp, "sites")
    alpha, beta, moved = free_ports(3)
    root.site("alpha", alpha)
    root.site("beta", beta)

    def body(q):
        wait_for(lambda: accepts(alpha) and accepts(beta), "both sites' ports accept")
        # The launcher gives the server a small per-thread allocator cache.
        # (Given settings of its own, glibc shortens the variable in place
        # as it reads it, so only the plain case can be seen from outside.)
        if not os.environ.get("GLIBC_TUNABLES"):
            environ = read("/proc/%d/environ" % q.httpd_pid).split(b"\0")
            tunables = [v for v in environ if v.startswith(b"GLIBC_TUNABLES=")]
            check(tunables == [b"GLIBC_TUNABLES=glibc.malloc.tcache_count=2"], "the server's allocator settings: %r" % tunables)

        reply = q.ping().split()[1]
        check(len(reply) == 32 and reply.startswith("80100040") and reply.endswith("00000000"),
              "ping gets the 16-byte reply: " + reply)

        for what, header in (("byte 0 without bit 7", "00040040"), ("length 32001", "fd010040"),
                             ("length 3", "80030040"), ("byte 2 not 0", "80040140")):
            q.send("raw " + header)
            time.sleep(0.3)  # sent alone
            check(q.ping().startswith("reply 80100040"), "bad header (%s) dropped, next ping answered" % what)

        # Names that are not plain file names never reach the site table.
        name = "alpha".encode().hex()
        for what, body_hex in (("trailing NUL", name + "00"), ("slash", "2e2f" + name), ("dot dot", "2e2e"),
                               ("leading dot", "2e" + name), ("trailing tilde", name + "7e"),
                               ("control byte", name + "0a"), ("bad UTF-8", name + "ff"), ("empty", "")):
            length = 4 + len(body_hex) // 2
            q.send("raw %02x%02x0002%s" % (0x80 | (length >> 8), length & 0xFF, body_hex))
        q.ping()
        check(accepts(alpha) and not root.log_has("Stop site"), "stop frames with unsafe names dropped")

        q.send("stop alpha")
        wait_for(lambda: refuses(alpha), "stopped site's port closes")
        wait_for(lambda: root.log_has("Stop site: alpha"), "stop logged")
        check(accepts(beta), "the other site still accepts")

        root.site("alpha", moved)
        q.send("load alpha")
        wait_for(lambda: accepts(moved), "reload reads the site file again (new port)")
        wait_for(lambda: root.log_has("Load or reload site: alpha"), "reload logged")

        q.send("stop beta")
        q.send("load beta")
        wait_for(lambda: root.log_has("Load or reload site: beta"), "stop then load brings a site back")
        check(accepts(beta), "reloaded site accepts")

        root.remove_site("beta")
        q.send("load beta")
        missing = "Can't found config file:" + os.path.join(root.siteconf, "beta")
        wait_for(lambda: root.log_has(missing), "reload without a file logs the path")
        wait_for(lambda: refuses(beta), "site without a file stays unloaded")
        check(read(root.sys_log).count(b"Load or reload site: beta") == 1, "no reload line for the missing site")

        root.site("gamma", moved, "usehttps = yes\n")
        q.send("load gamma")
        wait_for(lambda: root.log_has("gamma: Port number '%d' has been used by HTTP" % moved),
                 "port clash on load is logged with its reason")
        check(not root.log_has("Load or reload site: gamma"), "clashing site not loaded")
        check(accepts(moved), "the site already on the port keeps it")

        q.send("quit")
        q.wait_end("quit ends the server")
        check(q.proc.wait(timeout=WAIT_SECONDS) == 0, "launcher ends with the server, status 0")

    run_with(root, body)


def test_endings(tmp):
    root = Root(tmp, "endings")
    port = free_ports(1)[0]
    root.site("alpha", port)

    def started(q):
        wait_for(lambda: accepts(port), "site up")

    def sigterm_server(q):
        started(q)
        os.kill(q.httpd_pid, signal.SIGTERM)
        q.wait_end("SIGTERM to the server ends it")
        check(refuses(port), "listener closed")

    def sigterm_then_sigint(q):
        started(q)
        os.kill(q.httpd_pid, signal.SIGTERM)
        time.sleep(0.005)
        try:
            os.kill(q.httpd_pid, signal.SIGINT)
        except ProcessLookupError:
            pass  # a quick stop may already be over
        line = q.wait_end("SIGTERM, then SIGINT 5 ms later: the server stops in order")
        check(line == "QelHttpd ended: orderly stop", "it still ends by SIGUSR1 after its cleanup: " + line)
        check(refuses(port), "listener closed")

    def sigterm_launcher(q):
        started(q)
        q.proc.send_signal(signal.SIGTERM)
        q.wait_end("SIGTERM to the launcher ends the server through the quit frame")

    def close_socket(q):
        started(q)
        q.send("close")
        q.wait_end("closing the control socket ends the server")

    def launcher_dies(q):
        started(q)
        q.proc.kill()
        q.proc.wait(timeout=WAIT_SECONDS)
        wait_for(lambda: process_ended(q.httpd_pid), "launcher's death ends the server", timeout=END_SECONDS)
        wait_for(lambda: refuses(port), "listener closed after the launcher's death")

    for body in (sigterm_server, sigterm_then_sigint, sigterm_launcher, close_socket, launcher_dies):
        run_with(root, body)


def test_empty_site_directory(tmp):
    root = Root(tmp, "empty")

    def body(q):
        line = q.wait_end("server with no site ends")
        check(line.endswith("exit 1"), "exit status 1")
        check(q.proc.wait(timeout=WAIT_SECONDS) == 1, "launcher passes the status on")
        wait_for(lambda: root.log_has("Start qel worker process failed: | Can't found site in the configuration "
                                      "Directory!"), "message in the system log")

    run_with(root, body)


def main():
    return run_tests("test_httpd_life", [test_without_launcher, test_frames_and_sites, test_endings, test_empty_site_directory])


if __name__ == "__main__":
    sys.exit(main())
