#!/usr/bin/env python3
"""Black-box test of how the main server ends TLS connections, through the
launcher in a private network namespace.

- After an answer with "Connection: close", a 200 and a 404 (a favicon
  without a file) alike, on TLS 1.2 and 1.3, a client that takes only
  close_notify as an orderly end (Python's ssl with suppress_ragged_eofs
  off, which reports a bare end of stream as a protocol violation) reads
  the whole answer and then close_notify.
- A client that offers the session of such a connection on its next one
  has it resumed, on TLS 1.2 from the server's session cache (the client
  takes no tickets) and on TLS 1.3 from a session ticket.

Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import ssl
import sys
import time

from qeltest import check
from qelroot import WAIT_SECONDS, Root, certificate, free_ports, run_tests, run_with, wait_for

NAME = "end.test"
BODY = b"the whole answer\n"
VERSIONS = (("TLS 1.2", ssl.TLSVersion.TLSv1_2), ("TLS 1.3", ssl.TLSVersion.TLSv1_3))


def client_context(cafile, version):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.minimum_version = version
    ctx.maximum_version = version
    return ctx


class Fetched:
    """One request with "Connection: close" on a new TLS connection."""

    def __init__(self, port, ctx, path, session=None):
        self.answer = b""
        self.end = "no end within %d s" % WAIT_SECONDS
        raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        with ctx.wrap_socket(raw, server_hostname=NAME, suppress_ragged_eofs=False, session=session) as s:
            self.resumed = s.session_reused
            s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, NAME.encode()))
            deadline = time.monotonic() + WAIT_SECONDS
            while time.monotonic() < deadline:
                try:
                    chunk = s.recv(65536)
                except ssl.SSLEOFError:
                    self.end = "a bare end of stream"
                    break
                except (ssl.SSLError, OSError) as e:
                    self.end = "an error (%s)" % e
                    break
                if not chunk:
                    self.end = "close_notify"
                    break
                self.answer += chunk
            # Taken after the answer: TLS 1.3 tickets arrive after the hand-shake.
            self.session = s.session

    def status(self):
        try:
            return int(self.answer.split(b" ", 2)[1])
        except (IndexError, ValueError):
            return 0


def test_close_notify_after_the_last_answer(port, cafile):
    for label, version in VERSIONS:
        ctx = client_context(cafile, version)
        for path, status in ((b"/whole.txt", 200), (b"/favicon.ico", 404)):
            got = Fetched(port, ctx, path)
            what = "%s, %s %d" % (label, path.decode(), status)
            check(got.status() == status, "%s: answered %d" % (what, got.status()))
            if status == 200:
                check(got.answer.endswith(b"\r\n\r\n" + BODY), "%s: the body arrived whole" % what)
            check(got.end == "close_notify", "%s: the answer ended with %s" % (what, got.end))


def test_the_session_is_resumed_after_the_close(port, cafile):
    for label, version in VERSIONS:
        ctx = client_context(cafile, version)
        if version == ssl.TLSVersion.TLSv1_2:
            # Without tickets the session lives only in the server's cache,
            # which keeps no session whose connection ended without
            # close_notify.
            ctx.options |= ssl.OP_NO_TICKET
            label += " (the server's session cache)"
        first = Fetched(port, ctx, b"/whole.txt")
        check(first.end == "close_notify" and not first.resumed,
              "%s: a first connection made a new session and ended with %s" % (label, first.end))
        again = Fetched(port, ctx, b"/whole.txt", first.session)
        check(again.resumed and again.status() == 200,
              "%s: the next connection resumed the session of the closed one" % label)


def run(tmp):
    root = Root(tmp, "tlsend", aspd=False)
    with open(os.path.join(root.path, "www", "whole.txt"), "wb") as f:
        f.write(BODY)
    cert, key = certificate(root.path, NAME)
    port, = free_ports(1)
    root.site("end", port, "usehttps = on\nhosts = %s\nssl.certificate = %s\nssl.certificatekey = %s\n"
              % (NAME, cert, key))

    def body(launcher):
        ctx = client_context(cert, ssl.TLSVersion.TLSv1_3)
        wait_for(lambda: serves(port, ctx), "the TLS site answers")
        test_close_notify_after_the_last_answer(port, cert)
        test_the_session_is_resumed_after_the_close(port, cert)

    run_with(root, body)


def serves(port, ctx):
    try:
        return Fetched(port, ctx, b"/whole.txt").status() == 200
    except OSError:
        return False


def main():
    return run_tests("test_httpd_tls_end", [run])


if __name__ == "__main__":
    sys.exit(main())
