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
import socket
import sys
import threading
import time

from qeltest import Failure, check
from qelroot import Root, run_tests, run_with, wait_for
from upstreams import Upstream, answer, read_request

TAG = "%d" % os.getpid()
PROXY_SITE = "upports" + TAG
APP_SITE = "upapp" + TAG
PROXY_PORT = 18581
APP_SITE_PORT = 18582
PORT_RANGE = "41000 41999"
CLIENTS = 8
BODY = b"x" * 1024
TIME_WAIT = 6


def set_sysctl(name, value):
    path = "/proc/sys/net/ipv4/" + name
    try:
        with open(path, "w") as f:
            f.write(value)
        with open(path) as f:
            return f.read().split() == value.split()
    except OSError:
        return False


def keep_alive_upstream(conn, upstream):
    """Answers requests on one connection until the other side ends it."""
    while True:
        request = read_request(conn, timeout=10)
        if not request:
            return
        conn.sendall(answer(BODY))


def response(sock, pending):
    """One response (Content-Length framed) from sock: (status, rest)."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    head = data[:end].lower()
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(data) < end + length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return status, data[end + length:], b"connection: close" in head


def load(port, host, total):
    """total keep-alive requests over CLIENTS connections: {status: count}."""
    counts = {}
    lock = threading.Lock()
    request = ("GET /1k HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()

    def client(share):
        sock = None
        pending = b""
        for _ in range(share):
            status = 0
            # A keep-alive connection the server ended after its request
            # budget is closed before a next request is read: that request
            # is sent again on a new connection, as clients do.
            for attempt in range(2):
                fresh = sock is None
                try:
                    if sock is None:
                        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                        pending = b""
                    sock.sendall(request)
                    status, pending, closing = response(sock, pending)
                except (OSError, ValueError, IndexError):
                    closing = True
                if closing and sock is not None:
                    sock.close()
                    sock = None
                if status or fresh:
                    break
            with lock:
                counts[status] = counts.get(status, 0) + 1
        if sock is not None:
            sock.close()

    threads = [threading.Thread(target=client, args=(total // CLIENTS,)) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return counts


def time_waits_toward(port):
    """Connections in TIME_WAIT whose remote end is 127.0.0.1:port."""
    remote = "0100007F:%04X" % port
    found = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2] == remote and int(fields[3], 16) == TIME_WAIT:
                found += 1
    return found


def ready(port, host):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(("GET /1k HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
            return response(s, b"")[0] == 200
    except (OSError, ValueError, IndexError):
        return False


def ports(tmp):
    proxied = Upstream(keep_alive_upstream)
    app = Upstream(keep_alive_upstream)
    if not (set_sysctl("tcp_tw_reuse", "0") and set_sysctl("ip_local_port_range", PORT_RANGE)):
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
