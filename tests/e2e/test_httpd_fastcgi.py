#!/usr/bin/env python3
"""Black-box test of PHP sites through QelHttpd's FastCGI client.

Runs inside a private network namespace. Two php-cgi responders (one on a
unix socket, one on 127.0.0.1) serve the same PHP files; every PHP case
runs against both: a $_SERVER dump, Status 404 on a kept connection, a
302 with Location, a declared length, no length over HTTP/1.1 (chunked by
the server) and HTTP/1.0 (closed), a script's own Transfer-Encoding and
connection fields (dropped: the server frames the body), 1 MiB of
output, error_log() reaching the system log, HEAD followed by a second
request on the connection, 204 and 304 without body bytes, a POST echo
whose body arrives in pieces with a GET pipelined behind it, and a
chunked POST (501). A site whose responder does not listen answers 502
and logs it.

A fake responder (fcgi_responder.py) covers what php-cgi never does:
records of another request id, 255 padding bytes, a 15-byte head, bodies
longer and shorter than their length, a head that never ends (502, the
responder is told to abort), END_REQUEST with status 255, an unknown
record type, STDERR, and a close in the middle of the body; it also
records that a GET's input ends with the empty STDIN record. A fake
responder run as its own process dies (as under kill -9) with requests in
flight: those that got nothing yet are answered 502 and logged, one whose
head has gone out ends where the body was cut.
The access logs are checked after the server stops. Every wait is
bounded. Exit status 0 means pass.
"""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

from fcgi_responder import FakeResponder
from php_responder import PhpCgi, connects_tcp, connects_unix
from qeltest import Failure, check, parse_answer as parse, read, receive
from qelroot import WAIT_SECONDS, Root, accepts, free_ports, run_with, wait_for, run_tests

PHP_FILES = {
    "dump.php": "<?php header('Content-Type: application/json'); echo json_encode($_SERVER);",
    "notfound.php": "<?php http_response_code(404); echo 'nothing here';",
    "redirect.php": "<?php header('Location: /elsewhere.php', true, 302); echo 'moved';",
    "length.php": "<?php header('Content-Length: 5'); echo 'hello';",
    "plain.php": "<?php echo 'no length given';",
    "big.php": "<?php echo str_repeat('0123456789abcdef', 65536);",
    "errlog.php": "<?php error_log('php-error-log-marker-' . $_GET['n']); echo 'logged';",
    "nocontent.php": "<?php http_response_code(204);",
    "notmodified.php": "<?php http_response_code(304);",
    "echo.php": "<?php echo $_SERVER['REQUEST_METHOD'], ':', file_get_contents('php://input');",
    "claimchunked.php": "<?php header('Transfer-Encoding: chunked'); echo 'plain-not-chunked';",
    "hopfields.php": "<?php header('Connection: close, X-Hop'); header('Keep-Alive: timeout=1');"
                     " header('Proxy-Connection: close'); header('TE: trailers'); header('Trailer: X-Sum');"
                     " header('Upgrade: h2c'); header('X-Hop: 1'); header('X-Kept: yes'); header('Content-Length: 2');"
                     " echo 'ok';",
}
BIG = b"0123456789abcdef" * 65536


class Reader:
    """Reads HTTP responses off one client connection: framing by
    Content-Length, chunked coding, or the close."""

    def __init__(self, port, addr="127.0.0.1"):
        self.sock = socket.create_connection((addr, port), timeout=5)
        self.buf = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def _more(self, deadline):
        if self.closed:
            return False
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = self.sock.recv(1 << 20)
        except socket.timeout:
            return False
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def _until(self, marker, deadline):
        while marker not in self.buf:
            if time.monotonic() > deadline or not self._more(deadline):
                raise Failure("no %r in %r" % (marker, self.buf[:300]))
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _take(self, n, deadline):
        while len(self.buf) < n:
            if time.monotonic() > deadline or not self._more(deadline):
                raise Failure("short body: %d of %d bytes" % (len(self.buf), n))
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self, head_only=False, timeout=5):
        """(status, headers, body, raw head); headers lower-cased."""
        deadline = time.monotonic() + timeout
        head = self._until(b"\r\n\r\n", deadline)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        if head_only or status in (204, 304):
            return status, headers, b"", head
        if "content-length" in headers:
            return status, headers, self._take(int(headers["content-length"]), deadline), head
        if headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self._until(b"\r\n", deadline)[:-2], 16)
                if size == 0:
                    self._until(b"\r\n", deadline)
                    return status, headers, body, head
                body += self._take(size, deadline)
                self._until(b"\r\n", deadline)
        while self._more(deadline):
            pass
        body, self.buf = self.buf, b""
        return status, headers, body, head

    def closes(self, timeout=3):
        """True when the server closes with nothing more sent."""
        deadline = time.monotonic() + timeout
        while self._more(deadline):
            pass
        return self.closed and not self.buf

    def close(self):
        self.sock.close()


