#!/usr/bin/env python3
"""Black-box test of what the relay makes of an upstream's heads and of the
ends of its bodies, driven through qels inside a private network namespace,
with scripted upstreams behind reverse-proxy rules (HTTP, and HTTPS with a
CA made at test start) and HTTP/1.0 and HTTP/1.1 clients on raw sockets:
  broken heads (a version that is not HTTP/1.x, no status line, a status of
  four digits, differing or malformed Content-Length values, Content-Length
  beside Transfer-Encoding, a blank before the colon, obs-fold, a NUL, a 101
  nobody asked for, transfer codings other than chunked alone, a 100 before
  a broken final head) are answered with the relay's 502, logged with the
  reason, the site, the target and the path, and none of their bytes reach
  the client; a target that fails every request alike writes one such line
  a second;
  sound heads go out as HTTP/1.1 with the relay's own connection line and
  without hop-by-hop fields; an HTTP/1.0 client gets a chunked body as its
  data alone and no interim head; HEAD loses the transfer coding; 1xx and
  204 heads lose Content-Length and Transfer-Encoding, a 304 keeps them;
  a head with an 8,200-byte line and 120 Set-Cookie lines is relayed on a
  kept connection and a pipelined request behind it is answered; a head
  that does not fit the relay buffer gets 502;
  bodies that end badly (an upstream reset, broken chunk syntax, an HTTPS
  target that stops without close_notify) end unfinished for an HTTP/1.1
  client (no last chunk) and with a reset for an HTTP/1.0 client (curl
  fails rather than taking the cut for the whole), and their system-log
  lines name the site, the target and the path; the same bodies ended in
  order arrive whole and end cleanly;
  a WebSocket hand-shake through the proxy keeps its Connection and Upgrade
  fields and echoes.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import ssl
import struct
import subprocess
import sys
import time

from qeltest import check, dechunk, parse_answer as parse, read
from qelroot import Root, free_ports, run_tests, run_with, wait_for
import upstreams
from upstreams import Upstream, read_request

TAG = "%d" % os.getpid()
SITE = "relayheads" + TAG
HOST = "heads.test"

BODY = bytes((i * 31 + i // 97) & 0xFF for i in range(300000))


# ------------------------------------------------------------------ upstreams

def scripted(table):
    """A script: answers each request by its path from table, a list of
    byte pieces sent one after another and how the connection then ends
    ("close", or "reset": a zero linger)."""
    def script(conn, upstream):
        request = upstream.record(read_request(conn))
        path = request.split(b" ")[1].decode() if request.count(b" ") >= 2 else ""
        pieces, end = table.get(path.split("/", 2)[-1], ([b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"],
                                                         "close"))
        for piece in pieces:
            conn.sendall(piece)
            time.sleep(0.02)
        if end == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif end == "hold":
            conn.settimeout(5)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
    return script


def tls_body(close_notify):
    """A TLS script: a 200 without length, BODY, then the end with or
    without close_notify."""
    def script(conn, upstream):
        upstream.record(read_request(conn))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        for at in range(0, len(BODY), 65536):
            conn.sendall(BODY[at:at + 65536])
        if close_notify:
            conn.unwrap()
        # Otherwise the socket is closed under the session: a bare FIN.
    return script


# --------------------------------------------------------------------- client

def ask(port, request, timeout=5):
    """(bytes received, how the connection ended: "eof", "reset" or "open")."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return got, "reset"
            except socket.timeout:
                return got, "open"
            if not chunk:
                return got, "eof"
            got += chunk
        return got, "open"


def request(path, version="HTTP/1.1", method="GET", extra=""):
    return ("%s /h/%s %s\r\nHost: %s\r\n%s\r\n" % (method, path, version, HOST, extra)).encode()


# ---------------------------------------------------------------------- cases

