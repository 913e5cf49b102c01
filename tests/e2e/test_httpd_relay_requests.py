#!/usr/bin/env python3
"""Black-box test of the request heads the relay sends upstream, driven
through qels inside a private network namespace: a recording upstream
behind a reverse-proxy rule and behind an application host's port, and
HTTP/1.1 clients on kept connections (a closing one would get
"Connection: close" added):
  what arrives, byte for byte: the fields a client's Connection line names
  and Keep-Alive, Proxy-Connection, TE and HTTP2-Settings stay behind, the
  Connection line with them; a Connection line cannot take away Host, the
  framing fields or the forwarding fields the relay sets; an upgrade to h2c
  goes on as an ordinary request, without Upgrade and HTTP2-Settings;
  a WebSocket hand-shake keeps Upgrade and "Connection: Upgrade" and echoes;
  a request with Transfer-Encoding in HTTP/1.0, or naming chunked twice (on
  one line or two), is answered 400 and closed on every road (a static
  file, the proxy, the application host) and reaches no upstream.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import sys
import time

from qeltest import check, parse_answer as parse
from qelroot import Root, free_ports, run_tests, run_with, wait_for
import upstreams
from upstreams import Upstream, read_request

TAG = "%d" % os.getpid()


def recording(conn, upstream):
    upstream.record(read_request(conn))
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


def kept_exchange(port, request, until_close=False):
    """Sends request on a new connection it keeps open: (the client's port,
    the answer, whether the server closed). until_close: reads on after
    the answer until the server closes (bounded)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        client_port = s.getsockname()[1]
        s.sendall(request)
        got = b""
        closed = False
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if b"\r\n\r\n" in got and not until_close:
                _, headers, body = parse(got)
                if len(body) >= int(headers.get("content-length", "0")):
                    break
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                closed = True
                break
            if not chunk:
                closed = True
                break
            got += chunk
        return client_port, got, closed


# (what, road, request as the client sends it, head as the upstream gets it).
# {c}: the client's port, {s}: the server's port. The relay's own fields
# follow the client's; a field taken out leaves its place to the last one.
CASES = [
    ("a plain kept request", "proxy",
     "GET /p/a HTTP/1.1\r\nHost: proxy.test\r\nConnection: keep-alive\r\nX-Kept: k\r\n\r\n",
     "GET /p/a HTTP/1.1\r\nHost: 127.0.0.1:{u}\r\nX-Real-IP: 127.0.0.1\r\nX-Kept: k\r\nX-Forwarded-For: 127.0.0.1\r\n"
     "X-Original-For: 127.0.0.1:{c}\r\nX-Original-Proto: http\r\nX-Local-Address: 127.0.0.1:{s}\r\n"
     "X-Forwarded-Host: proxy.test\r\n\r\n"),
    ("fields the Connection line names", "proxy",
     "GET /p/b HTTP/1.1\r\nHost: proxy.test\r\nConnection: X-Forwarded-For, X-Secret\r\nX-Secret: s\r\n"
     "X-Forwarded-For: 10.0.0.9\r\nX-Kept: k\r\n\r\n",
     "GET /p/b HTTP/1.1\r\nHost: 127.0.0.1:{u}\r\nX-Kept: k\r\nX-Real-IP: 127.0.0.1\r\n"
     "X-Forwarded-For: 10.0.0.9, 127.0.0.1\r\nX-Original-For: 127.0.0.1:{c}\r\nX-Original-Proto: http\r\n"
     "X-Local-Address: 127.0.0.1:{s}\r\nX-Forwarded-Host: proxy.test\r\n\r\n"),
    ("hop-by-hop fields", "proxy",
     "GET /p/c HTTP/1.1\r\nHost: proxy.test\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
     "Proxy-Connection: keep-alive\r\nX-Kept: k\r\n\r\n",
     "GET /p/c HTTP/1.1\r\nHost: 127.0.0.1:{u}\r\nX-Real-IP: 127.0.0.1\r\nX-Kept: k\r\nX-Forwarded-For: 127.0.0.1\r\n"
     "X-Original-For: 127.0.0.1:{c}\r\nX-Original-Proto: http\r\nX-Local-Address: 127.0.0.1:{s}\r\n"
     "X-Forwarded-Host: proxy.test\r\n\r\n"),
    ("an upgrade to h2c", "proxy",
     "GET /p/d HTTP/1.1\r\nHost: proxy.test\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
     "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
     "GET /p/d HTTP/1.1\r\nHost: 127.0.0.1:{u}\r\nX-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n"
     "X-Original-For: 127.0.0.1:{c}\r\nX-Original-Proto: http\r\nX-Local-Address: 127.0.0.1:{s}\r\n"
     "X-Forwarded-Host: proxy.test\r\n\r\n"),
    ("fields the Connection line names, to the application host", "app",
     "POST /e HTTP/1.1\r\nHost: app.test\r\nConnection: X-Secret, Content-Length\r\nX-Secret: s\r\n"
     "Content-Length: 4\r\n\r\nbody",
     "POST /e HTTP/1.1\r\nHost: app.test\r\nContent-Length: 4\r\nX-Real-IP: 127.0.0.1\r\n"
     "X-Forwarded-For: 127.0.0.1\r\nX-Original-For: 127.0.0.1:{c}\r\nX-Original-Proto: http\r\n"
     "X-Local-Address: 127.0.0.1:{s}\r\n\r\nbody"),
    ("an upgrade to h2c, to the application host", "app",
     "GET /f HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
     "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
     "GET /f HTTP/1.1\r\nHost: app.test\r\nX-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n"
     "X-Original-For: 127.0.0.1:{c}\r\nX-Original-Proto: http\r\nX-Local-Address: 127.0.0.1:{s}\r\n\r\n"),
]


