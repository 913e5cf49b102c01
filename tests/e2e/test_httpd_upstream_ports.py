#!/usr/bin/env python3
"""Black-box test: sustained proxying does not use up the local ports.

Runs inside a private network namespace whose local port range is
narrowed to 1000 ports and whose TIME_WAIT reuse is off (as toward any
target that is not on loopback). Keep-alive clients send 3000 requests
through a reverse-proxy site and 1600 through an application-host bridge;
the upstreams keep their connections open for a next request, so QelHttpd
closes every upstream connection first. Every answer must be a 200, and no
connection toward the upstreams may be left in TIME_WAIT on QelHttpd's
side. Skipped (exit 0) when the namespace's settings cannot be changed.
"""

import os
import sys
import time

from portload import load, narrow_ports, ready, time_waits_toward
from qeltest import check
from qelroot import Root, run_tests, run_with, wait_for
from upstreams import Upstream, answer, read_request

TAG = "%d" % os.getpid()
PROXY_SITE = "upports" + TAG
APP_SITE = "upapp" + TAG
PROXY_PORT = 18581
APP_SITE_PORT = 18582
BODY = b"x" * 1024


def keep_alive_upstream(conn, upstream):
    """Answers requests on one connection until the other side ends it."""
    while True:
        request = read_request(conn, timeout=10)
        if not request:
            return
        conn.sendall(answer(BODY))


def ports(tmp):
    proxied = Upstream(keep_alive_upstream)
    app = Upstream(keep_alive_upstream)
    if not narrow_ports():
        print("skip: the namespace's port settings cannot be changed", flush=True)
        proxied.close()
        app.close()
        return
    root = Root(tmp, "ports", aspd=False)
    root.site(PROXY_SITE, PROXY_PORT, "host = proxy.test\nnolog = true\nproxy = / http://127.0.0.1:%d/\n" % proxied.port)
    root.site(APP_SITE, APP_SITE_PORT, "host = app.test\nnolog = true\napp.port = %d\n" % app.port)

    def body(launcher):
        wait_for(lambda: ready(PROXY_PORT, "proxy.test"), "the proxy site answers")
        wait_for(lambda: ready(APP_SITE_PORT, "app.test"), "the application-host site answers")
        for port, host, total, upstream, what in ((PROXY_PORT, "proxy.test", 3000, proxied, "proxy"),
                                                  (APP_SITE_PORT, "app.test", 1600, app, "application host")):
            start = time.monotonic()
            counts = load(port, host, total)
            took = time.monotonic() - start
            print("     %s: %r in %.1f s" % (what, counts, took), flush=True)
            check(counts == {200: total}, "%s: %d keep-alive requests over 1000 local ports, every one 200"
                  % (what, total))
            check(time_waits_toward(upstream.port) == 0,
                  "%s: no connection toward the upstream left in TIME_WAIT here" % what)

    try:
        run_with(root, body)
    finally:
        proxied.close()
        app.close()


if __name__ == "__main__":
    sys.exit(run_tests("upstream_ports", [ports]))