BROKEN = [
    # (name, upstream bytes, what the system log says)
    ("version", b"HTXP/9.9 abc\x00\x00\r\nContent-Length: 2\r\n\r\nhi", "status line"),
    ("nostatus", b"just a body without any status line\r\n\r\n", "status line"),
    ("fourdigits", b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nhi", "status line"),
    ("lowstatus", b"HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nhi", "100-599"),
    ("twolengths", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n1234567", "differing"),
    ("lengthcoding", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
     "both Content-Length"),
    ("spacecolon", b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nhi", "valid field"),
    ("negative", b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhi", "not a number"),
    ("longlength", b"HTTP/1.1 200 OK\r\nContent-Length: 12345678901234567890123\r\n\r\nhi", "not a number"),
    ("fold", b"HTTP/1.1 200 OK\r\nX-A: 1\r\n folded: yes\r\nContent-Length: 2\r\n\r\nhi", "folded"),
    ("nul", b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 2\r\n\r\nhi", "NUL"),
    ("switch", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\nraw bytes",
     "no upgrade"),
    ("gzip", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nnot chunked", "not chunked"),
    ("gzipchunked", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\nb\r\nnot chunked\r\n0\r\n\r\n",
     "not chunked alone"),
    ("chunkedtwice", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"b\r\nnot chunked\r\n0\r\n\r\n", "not chunked alone"),
    ("interim", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi",
     "differing"),
]

CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n" \
          b"0\r\nX-Sum: 1\r\n\r\n"
BIG_HEAD = b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * 8200 + b"\r\n" + \
    b"".join(b"Set-Cookie: c%d=%s\r\n" % (i, b"v" * 40) for i in range(120)) + b"Content-Length: 3\r\n\r\nbig"
HUGE_HEAD = b"HTTP/1.1 200 OK\r\nX-Huge: " + b"h" * 31000 + b"\r\nContent-Length: 2\r\n\r\nhi"
CLOSE_DELIMITED = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"


def table():
    t = {name: ([raw], "close") for name, raw, _ in BROKEN}
    t.update({
        "chunked": ([CHUNKED], "close"),
        "interimok": ([b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
                       b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"], "close"),
        "hop": ([b"HTTP/1.0 200 OK\r\nConnection: close, X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
                 b"Proxy-Connection: keep-alive\r\nTE: trailers\r\nUpgrade: h2c\r\nTrailer: X-T\r\nX-Kept: k\r\n"
                 b"Content-Length: 2\r\n\r\nok"], "close"),
        "headchunked": ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"], "close"),
        "nocontent": ([b"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\nX-A: 1\r\n\r\n"], "close"),
        "nocontentcoded": ([b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"], "close"),
        "hintslength": ([b"HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\nLink: </s.css>\r\n\r\n",
                         b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"], "close"),
        "notmodified": ([b"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\nETag: \"e\"\r\n\r\n"], "close"),
        "big": ([BIG_HEAD], "close"),
        "huge": ([HUGE_HEAD], "hold"),
        "badchunk": ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", b"zz\r\nmore\r\n"],
                     "hold"),
        "shortchunked": ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"], "close"),
        "reset": ([CLOSE_DELIMITED + BODY[:500]], "reset"),
        "orderly": ([CLOSE_DELIMITED + BODY[:500]], "close"),
    })
    return t


def test_broken_heads(w):
    for name, raw, reason in BROKEN:
        got, _ = ask(w.port, request(name, extra="Connection: close\r\n"))
        statuses = [line.split(b" ")[1] for line in got.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]
        interim_first = name == "interim"
        check(statuses == ([b"100", b"502"] if interim_first else [b"502"]),
              "broken head %s: the client gets %s502 (%r)" % (name, "the 100, then " if interim_first else "",
                                                           got[:120]))
        leaked = [piece for piece in (b"HTXP", b"2000", b"1234567", b"folded", b"raw bytes", b"not chunked",
                                      b"Content-Length : ", b"any status") if piece in got]
        check(not leaked, "broken head %s: none of its bytes reach the client (%r)" % (name, leaked))
        wait_for(lambda: relay_logged(w, "response head is refused", reason),
                 "broken head %s: the system log says why (%s)" % (name, reason))
    for version in ("HTTP/1.0", "HTTP/1.1"):
        got, _ = ask(w.port, request("fourdigits", version=version))
        check(parse(got)[0] == 502, "broken head to an %s client: 502" % version)


def relay_lines(w, *parts):
    """The system log's relay lines that hold every one of parts."""
    return [line for line in read(w.root.sys_log).splitlines() if b"* ERROR: Bridge: " in line
            and all(part.encode() in line for part in parts)]


def relay_logged(w, *parts):
    """A relay line holds parts and names the site, the target and a path."""
    where = "(site '%s', target 127.0.0.1:%d, path /h/" % (SITE, w.plain_port)
    return any(where.encode() in line for line in relay_lines(w, *parts))


def test_sound_heads(w):
    got, _ = ask(w.port, request("hop"))
    status, headers, body = parse(got)
    check(got.startswith(b"HTTP/1.1 200 OK\r\n") and body == b"ok" and headers.get("x-kept") == "k",
          "hop-by-hop: the answer goes out as HTTP/1.1 (%r)" % got[:40])
    gone = [h for h in ("x-secret", "keep-alive", "proxy-connection", "te", "upgrade", "trailer") if h in headers]
    check(not gone and headers.get("connection") == "close",
          "hop-by-hop: the fields Connection names and Keep-Alive, Proxy-Connection, TE, Upgrade, Trailer stay "
          "behind; the relay writes its own Connection: close (%r, %r)" % (gone, headers.get("connection")))

    got, end = ask(w.port, request("chunked", version="HTTP/1.0"))
    status, headers, body = parse(got)
    check(status == 200 and body == b"hello world" and "transfer-encoding" not in headers and "trailer" not in headers
          and headers.get("connection") == "close" and end == "eof",
          "HTTP/1.0 client: a chunked body comes as its data alone, with Connection: close, closed after it "
          "(%r, %r, %s)" % (headers, body[:40], end))
    got, _ = ask(w.port, request("chunked", extra="Connection: close\r\n"))
    status, headers, body = parse(got)
    check(headers.get("transfer-encoding") == "chunked" and headers.get("trailer") == "X-Sum"
          and dechunk(body)[0] == b"hello world" and body.endswith(b"\r\n0\r\nX-Sum: 1\r\n\r\n"),
          "HTTP/1.1 client: the chunks, their extensions and trailers are relayed (%r)" % body)
    got, _ = ask(w.port, request("interimok", version="HTTP/1.0"))
    check(got.count(b"HTTP/1.1 ") == 1 and parse(got)[0] == 200 and b"103" not in got.split(b"\r\n")[0],
          "HTTP/1.0 client: no interim head (%r)" % got[:60])
    got, _ = ask(w.port, request("interimok", extra="Connection: close\r\n"))
    check(got.startswith(b"HTTP/1.1 103 Early Hints\r\n") and b"HTTP/1.1 200 OK" in got,
          "HTTP/1.1 client: the interim head goes first")
    got, _ = ask(w.port, request("headchunked", version="HTTP/1.0", method="HEAD"))
    status, headers, body = parse(got)
    check(status == 200 and "transfer-encoding" not in headers and body == b"",
          "HEAD to an HTTP/1.0 client: the Transfer-Encoding line is dropped (%r)" % headers)
    # (path, status, framing fields the client gets)
    for path, code, framing in (("nocontent", 204, {}), ("nocontentcoded", 204, {}),
                                ("notmodified", 304, {"content-length": "9"})):
        got, _ = ask(w.port, request(path, extra="Connection: close\r\n"))
        status, headers, body = parse(got)
        kept = {k: v for k, v in headers.items() if k in ("content-length", "transfer-encoding")}
        check(status == code and kept == framing and body == b"",
              "a %d carries %s (%r)" % (code, framing or "no Content-Length and no Transfer-Encoding", got))
    got, _ = ask(w.port, request("hintslength", extra="Connection: close\r\n"))
    hints, _, final = got.partition(b"\r\n\r\n")
    check(hints.startswith(b"HTTP/1.1 103 ") and b"Content-Length" not in hints and b"Link: </s.css>" in hints
          and parse(final)[0] == 200 and final.endswith(b"\r\n\r\nok"),
          "an interim head goes out without its Content-Length (%r)" % got)


def test_big_heads(w):
    with socket.create_connection(("127.0.0.1", w.port), timeout=5) as s:
        s.sendall(request("big") + request("interimok"))
        got = b""
        deadline = time.monotonic() + 5
        while got.count(b"\r\n\r\nok") < 1 and time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
    first, _, rest = got.partition(b"\r\n\r\nbig")
    check(first.startswith(b"HTTP/1.1 200 OK") and b"b" * 8200 in first and first.count(b"Set-Cookie: ") == 120
          and b"Connection: close" not in first,
          "a head with an 8,200-byte line and 120 Set-Cookie lines is relayed whole, the connection kept (%d bytes)"
          % len(first))
    check(b"HTTP/1.1 200 OK" in rest and rest.endswith(b"\r\n\r\nok"),
          "the pipelined request behind it is answered (%r)" % rest[-80:])
    got, _ = ask(w.port, request("huge"))
    check(parse(got)[0] == 502 and b"hhhh" not in got, "a head that does not fit the relay buffer: 502")
    wait_for(lambda: relay_logged(w, "does not end within", "path /h/huge)"), "and the system log says so")


def test_cuts(w):
    # (path, what: ended badly or in order)
    for path, cut in (("reset", True), ("orderly", False), ("shortchunked", True), ("badchunk", True),
                      ("tlscut", True), ("tlsorderly", False)):
        tls = path.startswith("tls")
        want = BODY if tls else (b"hello" if "chunk" in path else BODY[:500])
        target = "/%s/x" % path if tls else "/h/" + path
        for version in ("HTTP/1.0", "HTTP/1.1"):
            got, end = ask(w.port, ("GET %s %s\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                    % (target, version, HOST)).encode(), timeout=8)
            status, headers, body = parse(got)
            what = "%s to an %s client" % (path, version)
            check(status == 200, "%s: answered 200 (%r)" % (what, got[:60]))
            if version == "HTTP/1.1":
                data, complete = dechunk(body)
                check(headers.get("transfer-encoding") == "chunked" and complete == (not cut) and
                      (data == want if not cut else want.startswith(data)),
                      "%s: chunked, %s (%d bytes, last chunk %s)"
                      % (what, "without the last chunk" if cut else "whole with the last chunk", len(data), complete))
            else:
                check("transfer-encoding" not in headers and end == ("reset" if cut else "eof")
                      and (body == want if not cut else want.startswith(body)),
                      "%s: %s (%s after %d bytes)"
                      % (what, "ends with a reset" if cut else "whole, a clean end", end, len(body)))


def test_relay_lines(w):
    wait_for(lambda: relay_logged(w, "the response is cut", "path /h/reset)"),
             "a cut names the site, the target and the path in the system log")
    wait_for(lambda: relay_logged(w, "broke its chunk syntax; the response is cut", "path /h/badchunk)"),
             "so does a cut at broken chunk syntax")
    # A target that fails every request alike writes one line a second,
    # the rest counted.
    before = len(relay_lines(w, "path /h/fourdigits)"))
    start = time.monotonic()
    for _ in range(40):
        ask(w.port, request("fourdigits", extra="Connection: close\r\n"))
    took = time.monotonic() - start
    time.sleep(1.2)
    ask(w.port, request("fourdigits", extra="Connection: close\r\n"))
    wait_for(lambda: any(b"like it left out" in line for line in relay_lines(w, "path /h/fourdigits)")[before:]),
             "the lines left out are counted in the system log")
    lines = relay_lines(w, "path /h/fourdigits)")[before:]
    check(len(lines) <= 4 + 1.5 * took,
          "41 refused heads in %.1f s make %d system-log lines" % (took, len(lines)))


def test_curl_sees_the_cut(w):
    def curl(path):
        return subprocess.run(["curl", "-s", "-o", "/dev/null", "--http1.0", "--max-time", "10", "-H", "Host: " + HOST,
                               "http://127.0.0.1:%d/h/%s" % (w.port, path)], timeout=20).returncode
    check(curl("orderly") == 0, "curl --http1.0: a body ended in order is taken whole (exit 0)")
    code = curl("reset")
    check(code != 0, "curl --http1.0: an upstream reset is not taken for the whole answer (exit %d)" % code)


def test_websocket(w):
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    with socket.create_connection(("127.0.0.1", w.port), timeout=5) as s:
        s.sendall(("GET /ws/chat HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (HOST, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                break
            head += chunk
        status, headers, _ = parse(head)
        check(status == 101 and headers.get("connection", "").lower() == "upgrade"
              and headers.get("upgrade") == "websocket"
              and headers.get("sec-websocket-accept") == upstreams.ws_accept_key(key),
              "WebSocket: the 101 keeps its Connection and Upgrade fields (%r)" % head)
        s.sendall(upstreams.ws_frame(b"hello relay", mask=True))
        check(upstreams.ws_read_frame(s) == b"hello relay", "WebSocket: a frame is echoed through the tunnel")


# ----------------------------------------------------------------------- main

def heads(tmp):
    root = Root(tmp, "heads", aspd=False)

    class World:
        pass
    w = World()
    w.root = root
    w.port, = free_ports(1)
    certs = os.path.join(tmp, "certs")
    os.makedirs(certs)
    os.environ["SSL_CERT_FILE"] = upstreams.make_ca(certs)
    context = upstreams.server_context(certs, "localhost")
    scripts = table()
    plain = Upstream(scripted(scripts))
    w.plain_port = plain.port
    tls_cut = Upstream(tls_body(False), tls=context)
    tls_orderly = Upstream(tls_body(True), tls=context)
    ws = Upstream(upstreams.ws_echo)
    ups = [plain, tls_cut, tls_orderly, ws]
    with open(os.path.join(root.path, "www", "ready"), "w") as f:
        f.write("ready")
    with open(os.path.join(root.siteconf, SITE), "w") as f:
        f.write("\n".join([
            "port = %d" % w.port, "root = /:%s/www" % root.path, "host = %s" % HOST,
            "proxy = /h/ http://127.0.0.1:%d/" % plain.port,
            "proxy = /tlscut/ https://localhost:%d/" % tls_cut.port,
            "proxy = /tlsorderly/ https://localhost:%d/" % tls_orderly.port,
            "proxy = /ws/ http://127.0.0.1:%d/ws/" % ws.port,
        ]) + "\n")

    def up():
        try:
            got, _ = ask(w.port, ("GET /ready HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % HOST).encode())
            return parse(got)[0] == 200
        except OSError:
            return False

    def body(launcher):
        wait_for(up, "server up")
        test_broken_heads(w)
        test_sound_heads(w)
        test_big_heads(w)
        test_cuts(w)
        test_relay_lines(w)
        test_curl_sees_the_cut(w)
        test_websocket(w)
        launcher.send("quit")
        launcher.wait_end("quit writes out the access logs")

        def records():
            try:
                return {(r["PATH"], r["STATUS"]) for r in root.access_log(SITE)}
            except (OSError, ValueError):
                return set()
        wait_for(lambda: ("/h/huge", 502) in records(), "the access log is written out")
        seen = records()
        missing = [name for name, _, _ in BROKEN if ("/h/" + name, 502) not in seen]
        check(not missing, "access log: every refused head has its 502 record (missing %r)" % missing)
    try:
        run_with(root, body)
    finally:
        for u in ups:
            u.close()


if __name__ == "__main__":
    sys.exit(run_tests("relay_heads", [heads]))