def test_heads(w):
    for what, road, sent, expected in CASES:
        upstream = w.proxy_target if road == "proxy" else w.app
        before = len(upstream.requests)
        client_port, got, closed = kept_exchange(w.port, sent.encode())
        status, _, body = parse(got)
        check(status == 200 and body == b"ok" and not closed, "%s: answered, the connection kept" % what)
        arrived = upstream.requests[before] if len(upstream.requests) > before else b""
        want = expected.format(c=client_port, s=w.port, u=w.proxy_target.port).encode()
        check(arrived == want, "%s: the upstream gets exactly\n%r\n  but got\n%r" % (what, want, arrived))


def test_websocket(w):
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    with socket.create_connection(("127.0.0.1", w.port), timeout=5) as s:
        s.sendall(("GET /ws/chat HTTP/1.1\r\nHost: proxy.test\r\nConnection: keep-alive, Upgrade\r\n"
                   "Upgrade: websocket\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                break
            head += chunk
        status, headers, _ = parse(head)
        check(status == 101 and headers.get("sec-websocket-accept") == upstreams.ws_accept_key(key),
              "WebSocket: the hand-shake is answered 101 (%r)" % head)
        s.sendall(upstreams.ws_frame(b"hello relay", mask=True))
        check(upstreams.ws_read_frame(s) == b"hello relay", "WebSocket: a frame is echoed through the tunnel")
    request = w.ws.requests[-1]
    check(upstreams.header(request, "Connection") == "Upgrade" and upstreams.header(request, "Upgrade") == "websocket"
          and upstreams.header(request, "Sec-WebSocket-Key") == key,
          "WebSocket: the target gets Upgrade and \"Connection: Upgrade\" (%r)" % request)


def test_framing_refused(w):
    heads = [
        ("Transfer-Encoding in HTTP/1.0", "POST {p} HTTP/1.0\r\nHost: {h}\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "0\r\n\r\n"),
        ("chunked on two lines", "POST {p} HTTP/1.1\r\nHost: {h}\r\nTransfer-Encoding: chunked\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        ("chunked twice on one line", "POST {p} HTTP/1.1\r\nHost: {h}\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
                                      "0\r\n\r\n"),
    ]
    roads = [("a static file", "static.test", "/ready"), ("the proxy", "proxy.test", "/p/x"),
             ("the application host", "app.test", "/x")]
    before = len(w.proxy_target.requests) + len(w.app.requests)
    for what, head in heads:
        for road, host, path in roads:
            _, got, closed = kept_exchange(w.port, head.format(p=path, h=host).encode(), until_close=True)
            status, headers, _ = parse(got)
            check(status == 400 and headers.get("connection") == "close" and closed,
                  "%s, on the road to %s: 400 and the connection closed (%r)" % (what, road, got[:40]))
    check(len(w.proxy_target.requests) + len(w.app.requests) == before, "none of them reached an upstream")


def relay_requests(tmp):
    root = Root(tmp, "requests", aspd=False)

    class World:
        pass
    w = World()
    w.root = root
    w.port, = free_ports(1)
    www = os.path.join(root.path, "www")
    with open(os.path.join(www, "ready"), "w") as f:
        f.write("ready")
    w.proxy_target = Upstream(recording)
    w.app = Upstream(recording)
    w.ws = Upstream(upstreams.ws_echo)
    ups = [w.proxy_target, w.app, w.ws]
    sites = {
        "reqstatic": "host = static.test\n",
        "reqproxy": "host = proxy.test\nproxy = /p/ http://127.0.0.1:%d/p/\nproxy = /ws/ http://127.0.0.1:%d/ws/\n"
                    % (w.proxy_target.port, w.ws.port),
        "reqapp": "host = app.test\napp.ports = %d\n" % w.app.port,
    }
    for name, extra in sites.items():
        with open(os.path.join(root.siteconf, name + TAG), "w") as f:
            f.write("port = %d\nroot = /:%s\n%s" % (w.port, www, extra))

    def up():
        try:
            _, got, _ = kept_exchange(w.port, b"GET /ready HTTP/1.1\r\nHost: static.test\r\n\r\n")
            return parse(got)[0] == 200
        except OSError:
            return False

    def body(launcher):
        wait_for(up, "server up")
        test_heads(w)
        test_websocket(w)
        test_framing_refused(w)
    try:
        run_with(root, body)
    finally:
        for u in ups:
            u.close()


if __name__ == "__main__":
    sys.exit(run_tests("relay_requests", [relay_requests]))
