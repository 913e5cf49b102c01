#!/usr/bin/env python3
"""Black-box test of the main server's static file answers, over plain HTTP
and over TLS, through the launcher in a private network namespace.

One installation root serves one document root from three sites: a plain
HTTP site (any host) and two HTTPS sites on one port, "a.test" and "b.test",
each with its own self-signed certificate. One table of requests runs over
every transport (plain, TLS with server name a.test, TLS with b.test) with a
raw client that reads each answer to the connection's end, so framing is
checked too: 200 with its tag and date, 304 by tag or date (If-None-Match
alone decides when present), ranges 206 and 416, If-Range, gzip from the
cache and on the fly with a weak tag and "Vary: Accept-Encoding", gzip;q=0,
the empty file's 204, a 10 MiB file by send-file, HEAD. Part of the table
runs through curl too. Then keep-alive with pipelined static requests, the
memory cache (a file rewritten with the same size and date is still served
from it until its date changes), and each server name's certificate as
openssl s_client and curl see it.
Every wait is bounded. Exit status 0 means pass.
"""

import base64
import email.utils
import gzip
import hashlib
import os
import random
import re
import socket
import ssl
import subprocess
import sys
import time

from qeltest import Failure, check, read
from qelroot import Root, certificate, free_ports, run_with, wait_for, run_tests

MTIME = 1700000000  # a fixed past time, so tags and dates are known
BIG = 10 * 1024 * 1024
IO_SECONDS = 20


# ---- the document root ----

