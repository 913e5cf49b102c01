#!/usr/bin/env python3
"""Black-box test of the local bridge and the reverse proxy, driven through
qels inside a private network namespace.

The site's QelAspd worker answers first; then scripted python upstreams
stand in for it (on its unix socket under /dev/shm/qel), for application hosts (127.0.0.1 ports
and a unix path) and for reverse-proxy targets (HTTP, and HTTPS with a CA
made at test start and trusted through SSL_CERT_FILE). Covered:
  what the worker and the targets receive (added address headers, rewritten
  Host, paths and Origin); response framing through the real server
  (Content-Length, chunked with a last-chunk text inside a chunk, bodies
  ended by close, HEAD, 204, 304, 100 and 103, bytes beyond the length, a
  close in the middle of a body, a status line in two writes); request
  bodies (chunked byte by byte, a pipelined request behind a POST, an early
  answer); WebSocket echo through the bridge and through the proxy, with
  Origin and Host checked at the echo; redirects rewritten; the choice of
  targets (rotation past a refused one, "index=ip", all down -> 502);
  "transparent" and "forward_bind" seen by the target; HTTPS targets, and a
  certificate for another name -> 502; a unix listener of another account
  -> 502 (as root); QelHttpd's descriptor count back at its baseline
  after the fault cases; and access-log records with the upstream's status
  (101 for an upgrade). Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import sys
import time

from qeltest import Failure, check, dechunk, exchange, parse_answer as parse, receive
from qelroot import Root, free_ports, run_tests, run_with, wait_for
import upstreams
from upstreams import Upstream, answer, header, read_request, send_pieces, serve_once

TAG = "%d" % os.getpid()
ASP_SITE = "brgasp" + TAG
UNIX_SITE = "brgunix" + TAG


def get(port, host, target, headers="", src=None, method="GET", body=b""):
    request = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%s" % (method, target, host, headers)
    if body or method == "POST":
        request += "Content-Length: %d\r\n" % len(body)
    return parse(exchange(port, request.encode() + b"\r\n" + body, src=src))


def answers(port, host, target):
    try:
        return get(port, host, target)[0] == 200
    except OSError:
        return False


def kept_then_second(port, host, target, response_check):
    """Two requests on one connection; true when the second got answered too."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)).encode()
        s.sendall(request + request)
        return response_check(receive(s, 5, lambda got: got.count(b"HTTP/1.1 200") >= 2))


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class World:
    """The installation root, its sites and their upstreams."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.root = Root(tmp, "bridge")
        self.port, self.refused1, self.refused2 = free_ports(3)
        self.certs = os.path.join(tmp, "certs")
        os.makedirs(self.certs)
        self.cafile = upstreams.make_ca(self.certs)
        os.environ["SSL_CERT_FILE"] = self.cafile
        self.ups = []

    def up(self, script, **kw):
        u = Upstream(script, **kw)
        self.ups.append(u)
        return u

    def close(self):
        for u in self.ups:
            u.close()


def framing_cases(w, launcher):
    """Response framing through the real server, one upstream per case."""
    cases = [
        ("content-length, connection kept", [b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"], b"hello", True),
        ("bytes beyond content-length dropped", [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA"], b"hi", True),
        ("chunked with a last-chunk text inside a chunk",
         [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n0\r\n\r\n\r\n", b"0\r\n\r\n"],
         b"5\r\n0\r\n\r\n\r\n0\r\n\r\n", True),
        ("ended by close", [b"HTTP/1.0 200 OK\r\n\r\nuntil", b" close"], b"until close", False),
        ("204", [b"HTTP/1.1 204 No Content\r\n\r\n"], b"", True),
        ("304", [b"HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"], b"", True),
        ("100 then the answer", [b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"],
         b"ok", True),
        ("103 then the answer", [b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
                                 b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"], b"ok", True),
        ("status line in two writes", [b"HTTP/", b"1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"], b"abc", True),
        ("close in the middle of the body", [b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"], b"abc", False),
    ]
    for what, pieces, body, kept in cases:
        u = w.up(send_pieces(*pieces))
        w.set_apphost(launcher, u.port)
        raw = exchange(w.port, b"GET /f HTTP/1.1\r\nHost: ports.test\r\n\r\n"
                               b"GET /f HTTP/1.1\r\nHost: ports.test\r\nConnection: close\r\n\r\n", timeout=4)
        if what == "ended by close":
            status, headers, rest = parse(raw)
            check(headers.get("transfer-encoding") == "chunked" and headers.get("connection") == "close"
                  and dechunk(rest) == (body, True),
                  "framing: ended by close: relayed chunked to an HTTP/1.1 client, ended by the last chunk")
        else:
            check(body in raw, "framing: %s: body relayed" % what)
        second = raw.count(b"HTTP/1.1 200") + raw.count(b"HTTP/1.0 200") + raw.count(b"HTTP/1.1 204") + \
            raw.count(b"HTTP/1.1 304")
        check((second >= 2) == kept, "framing: %s: client %s" % (what, "kept" if kept else "closed"))
        if what == "bytes beyond content-length dropped":
            check(b"EXTRA" not in raw, "framing: the extra bytes never reach the client")
        u.close()
    # HEAD: the upstream's length describes no body.
    u = w.up(send_pieces(b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"))
    w.set_apphost(launcher, u.port)
    with socket.create_connection(("127.0.0.1", w.port), timeout=5) as s:
        s.sendall(b"HEAD /h HTTP/1.1\r\nHost: ports.test\r\n\r\n")
        first = s.recv(65536)
        check(parse(first)[0] == 200 and first.endswith(b"\r\n\r\n"), "framing: HEAD answered by its head alone")
        s.sendall(b"HEAD /h HTTP/1.1\r\nHost: ports.test\r\n\r\n")
        check(parse(s.recv(65536))[0] == 200, "framing: HEAD keeps the connection")
    u.close()


def request_bodies(w, launcher):
    u = w.up(serve_once(lambda r: b"got:" + r.split(b"\r\n\r\n", 1)[1]))
    w.set_apphost(launcher, u.port)
    # A chunked body byte by byte: relayed as received, then the connection closes.
    with socket.create_connection(("127.0.0.1", w.port), timeout=5) as s:
        s.sendall(b"POST /c HTTP/1.1\r\nHost: ports.test\r\nTransfer-Encoding: chunked\r\n\r\n")
        for b in b"3\r\nabc\r\n0\r\n\r\n":
            s.sendall(bytes([b]))
            time.sleep(0.005)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    check(got.endswith(b"got:3\r\nabc\r\n0\r\n\r\n"), "body: chunked request byte by byte reaches the upstream whole")
    # A request pipelined behind a POST is answered after it.
    raw = exchange(w.port, b"POST /p HTTP/1.1\r\nHost: ports.test\r\nContent-Length: 4\r\n\r\nbody"
                           b"GET /next HTTP/1.1\r\nHost: ports.test\r\nConnection: close\r\n\r\n")
    check(raw.find(b"got:body") >= 0 and raw.count(b"HTTP/1.1 200") == 2, "body: the pipelined request after a POST")
    u.close()
    # An early answer to a POST: the client is closed after it.
    def early(conn, upstream):
        conn.settimeout(3)
        conn.recv(65536)
        conn.sendall(answer(b"too big", "413 Payload Too Large"))
        time.sleep(0.5)
    u = w.up(early)
    w.set_apphost(launcher, u.port)
    raw = exchange(w.port, b"POST /p HTTP/1.1\r\nHost: ports.test\r\nContent-Length: 100000\r\n\r\nstart")
    check(parse(raw)[0] == 413 and raw.endswith(b"too big"), "body: early answer to a POST, then closed")
    u.close()


def websocket_through(port, host, target, origin):
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (target, host, origin, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                return None
            head += chunk
        if parse(head)[0] != 101 or parse(head)[1].get("sec-websocket-accept") != upstreams.ws_accept_key(key):
            return None
        s.sendall(upstreams.ws_frame(b"hello qel", mask=True))
        return upstreams.ws_read_frame(s)


def other_account_answer(w, uid):
    """(status, body) of a request to the unix application host while a
    process of account uid listens on its path."""
    path = "/tmp/qel_dotnet_core-" + UNIX_SITE
    if os.path.exists(path):
        os.unlink(path)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(uid)
            os.setuid(uid)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen(8)
            s.settimeout(5)
            try:
                c, _ = s.accept()
                c.settimeout(3)
                c.recv(65536)
                c.sendall(answer(b"stranger"))
                c.close()
            except OSError:
                pass
        finally:
            os._exit(0)
    try:
        wait_for(lambda: os.path.exists(path), "account %d listens" % uid)
        status, _, body = get(w.port, "unix.test", "/u")
        return status, body
    finally:
        os.waitpid(pid, 0)
        if os.path.exists(path):
            os.unlink(path)


def test_local_bridge(w, launcher):
    # The launcher started the site's QelAspd manager on its socket under
    # /dev/shm/qel; whatever its workers answer comes through the bridge.
    def worker_answers():
        try:
            status, headers, _ = get(w.port, "asp.test", "/page.aspx")
            return status not in (0, 502) and "content-length" in headers
        except OSError:
            return False
    wait_for(worker_answers, "bridge: the site's QelAspd worker answers through the bridge")
    # A scripted stand-in takes the socket's place from here on.
    asp = w.up(upstreams.echo_path, unix_path="/dev/shm/qel/%s.sock" % ASP_SITE)
    status, _, body = get(w.port, "asp.test", "/page.aspx?x=1")
    check(status == 200 and body == b"/page.aspx?x=1", "bridge: the worker on the site socket answers")
    request = asp.requests[-1]
    check(header(request, "X-Forwarded-For") == "127.0.0.1" and header(request, "X-Original-Proto") == "http"
          and (header(request, "X-Original-For") or "").startswith("127.0.0.1:")
          and header(request, "X-Local-Address") == "127.0.0.1:%d" % w.port,
          "bridge: the address headers are added")
    check(kept_then_second(w.port, "asp.test", "/a.aspx", lambda got: got.count(b"HTTP/1.1 200") == 2),
          "bridge: the client connection is kept between two requests")
    ws = w.up(upstreams.ws_echo, unix_path="/dev/shm/qel/%s.sock" % ASP_SITE)
    check(websocket_through(w.port, "asp.test", "/ws.aspx", "http://asp.test") == b"hello qel",
          "bridge: WebSocket echo through the bridge")
    check(header(ws.requests[-1], "Origin") == "http://asp.test" and header(ws.requests[-1], "Host") == "asp.test",
          "bridge: the echo sees the client's Origin and Host")
    ws.close()

    # An application host on a unix path.
    unix = w.up(upstreams.echo_path, unix_path="/tmp/qel_dotnet_core-" + UNIX_SITE)
    status, _, body = get(w.port, "unix.test", "/u")
    check(status == 200 and body == b"/u", "bridge: application host on a unix path")
    unix.close()
    if os.geteuid() == 0:
        # A listener of another account on that path is refused; the
        # account the site names ("user = nobody") is not.
        for uid, expected, what in ((12345, 502, "a unix listener of another account -> 502"),
                                    (65534, 200, "a unix listener of the site's user is accepted")):
            status, body = other_account_answer(w, uid)
            check(status == expected and (expected == 200) == (body == b"stranger"), "bridge: " + what)
        wait_for(lambda: w.root.log_has("is served by uid 12345"), "bridge: the refused uid is logged")

    # Application host ports: the refused first port is skipped.
    a = w.up(upstreams.echo_path)
    w.set_apphost(launcher, a.port, refused_first=True)
    answers = [get(w.port, "ports.test", "/p%d" % i)[0] for i in range(4)]
    check(answers == [200] * 4, "bridge: application host ports, a refused port skipped")
    a.close()


def test_proxy(w, launcher):
    api = w.up(upstreams.echo_path)
    redirect = w.up(serve_once(lambda r: b""))
    tls = w.up(upstreams.echo_path, tls=upstreams.server_context(w.certs, "localhost"))
    othername = w.up(upstreams.echo_path, tls=upstreams.server_context(w.certs, "other.test"))
    ws = w.up(upstreams.ws_echo)
    t1, t2 = w.up(upstreams.echo_path), w.up(upstreams.echo_path)
    transparent = w.up(upstreams.echo_path)
    bound = w.up(upstreams.echo_path)

    def loc(conn, upstream):
        upstream.record(read_request(conn))
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/base/login\r\nContent-Length: 0\r\n\r\n"
                     % redirect.port)
    redirect.script = loc
    lines = [
        "port = %d" % w.port, "root = /:%s/www" % w.root.path, "host = proxy.test",
        "proxy = /api/ http://127.0.0.1:%d/base/" % api.port,
        "proxy = /go/ http://127.0.0.1:%d/base/" % redirect.port,
        "proxy = /tls/ https://localhost:%d/" % tls.port,
        "proxy = /badtls/ https://127.0.0.1:%d/" % othername.port,
        "proxy = /ws/ http://127.0.0.1:%d/ws/" % ws.port,
        "proxy = /rot/ http://127.0.0.1:%d/,http://127.0.0.1:%d/" % (w.refused1, t1.port),
        "proxy = /sticky/ http://127.0.0.1:%d/,http://127.0.0.1:%d/ | index=ip" % (t1.port, t2.port),
        # By client address over three targets: 127.0.0.2 gets the first, 127.0.0.3 the refused second.
        "proxy = /half/ http://127.0.0.1:%d/,http://127.0.0.1:%d/,http://127.0.0.1:%d/ | index=ip"
        % (t1.port, w.refused1, t2.port),
        "proxy = /down/ http://127.0.0.1:%d/,http://127.0.0.1:%d/" % (w.refused1, w.refused2),
        "proxy = /tp/ http://127.0.0.1:%d/ | transparent" % transparent.port,
    ]
    with open(os.path.join(w.root.siteconf, "brgproxy" + TAG), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(w.root.siteconf, "brgbind" + TAG), "w") as f:
        f.write("port = %d\nroot = /:%s/www\nhost = bind.test\nforward_bind = 127.0.0.3\nproxy = / http://127.0.0.1:%d/\n"
                % (w.port, w.root.path, bound.port))
    launcher.send("load brgproxy" + TAG)
    launcher.send("load brgbind" + TAG)
    launcher.ping()

    status, _, body = get(w.port, "proxy.test", "/api/users?x=1",
                          headers="Origin: http://proxy.test\r\nReferer: http://proxy.test/page\r\n")
    request = api.requests[-1]
    check(status == 200 and body == b"/base/users?x=1", "proxy: the path moves under the target path")
    check(header(request, "Host") == "127.0.0.1:%d" % api.port and header(request, "X-Forwarded-Host") == "proxy.test",
          "proxy: Host and X-Forwarded-Host")
    check(header(request, "Origin") == "http://127.0.0.1:%d" % api.port, "proxy: the client's own Origin follows the target")
    check(header(request, "Referer") == "http://127.0.0.1:%d/page" % api.port, "proxy: Referer follows the target")
    get(w.port, "proxy.test", "/api/x", headers="Origin: http://elsewhere.test\r\n")
    check(header(api.requests[-1], "Origin") == "http://elsewhere.test", "proxy: a foreign Origin is unchanged")
    get(w.port, "proxy.test", "/api/100%25/caf%C3%A9//x")
    check(api.requests[-1].startswith(b"GET /base/100%25/caf%c3%a9/x HTTP/1.1"), "proxy: '%', UTF-8 and '//' in paths")

    status, headers, _ = get(w.port, "proxy.test", "/go/x")
    check(status == 302 and headers.get("location") == "http://proxy.test/go/login", "proxy: Location rewritten")

    status, _, body = get(w.port, "proxy.test", "/tls/secure")
    check(status == 200 and body == b"/secure", "proxy: HTTPS target verified through the test CA")
    check(header(tls.requests[-1], "Host") == "localhost:%d" % tls.port, "proxy: the HTTPS target's Host")
    check(get(w.port, "proxy.test", "/badtls/x")[0] == 502, "proxy: a certificate for another name -> 502")

    check(websocket_through(w.port, "proxy.test", "/ws/chat", "http://proxy.test") == b"hello qel",
          "proxy: WebSocket echo through the proxy")
    check(header(ws.requests[-1], "Origin") == "http://127.0.0.1:%d" % ws.port
          and header(ws.requests[-1], "Host") == "127.0.0.1:%d" % ws.port, "proxy: the echo sees Origin and Host of the target")

    check([get(w.port, "proxy.test", "/rot/r%d" % i)[0] for i in range(4)] == [200] * 4,
          "proxy: rotation skips a refused target")
    before1, before2 = len(t1.requests), len(t2.requests)
    for i in range(4):
        get(w.port, "proxy.test", "/sticky/s", src="127.0.0.2")
    got1, got2 = len(t1.requests) - before1, len(t2.requests) - before2
    check(sorted((got1, got2)) == [0, 4], "proxy: index=ip keeps one client on one target")
    half = [get(w.port, "proxy.test", "/half/h", src=src)[0] for src in ("127.0.0.2", "127.0.0.3")]
    check(half == [200, 502], "proxy: index=ip does not replace a failing target")
    check(get(w.port, "proxy.test", "/down/d")[0] == 502, "proxy: all targets down -> 502")

    get(w.port, "proxy.test", "/tp/t", src="127.0.0.2")
    check(transparent.peers[-1][0] == "127.0.0.2", "proxy: transparent connects from the client's address")
    get(w.port, "bind.test", "/b")
    check(bound.peers[-1][0] == "127.0.0.3", "proxy: forward_bind is the source address")


def test_faults_release(w, launcher):
    pid = launcher.httpd_pid
    time.sleep(3.5)
    baseline = fd_count(pid)
    mute = w.up(lambda conn, u: read_request(conn))
    w.set_apphost(launcher, mute.port)
    check(get(w.port, "ports.test", "/m")[0] == 502, "faults: an upstream that closes without answering -> 502")
    w.set_apphost(launcher, w.refused1)
    check(get(w.port, "ports.test", "/r")[0] == 502, "faults: a refused application host -> 502")
    slow = w.up(lambda conn, u: (read_request(conn), time.sleep(3)))
    w.set_apphost(launcher, slow.port)
    with socket.create_connection(("127.0.0.1", w.port), timeout=5) as s:
        s.sendall(b"POST /x HTTP/1.1\r\nHost: ports.test\r\nContent-Length: 100\r\n\r\nhalf")
        time.sleep(0.2)
    time.sleep(3.5)
    wait_for(lambda: fd_count(pid) <= baseline, "faults: QelHttpd's descriptors back at the baseline (%d)" % baseline)


def bridge(tmp):
    w = World(tmp)
    www = os.path.join(w.root.path, "www")
    with open(os.path.join(www, "ready"), "w") as f:
        f.write("ready")
    with open(os.path.join(w.root.siteconf, ASP_SITE), "w") as f:
        f.write("port = %d\nroot = /:%s\nhost = asp.test\n" % (w.port, www))
    with open(os.path.join(w.root.siteconf, UNIX_SITE), "w") as f:
        f.write("port = %d\nroot = /:%s\nhost = unix.test\napphost = on\nuser = nobody\n" % (w.port, www))

    # The log daemon learns the sites from the files there at its start.
    for name, host in (("brgports", "ports.test"), ("brgproxy", "proxy.test"), ("brgbind", "bind.test")):
        with open(os.path.join(w.root.siteconf, name + TAG), "w") as f:
            f.write("port = %d\nroot = /:%s\nhost = %s\n" % (w.port, www, host))

    def set_apphost(launcher, port, refused_first=False):
        name = "brgports" + TAG
        ports = "%d,%d" % (w.refused1, port) if refused_first else "%d" % port
        with open(os.path.join(w.root.siteconf, name), "w") as f:
            f.write("port = %d\nroot = /:%s\nhost = ports.test\napp.ports = %s\n" % (w.port, www, ports))
        launcher.send("load " + name)
        launcher.ping()  # frames are handled in order: the site is loaded
    w.set_apphost = set_apphost

    def body(launcher):
        wait_for(lambda: answers(w.port, "asp.test", "/ready"), "server up")
        test_local_bridge(w, launcher)
        framing_cases(w, launcher)
        request_bodies(w, launcher)
        test_proxy(w, launcher)
        test_faults_release(w, launcher)
        launcher.send("quit")
        launcher.wait_end("quit writes out the access logs")
        # The log daemon writes the records after the server's end is reported:
        # each log is awaited until the records looked for are in it.
        def seen(name):
            return {(r["PATH"], r["STATUS"]) for r in w.root.access_log(name)}
        wait_for(lambda: {("/go/x", 302), ("/ws/chat", 101), ("/api/users", 200)} <= seen("brgproxy" + TAG),
                 "proxy: access-log records carry the upstream's status, 101 for the upgrade")
        wait_for(lambda: ("/page.aspx", 200) in seen(ASP_SITE), "bridge: the worker's answer is in the access log")
    try:
        run_with(w.root, body)
    finally:
        w.close()


if __name__ == "__main__":
    sys.exit(run_tests("bridge", [bridge]))