def ask(port, target, method="GET", headers="", body=b"", version="HTTP/1.1", close=True):
    r = Reader(port)
    try:
        head = "%s %s %s\r\nHost: php.test\r\n%s" % (method, target, version, headers)
        if close:
            head += "Connection: close\r\n"
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        r.send(head.encode() + b"\r\n" + body)
        return r.response(head_only=method == "HEAD")
    finally:
        r.close()


def raw_until_close(port, request, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        return receive(s, timeout)


def php_cases(root, port, label, php_root):
    def name(what):
        return "%s: %s" % (label, what)

    status, headers, body, _ = ask(port, "/dump.php/extra?x=1&y=2", headers="Accept: text/plain\r\n")
    server = json.loads(body)
    for key, want in (("SCRIPT_NAME", "/dump.php"), ("PATH_INFO", "/extra"), ("QUERY_STRING", "x=1&y=2"),
                      ("REQUEST_URI", "/dump.php/extra?x=1&y=2"), ("REQUEST_METHOD", "GET"),
                      ("SERVER_NAME", "php.test"), ("SERVER_PORT", str(port)), ("REMOTE_ADDR", "127.0.0.1"),
                      ("SERVER_SOFTWARE", "qel_fcgi/2.0"), ("GATEWAY_INTERFACE", "CGI/1.1"),
                      ("SCRIPT_FILENAME", php_root + "/dump.php"), ("DOCUMENT_ROOT", php_root),
                      ("HTTP_ACCEPT", "text/plain"), ("HTTP_X_REAL_IP", "127.0.0.1")):
        check(server.get(key) == want, name("$_SERVER[%s] is %r (got %r)" % (key, want, server.get(key))))
    check(status == 200 and headers.get("server", "").startswith("Qel/") and headers.get("server-by") == "Qel",
          name("the dump is 200 with Server Qel/<version> and Server-By Qel"))
    check("HTTP_CONNECTION" not in server and "HTTP_PROXY" not in server, name("Connection is not passed"))
    check(re.match(r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$", headers.get("date", "")),
          name("the head made from the CGI answer is dated (%r)" % headers.get("date")))
    _, _, body, _ = ask(port, "/dump.php")
    check(json.loads(body).get("QUERY_STRING") == "", name("QUERY_STRING is sent, empty, without a query"))
    _, _, body, _ = ask(port, "/dump.php", headers="Proxy: http://evil.test/\r\nContent_Length: 99\r\n"
                                                   "X_Real_IP: 203.0.113.7\r\n")
    server = json.loads(body)
    check("HTTP_PROXY" not in server and "CONTENT_LENGTH" not in server and
          server.get("HTTP_X_REAL_IP") == "127.0.0.1",
          name("Proxy and names with '_' are not passed (%r, %r)" % (server.get("CONTENT_LENGTH"),
                                                                      server.get("HTTP_X_REAL_IP"))))

    r = Reader(port)
    try:
        r.send(b"GET /notfound.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
        status, headers, body, head = r.response()
        check(status == 404 and body == b"nothing here" and "connection" not in headers,
              name("Status 404 is relayed and keeps the connection"))
        r.send(b"GET /length.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
        status, headers, body, _ = r.response()
        check(status == 200 and headers.get("content-length") == "5" and body == b"hello"
              and "transfer-encoding" not in headers, name("Content-Length is kept, on the same connection"))
        r.send(b"HEAD /plain.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
        status, headers, body, _ = r.response(head_only=True)
        check(status == 200 and headers.get("transfer-encoding") == "chunked", name("HEAD gets the GET head"))
        r.send(b"GET /plain.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
        status, headers, body, _ = r.response()
        check(status == 200 and body == b"no length given",
              name("after HEAD no body bytes came: the next request is answered on the connection"))
    finally:
        r.close()

    status, headers, body, _ = ask(port, "/redirect.php")
    check(status == 302 and headers.get("location") == "/elsewhere.php" and headers.get("connection") == "close",
          name("302 with Location, the connection closes"))
    status, headers, body, _ = ask(port, "/plain.php")
    check(status == 200 and headers.get("transfer-encoding") == "chunked" and body == b"no length given",
          name("no length over HTTP/1.1: chunked by the server"))
    raw = raw_until_close(port, b"GET /plain.php HTTP/1.0\r\nHost: php.test\r\n\r\n")
    check(raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"\r\n\r\nno length given") and
          b"Transfer-Encoding" not in raw and b"Connection: close" in raw,
          name("no length over HTTP/1.0: the body as it is, then the close"))
    # A script's own framing and connection fields never reach the client:
    # the server frames the body itself and speaks for its connection.
    r = Reader(port)
    try:
        r.send(b"GET /claimchunked.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
        status, headers, body, head = r.response()
        check(status == 200 and headers.get("transfer-encoding") == "chunked" and
              head.lower().count(b"transfer-encoding") == 1 and body == b"plain-not-chunked",
              name("HTTP/1.1: a claimed chunked coding is the server's own (%r, %r)" % (head, body)))
        r.send(b"GET /hopfields.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
        status, headers, body, head = r.response()
        check(status == 200 and body == b"ok" and headers.get("x-kept") == "yes" and
              not {"connection", "keep-alive", "proxy-connection", "te", "trailer", "upgrade", "x-hop"} & set(headers),
              name("Connection, Keep-Alive, Proxy-Connection, TE, Trailer, Upgrade and the fields Connection "
                   "names are dropped (%r)" % head))
        r.send(b"GET /length.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
        status, _, body, _ = r.response()
        check(status == 200 and body == b"hello", name("a script's Connection: close does not end the connection"))
    finally:
        r.close()
    raw = raw_until_close(port, b"GET /claimchunked.php HTTP/1.0\r\nHost: php.test\r\n\r\n")
    check(raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"\r\n\r\nplain-not-chunked") and
          b"Transfer-Encoding" not in raw and b"Connection: close" in raw,
          name("HTTP/1.0: a claimed chunked coding is dropped, the body ends with the close (%r)" % raw[-80:]))

    status, headers, body, _ = ask(port, "/big.php")
    check(status == 200 and body == BIG, name("1 MiB of output arrives whole"))
    got = subprocess.run(["curl", "-sS", "--max-time", "10", "-H", "Host: php.test",
                          "http://127.0.0.1:%d/big.php" % port],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT_SECONDS)
    check(got.returncode == 0 and got.stdout == BIG,
          name("curl gets the 1 MiB too (%d bytes, %r)" % (len(got.stdout), got.stderr[-200:])))
    ask(port, "/errlog.php?n=" + label)
    wait_for(lambda: root.log_has("php-error-log-marker-" + label), name("error_log() reaches the system log"))
    check(root.log_has("*** FAST-CGI: APPLICATION ERROR: | "), name("as an application error"))
    for script, code in (("/nocontent.php", 204), ("/notmodified.php", 304)):
        raw = raw_until_close(port, ("GET %s HTTP/1.1\r\nHost: php.test\r\n\r\n" % script).encode())
        check(raw.startswith(b"HTTP/1.1 %d " % code) and raw.endswith(b"\r\n\r\n") and
              b"Transfer-Encoding" not in raw, name("%d without body bytes or coding" % code))

    # A POST whose body comes in pieces, a GET pipelined right behind it.
    r = Reader(port)
    try:
        body = b"".join(b"%05d," % i for i in range(4000))
        r.send(b"POST /echo.php HTTP/1.1\r\nHost: php.test\r\nContent-Type: application/octet-stream\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body) + body[:100])
        time.sleep(0.2)
        r.send(body[100:5000])
        time.sleep(0.2)
        r.send(body[5000:] + b"GET /length.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
        status, headers, got, _ = r.response()
        check(status == 200 and got == b"POST:" + body, name("a body sent in pieces reaches the script whole"))
        status, headers, got, _ = r.response()
        check(status == 200 and got == b"hello", name("the pipelined GET is answered on the same connection"))
    finally:
        r.close()

    raw = raw_until_close(port, b"POST /echo.php HTTP/1.1\r\nHost: php.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"5\r\nhello\r\n0\r\n\r\n")
    check(raw.startswith(b"HTTP/1.1 501 ") and b"Connection: close" in raw, name("a chunked POST is answered 501"))


def fake_cases(port, fake, root):
    def get(script):
        return raw_until_close(port, ("GET %s HTTP/1.1\r\nHost: fake.test\r\nConnection: close\r\n\r\n"
                                      % script).encode())

    cases = [
        ("a record of another request is skipped", "/foreign.fcgi", b"HTTP/1.1 200 OK", b"\r\n5\r\nright\r\n0\r\n\r\n"),
        ("255 padding bytes are read past", "/pad255.fcgi", b"HTTP/1.1 200 OK", b"\r\n\r\npadded"),
        ("a 15-byte head is recognised", "/head15.fcgi", b"HTTP/1.1 201", b"a\r\nshort head\r\n0\r\n\r\n"),
        ("bytes beyond the length are dropped", "/longer.fcgi", b"HTTP/1.1 200 OK", b"\r\n\r\nabc"),
        ("a short body ends with the close", "/shorter.fcgi", b"HTTP/1.1 200 OK", b"\r\n\r\nabc"),
        ("a head that never ends gets the 502", "/endless.fcgi", b"HTTP/1.1 502 ", b"</html>\r\n"),
        ("END_REQUEST with status 255 before output gets the 502", "/status255.fcgi", b"HTTP/1.1 502 ",
         b"</html>\r\n"),
        ("an unknown record type is ignored", "/unknown.fcgi", b"HTTP/1.1 200 OK", b"\r\n\r\nok"),
        ("STDERR does not change the answer", "/stderr.fcgi", b"HTTP/1.1 200 OK", b"\r\n\r\nok"),
        ("a close mid-body: no closing chunk", "/closemid.fcgi", b"HTTP/1.1 200 OK", b"a\r\nfirst part\r\n"),
    ]
    for what, script, starts, ends in cases:
        raw = get(script)
        check(raw.startswith(starts) and raw.endswith(ends), "fake: %s (%r)" % (what, raw[-60:]))
    # A script's length goes with a 304, never with a 204.
    for script, status, length in (("/nocontent.fcgi", 204, None), ("/notmodified.fcgi", 304, "5")):
        got_status, headers, body = parse(get(script))
        check(got_status == status and headers.get("content-length") == length and body == b"",
              "fake: a %d %s (%r)" % (status, "keeps the script's Content-Length" if length else
                                      "loses the script's Content-Length", headers))

    # The connection stays only where the client can find the body's end.
    r = Reader(port)
    try:
        r.send(b"GET /longer.fcgi HTTP/1.1\r\nHost: fake.test\r\n\r\n")
        r.response()
        check(r.closes(), "fake: after dropped excess bytes the connection closes")
    finally:
        r.close()
    r = Reader(port)
    try:
        r.send(b"GET /pad255.fcgi HTTP/1.1\r\nHost: fake.test\r\n\r\nGET /pad255.fcgi HTTP/1.1\r\nHost: fake.test\r\n\r\n")
        first, second = r.response(), r.response()
        check(first[2] == second[2] == b"padded", "fake: an exact length keeps the connection")
    finally:
        r.close()

    wait_for(lambda: fake.requests("/endless.fcgi") and fake.requests("/endless.fcgi")[0].aborted,
             "fake: the responder of the endless head is told to abort")
    plain = fake.requests("/pad255.fcgi")[0]
    check(plain.input_ended and plain.input == b"", "fake: a GET's input ends with the empty STDIN record")
    types = [t for t, _, _ in plain.records]
    check(types[:3] == [1, 4, 4] and types[-1] == 5, "fake: BEGIN, PARAMS, empty PARAMS ... STDIN (%s)" % types)
    wait_for(lambda: root.log_has("ResponseId="), "fake: the foreign id is logged")
    wait_for(lambda: root.log_has("Application Response Record Type Is: 11 "), "fake: the unknown type is logged")
    wait_for(lambda: root.log_has("* DEBUG: Status code: Application=255, Protocol=0"),
             "fake: the failing END_REQUEST is logged")
    wait_for(lambda: root.log_has("fake-responder-complaint"), "fake: STDERR is logged")


def test_fastcgi(tmp):
    root = Root(tmp, "fastcgi")
    www = os.path.join(root.path, "www")
    php_root = os.path.join(www, "php")
    os.makedirs(php_root)
    os.makedirs(os.path.join(www, "fake"))
    for name, text in PHP_FILES.items():
        with open(os.path.join(php_root, name), "w") as f:
            f.write(text)
    for script in ("foreign", "pad255", "head15", "longer", "shorter", "endless", "status255", "unknown",
                   "closemid", "stderr", "nocontent", "notmodified"):
        open(os.path.join(www, "fake", script + ".fcgi"), "w").close()
    open(os.path.join(php_root, "gone.php"), "w").close()

    unix_port, tcp_port, fake_port, none_port, php_tcp = free_ports(5)
    php_sock = os.path.join(root.path, "php.sock")
    fake_sock = os.path.join(root.path, "fake.sock")
    none_sock = os.path.join(root.path, "none.sock")
    site = "port = %d\nroot = /:%s\nhost = php.test, fake.test\nfastcgi = %s\n"
    with open(os.path.join(root.siteconf, "phpunix"), "w") as f:
        f.write(site % (unix_port, php_root, "php|socket:" + php_sock))
    with open(os.path.join(root.siteconf, "phptcp"), "w") as f:
        f.write(site % (tcp_port, php_root, "php|tcp:127.0.0.1:%d" % php_tcp))
    with open(os.path.join(root.siteconf, "fake"), "w") as f:
        f.write(site % (fake_port, os.path.join(www, "fake"), "fcgi|socket:" + fake_sock))
    with open(os.path.join(root.siteconf, "nobody"), "w") as f:
        f.write(site % (none_port, php_root, "php|socket:" + none_sock))

    log = open(os.path.join(root.path, "php-cgi.log"), "w")
    php = [PhpCgi(php_sock, log), PhpCgi("127.0.0.1:%d" % php_tcp, log)]
    fake = FakeResponder(fake_sock)
    try:
        wait_for(lambda: connects_unix(php_sock) and connects_tcp(php_tcp), "both php-cgi responders listen")

        def body(q):
            wait_for(lambda: all(accepts(p) for p in (unix_port, tcp_port, fake_port, none_port)),
                     "every site's port accepts")
            php_cases(root, unix_port, "unix", php_root)
            php_cases(root, tcp_port, "tcp", php_root)
            fake_cases(fake_port, fake, root)
            raw = raw_until_close(none_port, b"GET /gone.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
            check(raw.startswith(b"HTTP/1.1 502 ") and b"Connection: close" in raw,
                  "no responder listening: 502")
            wait_for(lambda: root.log_has("FastCgi: Send request data to FastCgi failed. Host is 'php.test'"),
                     "the failed connect is in the system log")
            # A responder that stays down: at most a line a second for it,
            # then the count of the lines left out (on the next line, or on
            # its own when the control loop's sweep comes first).
            target = "target unix:" + none_sock
            started = time.monotonic()
            for _ in range(40):
                raw_until_close(none_port, b"GET /gone.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
            burst = time.monotonic() - started
            time.sleep(1.1)
            raw_until_close(none_port, b"GET /gone.php HTTP/1.1\r\nHost: php.test\r\n\r\n")
            wait_for(lambda: b"like it left out since the last line" in read(root.sys_log),
                     "the count left out is written")
            lines = [l for l in read(root.sys_log).decode(errors="replace").splitlines() if target in l]
            check(len(lines) <= 3 + int(burst), "42 failed connects gave %d lines in %.1f s" % (len(lines), burst))
            q.send("quit")
            q.wait_end("quit writes out the access logs")
            check(q.proc.wait(timeout=WAIT_SECONDS) == 0, "launcher ends, status 0")

        run_with(root, body)
    finally:
        fake.stop()
        for p in php:
            p.stop()
        log.close()

    for site in ("phpunix", "phptcp"):
        records = root.access_log(site)
        statuses = {(r["PATH"], r["STATUS"]) for r in records}
        for path, status in (("/notfound.php", 404), ("/redirect.php", 302), ("/dump.php/extra", 200),
                             ("/echo.php", 501), ("/nocontent.php", 204)):
            check((path, status) in statuses, "%s access log: %s logged with %d" % (site, path, status))
    fake_log = {(r["PATH"], r["STATUS"]) for r in root.access_log("fake")}
    for path, status in (("/endless.fcgi", 502), ("/status255.fcgi", 502), ("/head15.fcgi", 201)):
        check((path, status) in fake_log, "fake access log: %s logged with %d (%s)" % (path, status, sorted(fake_log)))
    check(("/gone.php", 502) in {(r["PATH"], r["STATUS"]) for r in root.access_log("nobody")},
          "no responder: logged 502")


class DyingResponder:
    """fcgi_responder.py as its own process, which a "die" step ends."""

    def __init__(self, path):
        self.path = path
        self.proc = None

    def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                   "fcgi_responder.py"), self.path])
        wait_for(lambda: connects_unix(self.path), "the responder process listens")

    def wait_dead(self):
        self.proc.wait(timeout=WAIT_SECONDS)
        check(self.proc.returncode == 1, "the responder process died")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT_SECONDS)


def test_dying_responder(tmp):
    root = Root(tmp, "dying", aspd=False)
    www = os.path.join(root.path, "www")
    for script in ("dies", "diesmid"):
        open(os.path.join(www, script + ".fcgi"), "w").close()
    port = free_ports(1)[0]
    sock = os.path.join(root.path, "dying.sock")
    with open(os.path.join(root.siteconf, "dying"), "w") as f:
        f.write("port = %d\nroot = /:%s\nfastcgi = fcgi|socket:%s\n" % (port, www, sock))
    responder = DyingResponder(sock)
    in_flight = 8

    def body(q):
        wait_for(lambda: accepts(port), "the site's port accepts")

        # Requests in flight when the responder dies, with nothing sent yet:
        # each gets the 502 and its connection closes after it.
        responder.start()
        answers = [None] * in_flight

        def one(i):
            answers[i] = raw_until_close(port, b"GET /dies.fcgi HTTP/1.1\r\nHost: dying.test\r\n\r\n", timeout=10)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(in_flight)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=15)
        responder.wait_dead()
        ok = [a for a in answers if a and a.startswith(b"HTTP/1.1 502 ") and b"Connection: close" in a
              and a.endswith(b"</html>\r\n")]
        check(len(ok) == in_flight, "all %d requests in flight got the 502 (%d did)" % (in_flight, len(ok)))
        wait_for(lambda: root.log_has("FastCgi: The FastCgi server ended the request before answering. "
                                      "Host is 'dying.test'"), "the death is in the system log")

        # HEAD gets the 502's head alone.
        responder.start()
        raw = raw_until_close(port, b"HEAD /dies.fcgi HTTP/1.1\r\nHost: dying.test\r\n\r\n", timeout=10)
        responder.wait_dead()
        check(raw.startswith(b"HTTP/1.1 502 ") and raw.endswith(b"\r\n\r\n"), "HEAD: the 502 without its body")

        # After the head has gone out the client sees the body cut: no
        # closing chunk, then the close.
        responder.start()
        raw = raw_until_close(port, b"GET /diesmid.fcgi HTTP/1.1\r\nHost: dying.test\r\n\r\n", timeout=10)
        responder.wait_dead()
        check(raw.startswith(b"HTTP/1.1 200 OK") and raw.endswith(b"a\r\nfirst part\r\n"),
              "after the head: the body as far as it went, then the close (%r)" % raw[-40:])

        q.send("quit")
        q.wait_end("quit writes out the access log")
        q.proc.wait(timeout=WAIT_SECONDS)

    try:
        run_with(root, body)
    finally:
        responder.stop()
    logged = [(r["PATH"], r["STATUS"]) for r in root.access_log("dying")]
    check(logged.count(("/dies.fcgi", 502)) == in_flight + 1,
          "each 502 has its access-log record (%s)" % sorted(set(logged)))
    check(("/diesmid.fcgi", 200) in logged, "the cut answer is logged with its status")


def main():
    return run_tests("test_httpd_fastcgi", [test_fastcgi, test_dying_responder])


if __name__ == "__main__":
    sys.exit(main())
