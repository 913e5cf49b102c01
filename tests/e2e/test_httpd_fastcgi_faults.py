#!/usr/bin/env python3
"""Black-box test of the system-log lines of a failing FastCGI page, driven
through qels inside a private network namespace.

16 clients at once for 5 s ask a fake responder (fcgi_responder.py) for
pages that fail on every request: one whose responder hangs up before
answering (502), one that ends with a non-zero END_REQUEST status (502),
and one that writes to its error stream before a good answer (200). Each
kind gives at most about one line a second for the site and the responder
(and the timed check's count of the rest), each line names the site and
the responder, and the counts in the lines add up to the requests of that
kind. Every wait is bounded. Exit status 0 means pass.
"""

import os
import re
import socket
import sys
import threading
import time

from fcgi_responder import FakeResponder
from qeltest import check, read, receive
from qelroot import Root, accepts, free_ports, run_tests, run_with, wait_for

TAG = "%d" % os.getpid()
SITE = "faults" + TAG
HOST = "faults.test"
CLIENTS = 16
SECONDS = 5.0
# Script -> (expected status, the text of its line that the count follows).
KINDS = {
    "/hangsup.fcgi": (502, "FastCgi: The FastCgi server ended the request before answering. Host is '%s' "
                           "(site '%s', responder unix:%%s)" % (HOST, SITE)),
    "/status255.fcgi": (502, "* DEBUG: Status code: Application=255, Protocol=0 (site '%s', responder unix:%%s)"
                        % SITE),
    # The error stream's text follows the line's first line.
    "/stderr.fcgi": (200, "fake-responder-complaint (site '%s', responder unix:%%s)" % SITE),
}


def status_of(raw):
    try:
        return int(raw.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def ask(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, HOST)).encode())
        return status_of(receive(s, 10))


def logged(text, marker):
    """(lines, requests they stand for) of marker's lines in text: a line
    let through stands for itself and the count it carries; the timed
    check's line only for its count."""
    lines = counted = 0
    pattern = re.escape(marker) + r"(?: \((\d+) (more )?like it left out since the last line\))?"
    for match in re.finditer(pattern, text):
        lines += 1
        if match.group(1) is None:
            counted += 1
        else:
            counted += int(match.group(1)) + (1 if match.group(2) else 0)
    return lines, counted


def test_failing_page(tmp):
    root = Root(tmp, "faults", aspd=False)
    www = os.path.join(root.path, "www")
    for script in KINDS:
        open(os.path.join(www, script.lstrip("/")), "w").close()
    port = free_ports(1)[0]
    sock = os.path.join(root.path, "faults.sock")
    with open(os.path.join(root.siteconf, SITE), "w") as f:
        f.write("port = %d\nroot = /:%s\nhost = %s\nfastcgi = fcgi|socket:%s\n" % (port, www, HOST, sock))
    responder = FakeResponder(sock)
    answers = {script: [] for script in KINDS}
    lock = threading.Lock()

    def client(i, stop_at):
        scripts = list(KINDS)
        n = i
        while time.monotonic() < stop_at:
            script = scripts[n % len(scripts)]
            n += 1
            status = ask(port, script)
            with lock:
                answers[script].append(status)

    def body(q):
        wait_for(lambda: accepts(port), "the site's port accepts")
        started = time.monotonic()
        threads = [threading.Thread(target=client, args=(i, started + SECONDS)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=SECONDS + 30)
        took = time.monotonic() - started
        for script, (status, _) in KINDS.items():
            got = answers[script]
            check(got and all(s == status for s in got), "%s: %d answers, all %d" % (script, len(got), status))

        def added_up():
            text = read(root.sys_log).decode(errors="replace")
            return all(logged(text, marker % sock)[1] == len(answers[script])
                       for script, (_, marker) in KINDS.items())

        # The timed check (every 3 s) writes the counts a burst left.
        wait_for(added_up, "every kind's counts add up to its failed requests", timeout=15)
        text = read(root.sys_log).decode(errors="replace")
        for script, (_, marker) in KINDS.items():
            lines, counted = logged(text, marker % sock)
            # One line a second, and the timed check's count lines.
            check(lines <= int(took) + 2 + int(took / 3) + 2,
                  "%s: %d requests in %.1f s gave %d lines" % (script, counted, took, lines))
        q.send("quit")
        q.wait_end("quit ends the server")

    try:
        run_with(root, body)
    finally:
        responder.stop()


if __name__ == "__main__":
    sys.exit(run_tests("httpd_fastcgi_faults", [test_failing_page]))