def make_files(www):
    rng = random.Random(6)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"static", b"cache", b"{", b"}", b";", b"\n"]
    def text(n):
        out = bytearray()
        while len(out) < n:
            out += rng.choice(words) + b" "
        return bytes(out[:n])
    files = {
        "plain.bin": rng.randbytes(30000),      # cached, never compressed
        "style.css": text(20000),               # cached with a gzip copy
        "large.txt": text(200000),              # too large to cache: gzip on the fly
        "empty.txt": b"",
        "big.txt": base64.b64encode(rng.randbytes(BIG // 4 * 3)),  # above the gzip limit
    }
    assert len(files["big.txt"]) == BIG
    for name, data in files.items():
        path = os.path.join(www, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (MTIME, MTIME))
    return files


def tag(files, name, weak=False):
    return ('W/"%x-%x"' if weak else '"%x-%x"') % (len(files[name]), MTIME)


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


LM = http_date(MTIME)


# ---- the request table ----

class Case:
    """One request and what its answer must be. body: the expected bytes
    after any gzip decoding (None: not checked); has: headers with exact
    values; lacks: headers that must be absent; gzip: the body must come
    compressed (True) or not (False)."""

    def __init__(self, what, path, headers=(), status=200, body=None, has=None, lacks=(), gzip=False,
                 method="GET", curl=False):
        self.what, self.path, self.headers, self.status = what, path, list(headers), status
        self.body, self.has, self.lacks, self.gzip = body, dict(has or {}), list(lacks), gzip
        self.method, self.curl = method, curl


def cases(files):
    plain, css, large = files["plain.bin"], files["style.css"], files["large.txt"]
    pt, ct, cw, lt = tag(files, "plain.bin"), tag(files, "style.css"), tag(files, "style.css", True), \
        tag(files, "large.txt", True)
    vary = {"Vary": "Accept-Encoding"}
    # A 304 carries the validators and Vary that its 200 carries.
    full = not_modified = dict(vary, **{"ETag": pt, "Last-Modified": LM})
    gz = [("Accept-Encoding", "gzip, deflate")]
    return [
        Case("200 with tag, date and type", "/plain.bin", body=plain, curl=True,
             has=dict(full, **{"Content-Type": "application/octet-stream", "Content-Length": "30000"}),
             lacks=["Content-Encoding"]),
        Case("If-None-Match with the tag: 304", "/plain.bin", [("If-None-Match", pt)], 304, b"",
             not_modified, curl=True),
        Case("If-None-Match with the weak form: 304", "/plain.bin", [("If-None-Match", "W/" + pt)], 304, b"",
             not_modified),
        Case("If-Modified-Since the file's date: 304", "/plain.bin", [("If-Modified-Since", LM)], 304, b"",
             not_modified),
        Case("If-Modified-Since another date: 200", "/plain.bin", [("If-Modified-Since", http_date(MTIME - 60))],
             200, plain, full),
        Case("If-None-Match decides alone: other tag, matching date: 200", "/plain.bin",
             [("If-None-Match", '"other"'), ("If-Modified-Since", LM)], 200, plain, full),
        Case("If-None-Match decides alone: matching tag, other date: 304", "/plain.bin",
             [("If-None-Match", pt), ("If-Modified-Since", http_date(MTIME - 60))], 304, b"", not_modified),
        Case("single range: 206", "/plain.bin", [("Range", "bytes=0-99")], 206, plain[:100], curl=True,
             has={"Content-Range": "bytes 0-99/30000", "Content-Length": "100", "ETag": pt, "Last-Modified": LM}),
        Case("suffix range: 206", "/plain.bin", [("Range", "bytes=-500")], 206, plain[-500:],
             has={"Content-Range": "bytes 29500-29999/30000"}),
        Case("open-ended range: 206", "/plain.bin", [("Range", "bytes=29000-")], 206, plain[29000:],
             has={"Content-Range": "bytes 29000-29999/30000"}),
        Case("range sent by send-file: 206", "/plain.bin", [("Range", "bytes=1000-25999")], 206, plain[1000:26000],
             has={"Content-Range": "bytes 1000-25999/30000", "Content-Length": "25000"}),
        Case("range past the end: 416", "/plain.bin", [("Range", "bytes=30000-")], 416,
             has={"Connection": "close"}),
        Case("a range request is never 304", "/plain.bin", [("Range", "bytes=0-9"), ("If-None-Match", pt)], 206,
             plain[:10]),
        Case("If-Range with the strong tag: 206", "/plain.bin", [("Range", "bytes=5-5"), ("If-Range", pt)], 206,
             plain[5:6]),
        Case("If-Range with another tag: 200", "/plain.bin", [("Range", "bytes=5-5"), ("If-Range", '"x-1"')], 200,
             plain, full),
        Case("If-Range with the weak tag: 200", "/plain.bin", [("Range", "bytes=5-5"), ("If-Range", "W/" + pt)],
             200, plain, full),
        Case("If-Range with the file's date: 206", "/plain.bin", [("Range", "bytes=5-5"), ("If-Range", LM)], 206,
             plain[5:6]),
        Case("If-Range with another date: 200", "/plain.bin",
             [("Range", "bytes=5-5"), ("If-Range", http_date(MTIME + 1))], 200, plain, full),
        # The first compressed answer adds the file to the cache; the second comes from it.
        Case("gzip of a small file, first", "/style.css", gz, 200, css, curl=True, gzip=True,
             has=dict(vary, **{"ETag": cw, "Content-Type": "text/css", "Last-Modified": LM})),
        Case("gzip of a small file, from the cache", "/style.css", gz, 200, css, gzip=True,
             has=dict(vary, **{"ETag": cw})),
        Case("no Accept-Encoding: identity with a strong tag", "/style.css", [], 200, css,
             has=dict(vary, **{"ETag": ct})),
        Case("gzip;q=0: identity", "/style.css", [("Accept-Encoding", "gzip;q=0")], 200, css,
             has=dict(vary, **{"ETag": ct})),
        Case("304 for a gzip answer carries its weak tag and Vary", "/style.css",
             gz + [("If-None-Match", cw)], 304, b"", dict(vary, **{"ETag": cw}), curl=True),
        Case("304 for an identity answer carries the strong tag", "/style.css", [("If-None-Match", cw)], 304, b"",
             dict(vary, **{"ETag": ct})),
        Case("If-Range never matches a gzip body", "/style.css",
             gz + [("Range", "bytes=0-9"), ("If-Range", cw)], 200, css, dict(vary, **{"ETag": cw}), gzip=True),
        Case("a range of a compressible file is plain bytes", "/style.css", gz + [("Range", "bytes=0-9")], 206,
             css[:10], {"Content-Range": "bytes 0-9/20000"}),
        Case("gzip on the fly for a larger file", "/large.txt", gz, 200, large, curl=True, gzip=True,
             has=dict(vary, **{"ETag": lt, "Content-Type": "text/plain"})),
        Case("larger file without gzip", "/large.txt", [], 200, large,
             has=dict(vary, **{"ETag": tag(files, "large.txt"), "Content-Length": str(len(large))})),
        Case("empty file: 204", "/empty.txt", [], 204, b"", {"Content-Length": "0", "Connection": "close"},
             curl=True),
        Case("10 MiB by send-file, not compressed", "/big.txt", gz, 200, files["big.txt"], curl=True,
             has={"Content-Length": str(BIG), "ETag": tag(files, "big.txt")}),
        # HEAD takes the static step as GET does: GET's head, no body.
        Case("HEAD of an existing file", "/plain.bin", [], 200, b"", method="HEAD",
             has={"Content-Length": str(len(plain)), "ETag": pt}, curl=True),
    ]


# ---- clients ----

class Transport:
    def __init__(self, name, port, server_name=None, cafile=None):
        self.name, self.port, self.server_name, self.cafile = name, port, server_name, cafile
        self.host = server_name or "127.0.0.1"
        self.peer_cert = None

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=IO_SECONDS)
        if not self.server_name:
            return sock
        ctx = ssl.create_default_context(cafile=self.cafile)
        tls = ctx.wrap_socket(sock, server_hostname=self.server_name)
        self.peer_cert = tls.getpeercert(binary_form=True)
        return tls

    def url(self, path):
        scheme = "https" if self.server_name else "http"
        return "%s://%s:%d%s" % (scheme, self.host, self.port, path)


def request_bytes(transport, method, path, headers, close=True):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s:%d" % (transport.host, transport.port)]
    lines += ["%s: %s" % h for h in headers]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def recv_until_closed(sock, deadline):
    chunks = []
    while time.monotonic() < deadline:
        try:
            data = sock.recv(1 << 20)
        except socket.timeout:
            break
        if not data:
            return b"".join(chunks), True
        chunks.append(data)
    return b"".join(chunks), False


def parse_head(raw):
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        raise Failure("no complete head in %r" % raw[:200])
    lines = raw[:end].decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.1 (\d{3}) ", lines[0] + " ")
    if not m:
        raise Failure("bad status line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        key = name.strip().lower()
        if key in headers:
            raise Failure("header %s twice in %r" % (name, lines))
        headers[key] = value.strip()
    return int(m.group(1)), headers, raw[end + 4:]


def raw_exchange(transport, case):
    """One request on its own connection, read to the connection's end."""
    with transport.connect() as sock:
        sock.sendall(request_bytes(transport, case.method, case.path, case.headers))
        raw, closed = recv_until_closed(sock, time.monotonic() + IO_SECONDS)
    if not closed:
        raise Failure("%s %s: connection not closed after the answer" % (transport.name, case.what))
    status, headers, rest = parse_head(raw)
    if case.method == "HEAD":
        if rest:
            raise Failure("%s %s: %d body bytes after a HEAD answer" % (transport.name, case.what, len(rest)))
    elif "content-length" in headers:
        if len(rest) != int(headers["content-length"]):
            raise Failure("%s %s: %d bytes after the head, Content-Length %s" %
                          (transport.name, case.what, len(rest), headers["content-length"]))
    elif status in (204, 304) and rest:
        raise Failure("%s %s: %d bytes after a %d head" % (transport.name, case.what, len(rest), status))
    return status, headers, rest


def curl_exchange(transport, case, tmp):
    head_file, body_file = os.path.join(tmp, "curl.head"), os.path.join(tmp, "curl.body")
    for stale in (head_file, body_file):  # curl writes no body file for an empty body
        if os.path.exists(stale):
            os.unlink(stale)
    args = ["curl", "-sS", "--max-time", str(IO_SECONDS), "-D", head_file, "-o", body_file, "-w", "%{http_code}"]
    if transport.server_name:
        args += ["--cacert", transport.cafile, "--resolve", "%s:%d:127.0.0.1" % (transport.host, transport.port)]
    if case.method == "HEAD":
        args.append("-I")  # as HEAD-based monitoring asks
    for name, value in case.headers:
        args += ["-H", "%s: %s" % (name, value)]
    done = subprocess.run(args + [transport.url(case.path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=IO_SECONDS + 5)
    if done.returncode != 0:
        raise Failure("curl %s %s: exit %d %s" % (transport.name, case.what, done.returncode, done.stderr))
    status, headers, _ = parse_head(read(head_file))
    if int(done.stdout) != status:
        raise Failure("curl %s %s: status %s, head %d" % (transport.name, case.what, done.stdout, status))
    body = read(body_file)
    if case.method == "HEAD" and body == read(head_file):
        body = b""  # with -I curl writes the head as its output; a body would follow it
    return status, headers, body


def verify(how, case, status, headers, body):
    label = "%s: %s" % (how, case.what)
    if status != case.status:
        raise Failure("%s: status %d, expected %d; head %r" % (label, status, case.status, headers))
    for name, value in case.has.items():
        if headers.get(name.lower()) != value:
            raise Failure("%s: %s is %r, expected %r" % (label, name, headers.get(name.lower()), value))
    for name in case.lacks:
        if name.lower() in headers:
            raise Failure("%s: unexpected %s: %s" % (label, name, headers[name.lower()]))
    coded = headers.get("content-encoding")
    if case.gzip != (coded == "gzip"):
        raise Failure("%s: Content-Encoding %r" % (label, coded))
    if coded == "gzip":
        body = gzip.decompress(body)
    if case.body is not None and body != case.body:
        raise Failure("%s: body of %d bytes (sha256 %s) differs from the expected %d bytes" %
                      (label, len(body), hashlib.sha256(body).hexdigest()[:16], len(case.body)))
    check(True, label + " (%d)" % status)


def raw_head(transport, method, path, headers):
    with transport.connect() as sock:
        sock.sendall(request_bytes(transport, method, path, headers))
        raw, _ = recv_until_closed(sock, time.monotonic() + IO_SECONDS)
    end = raw.find(b"\r\n\r\n") + 4
    return raw[:end], raw[end:]


def test_head_is_gets_head(transports):
    """HEAD gives exactly GET's head (the Date aside) and no body, whichever
    way GET would send the body."""
    gz = [("Accept-Encoding", "gzip")]
    table = (("from the memory cache", "/plain.bin", []), ("a cached gzip copy", "/style.css", gz),
             ("gzip on the fly", "/large.txt", gz), ("plain, too large to cache", "/large.txt", []),
             ("by send-file", "/big.txt", []), ("a range", "/plain.bin", [("Range", "bytes=10-99")]),
             ("not modified", "/plain.bin", [("If-Modified-Since", LM)]), ("an empty file", "/empty.txt", []),
             ("a bad range", "/plain.bin", [("Range", "bytes=99999-")]))
    for t in transports:
        for what, path, headers in table:
            get_head, _ = raw_head(t, "GET", path, headers)
            head_head, body = raw_head(t, "HEAD", path, headers)
            undated = lambda h: re.sub(rb"\r\nDate: [^\r]*", b"", h)
            check(undated(head_head) == undated(get_head) and not body and get_head,
                  "%s: HEAD %s (%s) has GET's head and no body" % (t.name, path, what))


def test_table(transports, files, tmp):
    table = cases(files)
    for t in transports:
        for case in table:
            verify(t.name, case, *raw_exchange(t, case))
    for t in transports:
        for case in table:
            if case.curl:
                verify("curl " + t.name, case, *curl_exchange(t, case, tmp))


def read_response(sock, pending, deadline):
    """One answer framed by its Content-Length from a kept connection."""
    while b"\r\n\r\n" not in pending:
        data = sock.recv(1 << 16) if time.monotonic() < deadline else b""
        if not data:
            raise Failure("connection ended inside a head: %r" % pending[:200])
        pending += data
    status, headers, rest = parse_head(pending)
    length = 0 if status in (204, 304) else int(headers.get("content-length", "-1"))
    if length < 0:
        raise Failure("a kept answer without Content-Length: %r" % headers)
    while len(rest) < length:
        data = sock.recv(1 << 20) if time.monotonic() < deadline else b""
        if not data:
            raise Failure("connection ended inside a body")
        rest += data
    return status, headers, rest[:length], rest[length:]


def test_pipelined(transports, files):
    plain, css = files["plain.bin"], files["style.css"]
    for t in transports:
        reqs = [("GET", "/plain.bin", [("Range", "bytes=1000-25999")], False),
                ("GET", "/style.css", [("If-None-Match", tag(files, "style.css"))], False),
                ("GET", "/big.txt", [], False),
                ("GET", "/style.css", [("Accept-Encoding", "gzip")], True)]
        with t.connect() as sock:
            sock.sendall(b"".join(request_bytes(t, m, p, h, c) for m, p, h, c in reqs))
            deadline = time.monotonic() + IO_SECONDS
            answers, pending = [], b""
            for _ in reqs:
                status, headers, body, pending = read_response(sock, pending, deadline)
                answers.append((status, headers, body))
            tail, closed = recv_until_closed(sock, deadline)
        (s1, h1, b1), (s2, h2, _), (s3, _, b3), (s4, h4, b4) = answers
        check(s1 == 206 and b1 == plain[1000:26000] and h1.get("keep-alive") == "timeout=10",
              "%s pipelined: 206 by send-file, connection kept" % t.name)
        check(s2 == 304 and h2.get("keep-alive") == "timeout=10", "%s pipelined: 304, connection kept" % t.name)
        check(s3 == 200 and hashlib.sha256(b3).digest() == hashlib.sha256(files["big.txt"]).digest(),
              "%s pipelined: 10 MiB checksum matches" % t.name)
        check(s4 == 200 and h4.get("content-encoding") == "gzip" and gzip.decompress(b4) == css and
              h4.get("connection") == "close", "%s pipelined: gzip answer last, then close" % t.name)
        check(closed and tail == b"", "%s pipelined: nothing after the last answer" % t.name)


def test_cache(transport, www):
    """The compressed copy comes from memory: rewriting a cached file with
    the same size and date goes unseen until the date changes its tag."""
    path = os.path.join(www, "cached.css")
    def write(data, mtime):
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))
    old, new = b"old " * 2500, b"new " * 2500
    write(old, MTIME)
    files = {"cached.css": old}
    zipped = Case("cached.css", "/cached.css", [("Accept-Encoding", "gzip")], 200, old, gzip=True,
                  has={"ETag": tag(files, "cached.css", True)})
    verify(transport.name, zipped, *raw_exchange(transport, zipped))
    write(new, MTIME)
    zipped.what = "same size and date: the cached copy is served"
    verify(transport.name, zipped, *raw_exchange(transport, zipped))
    part = Case("a range is read from the file", "/cached.css", [("Range", "bytes=0-3")], 206, b"new ")
    verify(transport.name, part, *raw_exchange(transport, part))
    write(new, MTIME + 10)
    fresh = Case("a new date gives a new tag and the new bytes", "/cached.css", [("Accept-Encoding", "gzip")],
                 200, new, gzip=True, has={"ETag": 'W/"%x-%x"' % (len(new), MTIME + 10)})
    verify(transport.name, fresh, *raw_exchange(transport, fresh))


def serves(transport, case):
    try:
        return raw_exchange(transport, case)[0] == 200
    except (OSError, Failure):
        return False


# ---- certificates ----

def make_cert(tmp, name):
    # A folder of their own: a document root may not lie inside a key's folder.
    folder = os.path.join(tmp, "certs")
    os.makedirs(folder, exist_ok=True)
    cert, key = certificate(folder, name)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, hashlib.sha256(der).hexdigest()


def s_client_cert(port, server_name):
    done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", server_name],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=IO_SECONDS)
    out = done.stdout.decode(errors="replace")
    m = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?", out, re.S)
    if not m:
        raise Failure("s_client -servername %s: no certificate\n%s" % (server_name, out + done.stderr.decode()))
    subject = re.search(r"^subject=(.*)$", out, re.M)
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(m.group(0))).hexdigest(), subject.group(1) if subject else ""


def test_certificates(port, certs, transports, tmp):
    for name, (cert, _, fingerprint) in certs.items():
        got, subject = s_client_cert(port, name)
        check(got == fingerprint and subject.replace(" ", "") == "CN=" + name,
              "s_client -servername %s gets its own certificate (%s)" % (name, subject))
    for t in transports:
        if t.server_name:
            check(hashlib.sha256(t.peer_cert).hexdigest() == certs[t.server_name][2],
                  "%s: the raw client saw its name's certificate" % t.name)
    # Each name's certificate is its own: the other name's anchor refuses it.
    a_cert = certs["a.test"][0]
    done = subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", a_cert, "--resolve",
                           "b.test:%d:127.0.0.1" % port, "-o", os.devnull, "https://b.test:%d/plain.bin" % port],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=IO_SECONDS)
    check(done.returncode == 60, "curl for b.test trusting only a.test's certificate fails (exit %d)"
          % done.returncode)


