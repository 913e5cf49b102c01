#!/usr/bin/env python3
"""Black-box test of the exact bytes a client gets through the reverse
proxy, driven through qels inside a private network namespace: a scripted
upstream answers each path with fixed bytes (in one piece or several), and
raw-socket clients (HTTP/1.1 kept or closing, HTTP/1.0 with and without
keep-alive, over plain TCP and TLS) compare every byte they receive with
the expected answer.
  Heads the relay leaves as they are (HTTP/1.1, no hop-by-hop field, no
  connection line of the relay's own, or one already where the relay writes
  it, a Location the proxy rewrites in place, interim heads, chunks to an
  HTTP/1.1 client) arrive byte for byte as the upstream sent them, whether
  the body came with the head, after it or fills many buffers; heads the
  relay edits (HTTP/1.0 status line, hop-by-hop fields, a connection line
  moved or added, a Content-Length written differently, lines ended by LF
  alone, chunks taken out for an HTTP/1.0 client, a body the upstream ends
  by closing sent in chunks) arrive as the relay writes them, their bodies
  unchanged. A kept connection then answers a closing request, so nothing
  may follow an answer but the next one.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import ssl
import sys
import time

from qeltest import check
from qelroot import Root, certificate, free_ports, run_tests, run_with, wait_for
from upstreams import Upstream, read_request

TAG = "%d" % os.getpid()
HOST = "bytes.test"

BIG = bytes((i * 7 + i // 251) & 0xFF for i in range(100000))
END_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend"
# What the client gets for END_ANSWER when it asked to close.
END_RECEIVED = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nend"

PLAIN = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"
CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n"
LIKE_NGINX = b"HTTP/1.1 200 OK\r\nServer: t\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" \
             b"Connection: keep-alive\r\nETag: \"e\"\r\n\r\nok"
LIKE_NGINX_RECEIVED = b"HTTP/1.1 200 OK\r\nServer: t\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" \
                      b"ETag: \"e\"\r\n\r\nok"


def upstream_table(port):
    """path -> the byte pieces the upstream sends, then closes."""
    big_head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BIG)
    return {
        "end": [END_ANSWER],
        "plain": [PLAIN],
        "split": [PLAIN[:-5], b"hel", b"lo"],
        "big": [big_head + BIG],
        "bigsplit": [big_head, BIG[:1000], BIG[1000:]],
        "chunked": [CHUNKED],
        "chunksplit": [CHUNKED[:46], CHUNKED[46:60], CHUNKED[60:]],
        "closelast": [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"],
        "closemid": [b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"],
        "nginx": [LIKE_NGINX],
        "http10": [b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"],
        "http10ka": [b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok"],
        "hop": [b"HTTP/1.1 200 OK\r\nConnection: X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
                b"Proxy-Connection: x\r\nX-Kept: k\r\nContent-Length: 2\r\n\r\nok"],
        "trailer": [b"HTTP/1.1 200 OK\r\nTrailer: X-T\r\nContent-Length: 2\r\n\r\nok"],
        "location": [b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/next\r\nContent-Length: 0\r\n\r\n" % port],
        "locationhop": [b"HTTP/1.1 301 Moved\r\nKeep-Alive: 1\r\nLocation: http://127.0.0.1:%d/n\r\n"
                        b"Content-Length: 0\r\n\r\n" % port],
        "lengthcase": [b"HTTP/1.1 200 OK\r\ncontent-length:2\r\n\r\nok"],
        "lengthtwice": [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"],
        "lf": [b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"],
        "interim": [b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", b"HTTP/1.1 204 No Content\r\n\r\n"],
        "interimhop": [b"HTTP/1.1 100 Continue\r\nKeep-Alive: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"],
        "untilclose": [b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", b"hello"],
        "noreason": [b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"],
    }


# (name, path, client, bytes the client gets, the connection is kept)
# client: "1.1" (kept), "1.1close" (Connection: close), "1.0", "1.0ka"
# (Connection: keep-alive); "tls-" before it: over TLS.
def cases():
    big_head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BIG)
    return [
        # Left as they are.
        ("head and body in one piece", "plain", "1.1", PLAIN, True),
        ("body after the head", "split", "1.1", PLAIN, True),
        ("a body of many buffers", "big", "1.1", big_head + BIG, True),
        ("a body of many buffers after its head", "bigsplit", "1.1", big_head + BIG, True),
        ("chunks", "chunked", "1.1", CHUNKED, True),
        ("chunks in pieces", "chunksplit", "1.1", CHUNKED, True),
        ("the upstream's Connection: close where the relay writes its own", "closelast", "1.1",
         b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", False),
        ("a redirect whose Location is rewritten", "location", "1.1",
         b"HTTP/1.1 302 Found\r\nLocation: http://%s/h/next\r\nContent-Length: 0\r\n\r\n" % HOST.encode(), True),
        ("interim heads", "interim", "1.1",
         b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", True),
        ("a status line without a reason", "noreason", "1.1", b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", True),
        ("head and body over TLS", "plain", "tls-1.1", PLAIN, True),
        ("a body of many buffers over TLS", "big", "tls-1.1", big_head + BIG, True),
        # Edited by the relay.
        ("the upstream's Connection: keep-alive", "nginx", "1.1", LIKE_NGINX_RECEIVED, True),
        ("the upstream's Connection: keep-alive, over TLS", "nginx", "tls-1.1", LIKE_NGINX_RECEIVED, True),
        ("a connection line moved to the end", "closemid", "1.1",
         b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", False),
        ("a client that closes", "plain", "1.1close",
         PLAIN[:-7] + b"Connection: close\r\n\r\nhello", False),
        ("an HTTP/1.0 upstream", "http10", "1.1",
         b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", False),
        ("an HTTP/1.0 upstream that keeps", "http10ka", "1.1", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         True),
        ("hop-by-hop fields", "hop", "1.1", b"HTTP/1.1 200 OK\r\nX-Kept: k\r\nContent-Length: 2\r\n\r\nok", True),
        ("hop-by-hop fields over TLS", "hop", "tls-1.1",
         b"HTTP/1.1 200 OK\r\nX-Kept: k\r\nContent-Length: 2\r\n\r\nok", True),
        ("a Trailer field without chunks", "trailer", "1.1", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", True),
        ("a rewritten Location with a hop-by-hop field", "locationhop", "1.1",
         b"HTTP/1.1 301 Moved\r\nLocation: http://%s/h/n\r\nContent-Length: 0\r\n\r\n" % HOST.encode(), True),
        ("a Content-Length written otherwise", "lengthcase", "1.1", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         True),
        ("a repeated Content-Length", "lengthtwice", "1.1", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", True),
        ("lines ended by LF alone", "lf", "1.1", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", True),
        ("an interim head with a hop-by-hop field", "interimhop", "1.1",
         b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", True),
        ("a body ended by the close, in chunks", "untilclose", "1.1",
         b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"5\r\nhello\r\n0\r\n\r\n", False),
        ("HTTP/1.0 client", "plain", "1.0", PLAIN[:-7] + b"Connection: close\r\n\r\nhello", False),
        ("HTTP/1.0 client that keeps", "plain", "1.0ka", PLAIN[:-7] + b"Connection: keep-alive\r\n\r\nhello", True),
        ("HTTP/1.0 client, a body of many buffers", "big", "1.0ka",
         big_head[:-2] + b"Connection: keep-alive\r\n\r\n" + BIG, True),
        ("HTTP/1.0 client, chunks taken out", "chunked", "1.0",
         b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", False),
        ("HTTP/1.0 client, interim heads left out", "interimhop", "1.0",
         b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", False),
        ("HTTP/1.0 client over TLS", "plain", "tls-1.0ka", PLAIN[:-7] + b"Connection: keep-alive\r\n\r\nhello", True),
    ]


# ------------------------------------------------------------------ upstream

def scripted(table):
    def script(conn, upstream):
        request = upstream.record(read_request(conn))
        path = request.split(b" ")[1].decode() if request.count(b" ") >= 2 else ""
        for piece in table.get(path.rsplit("/", 1)[-1], [b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"]):
            conn.sendall(piece)
            time.sleep(0.02)
    return script


# -------------------------------------------------------------------- client

def request(path, client):
    version = "HTTP/1.0" if "1.0" in client else "HTTP/1.1"
    extra = "Connection: close\r\n" if client.endswith("close") else \
        "Connection: keep-alive\r\n" if client.endswith("ka") else ""
    return ("GET /h/%s %s\r\nHost: %s\r\n%s\r\n" % (path, version, HOST, extra)).encode()


def receive(s, want, deadline):
    """Bytes until want of them came, the peer ended or the deadline."""
    got = b""
    while len(got) < want and time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        got += chunk
    return got


def exchange(w, path, client):
    """Everything the client receives: the answer for path, then (on a kept
    connection) the answer to a closing request, until the server closes."""
    raw = socket.create_connection(("127.0.0.1", w.tls_port if client.startswith("tls-") else w.port), timeout=5)
    s = w.client_context.wrap_socket(raw, server_hostname=HOST) if client.startswith("tls-") else raw
    with s:
        deadline = time.monotonic() + 10
        s.sendall(request(path, client.removeprefix("tls-")))
        got = receive(s, len(w.expected), deadline)
        if w.kept:
            closing = "1.0" if "1.0" in client else "1.1close"
            s.sendall(request("end", closing))
        return got + receive(s, 1 << 30, deadline)


# ---------------------------------------------------------------------- main

def relay_bytes(tmp):
    root = Root(tmp, "bytes", aspd=False)

    class World:
        pass
    w = World()
    w.port, w.tls_port = free_ports(2)
    cert, key = certificate(root.path, HOST)
    w.client_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    w.client_context.load_verify_locations(cert)
    upstream = Upstream(lambda conn, up: None)
    upstream.script = scripted(upstream_table(upstream.port))
    with open(os.path.join(root.path, "www", "ready"), "w") as f:
        f.write("ready")
    proxy = "proxy = /h/ http://127.0.0.1:%d/\n" % upstream.port
    root.site("bytes" + TAG, w.port, "host = %s\n%s" % (HOST, proxy))
    root.site("bytestls" + TAG, w.tls_port, "host = %s\nusehttps = yes\nssl = {certificate=%s;certificatekey=%s}\n%s"
              % (HOST, cert, key, proxy))

    def up():
        try:
            w.expected, w.kept = b"HTTP/1.1 200 OK", False
            return exchange(w, "end", "1.1close") == END_RECEIVED and \
                exchange(w, "end", "tls-1.1close") == END_RECEIVED
        except OSError:
            return False

    def body(launcher):
        wait_for(up, "server up, plain and TLS")
        for what, path, client, expected, kept in cases():
            w.expected, w.kept = expected, kept
            got = exchange(w, path, client)
            want = expected + (END_RECEIVED if kept else b"")
            check(got == want, "%s (%s client): the exact bytes%s\n  got  %r\n  want %r"
                  % (what, client, ", then the next answer on the kept connection" if kept else ", then the close",
                     got[:400], want[:400]))
    try:
        run_with(root, body)
    finally:
        upstream.close()


if __name__ == "__main__":
    sys.exit(run_tests("relay_bytes", [relay_bytes]))
