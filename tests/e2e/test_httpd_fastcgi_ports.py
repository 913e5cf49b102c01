#!/usr/bin/env python3
"""Black-box test: sustained FastCGI over TCP does not use up the local
ports.

Runs inside a private network namespace whose local port range is
narrowed to 1000 ports and whose TIME_WAIT reuse is off (as toward any
responder that is not on loopback). php-cgi with 8 children listens on
127.0.0.1; keep-alive clients send 3000 requests through a site that
passes .php files to it, one responder connection per request. php ends
each request with END_REQUEST and then waits for the server's close, so
QelHttpd usually closes first. Every answer must be a 200, and no
connection toward the responder may be left in TIME_WAIT on QelHttpd's
side. Skipped (exit 0) when the namespace's settings cannot be changed.
"""

import os
import sys
import time

from php_responder import PhpCgi, connects_tcp
from portload import load, narrow_ports, ready, time_waits_toward
from qeltest import check
from qelroot import Root, free_ports, run_tests, run_with, wait_for

TAG = "%d" % os.getpid()
SITE = "fcgiports" + TAG
TOTAL = 3000


def ports(tmp):
    if not narrow_ports():
        print("skip: the namespace's port settings cannot be changed", flush=True)
        return
    # Taken after the range is narrowed: below it, so no client connection
    # can hold one.
    site_port, php_port = free_ports(2)
    root = Root(tmp, "fcgiports", aspd=False)
    with open(os.path.join(root.path, "www", "1k.php"), "w") as f:
        f.write("<?php header('Content-Length: 1024'); echo str_repeat('x', 1024);")
    root.site(SITE, site_port, "host = fcgi.test\nnolog = true\nfastcgi = php|tcp:127.0.0.1:%d\n" % php_port)
    log = open(os.path.join(root.path, "php-cgi.log"), "w")
    php = PhpCgi("127.0.0.1:%d" % php_port, log, children=8)

    def body(launcher):
        wait_for(lambda: connects_tcp(php_port), "php-cgi listens")
        wait_for(lambda: ready(site_port, "fcgi.test", "/1k.php"), "the FastCGI site answers")
        # The probes' own connections (the test's closes first) are not
        # QelHttpd's.
        before = time_waits_toward(php_port)
        start = time.monotonic()
        counts = load(site_port, "fcgi.test", TOTAL, "/1k.php")
        took = time.monotonic() - start
        left = time_waits_toward(php_port) - before
        print("     FastCGI over TCP: %r in %.1f s, %d TIME_WAIT" % (counts, took, left), flush=True)
        check(counts == {200: TOTAL}, "%d keep-alive requests over 1000 local ports, every one 200" % TOTAL)
        check(left == 0, "no connection toward the responder left in TIME_WAIT here (%d)" % left)

    try:
        run_with(root, body)
    finally:
        php.stop()
        log.close()


if __name__ == "__main__":
    sys.exit(run_tests("fastcgi_ports", [ports]))