# ---- main ----

def run(tmp):
    root = Root(tmp, "static", aspd=False)
    files = make_files(os.path.join(root.path, "www"))
    plain_port, tls_port = free_ports(2)
    certs = {name: make_cert(tmp, name) for name in ("a.test", "b.test")}
    root.site("plain", plain_port, "usegzip = on\n")
    for site, name in (("site-a", "a.test"), ("site-b", "b.test")):
        cert, key, _ = certs[name]
        root.site(site, tls_port, "usegzip = on\nusehttps = yes\nhosts = %s\nssl.certificate = %s\n"
                  "ssl.certificatekey = %s\n" % (name, cert, key))
    transports = [Transport("plain", plain_port),
                  Transport("tls a.test", tls_port, "a.test", certs["a.test"][0]),
                  Transport("tls b.test", tls_port, "b.test", certs["b.test"][0])]

    def body(q):
        # Sites load one after the other: wait until every name is served.
        probe = Case("probe", "/plain.bin")
        wait_for(lambda: all(serves(t, probe) for t in transports), "every transport serves the site")
        test_table(transports, files, tmp)
        test_head_is_gets_head(transports)
        test_pipelined(transports, files)
        test_cache(transports[0], os.path.join(root.path, "www"))
        test_certificates(tls_port, certs, transports, tmp)
        check(not root.log_has("Error create ssl CTX"), "both TLS contexts were made")

    run_with(root, body)


def main():
    return run_tests("test_httpd_static", [run])


if __name__ == "__main__":
    sys.exit(main())
