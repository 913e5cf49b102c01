#!/usr/bin/env python3
"""Black-box test of the requests a QelAspd worker answers.

A manager is started directly from a temporary installation root, its site
root holding a web.config that maps the stand-in runtime's handlers (echo,
status, slow) and custom headers, with short intake waits given through
QEL_WORKER_LIMITS, and an admission limit of 2 for the admission case.
Driven with curl --unix-socket and raw sockets:
  intake: the first-byte wait closes silently, a head past its deadline gets
  408, an unknown
  method prefix is dropped, a refused header block and a head past the limit
  get 400, a complete 16000-byte head is served, the Host and '?' rules, a
  raw UTF-8 path;
  bodies echoed byte for byte: fixed, chunked with a 1 MiB chunk and a chunk
  split across sends, bytes beyond Content-Length dropped, a stalled body
  gives 408, broken chunk sizes 400, framing refusals (400, 501);
  forwarded headers used from a unix peer and removed from a TCP peer that
  is not loopback;
  response heads (hidden prefix, one Content-Length, Connection and Date,
  charset, custom headers, HTTP/1.1 status line to an HTTP/1.0 request on
  the unix socket, HTTP/1.0 on TCP, injection refused); status
  pages (404 gives 400) and a partly sent response closed without a page,
  its chunked body left without the last chunk;
  response bodies: one of unknown length goes chunked to HTTP/1.1 and to
  HTTP/1.0 on the unix socket (ended by the last chunk), one gathered
  whole carries its length, HEAD carries no chunked coding and no body;
  /docs gives 301 to /docs/, /docs/ runs its default page, /x.echo/M splits
  off /M; two slow requests in flight and the third gets exactly the 74-byte
  busy reply; the built-in favicon; web.config, unmapped paths and bin/,
  App_Data/, App_Code/ in any letter case are 404; another method on an
  existing unmapped file is 405 with Allow: GET, HEAD.
Through QelHttpd (needs its bridge to the worker, skipped with a message
while it answers 502): the echo shows the real client address and scheme,
a POST body arrives intact, /web.config is refused by QelHttpd itself (403).
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import subprocess
import sys
import threading
import time

from qeltest import check, dechunk
from qelroot import (WAIT_SECONDS, AspdManager, Root, accepts, free_ports, read_to_end, run_tests, run_with, unix_request,
                     wait_for)

WEB_CONFIG = """<?xml version="1.0"?>
<configuration>
  <system.web>
    <customErrors mode="Off" />
    <httpHandlers>
      <add path="*.echo" verb="*" type="EchoHandler" />
      <add path="*.aspx" verb="*" type="EchoHandler" />
      <add path="*.status" verb="*" type="StatusHandler" />
      <add path="*.slow" verb="*" type="SlowHandler" />
    </httpHandlers>
  </system.web>
  <system.webServer>
    <httpProtocol>
      <customHeaders>
        <add name="X-Site" value="e2e" />
        <add name="X-AspNet-Version" value="4.0" />
        <add name="Content-Length" value="999" />
        <add name="Connection" value="keep-alive" />
        <add name="X-Bad" value="a&#13;&#10;Injected: yes" />
      </customHeaders>
    </httpProtocol>
  </system.webServer>
</configuration>
"""
INTAKE_LIMITS = "first=1000,head=1000,headmax=1000,body=1500"
LIMITS = INTAKE_LIMITS + ",inflight=64"
# A connection's slot is free a moment after the client sees its close: only
# the admission case, whose requests overlap on purpose, runs at a limit of 2.
ADMISSION_LIMITS = INTAKE_LIMITS + ",inflight=2"
BUSY = b"HTTP/1.1 503 Service unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def lay_out(root):
    www = os.path.join(root.path, "www")
    with open(os.path.join(www, "web.config"), "w") as f:
        f.write(WEB_CONFIG)
    os.makedirs(os.path.join(www, "docs"))
    with open(os.path.join(www, "docs", "default.aspx"), "w") as f:
        f.write("page")


class Answer:
    # decoded: the body came through curl, which takes the chunks apart.
    def __init__(self, raw, decoded=False):
        self.raw = raw
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        self.wire_body = self.body
        self.complete = bool(sep)
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split()[1]) if self.complete and len(lines[0].split()) > 1 else 0
        self.headers = [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]
        self.chunked = (self.header("Transfer-Encoding") or "").lower() == "chunked"
        self.last_chunk = False
        if self.chunked and not decoded:
            self.body, self.last_chunk = dechunk(self.body)

    def count(self, name):
        return sum(1 for n, _ in self.headers if n.lower() == name.lower())

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def line(self, key):
        for line in self.body.split(b"\n"):
            if line.startswith(key.encode() + b": "):
                return line[len(key) + 2:].decode("utf-8", "replace")
        return None

    def echoed(self):
        at = self.body.find(b"body:\n")
        return None if at < 0 else self.body[at + 6:]


def ask(sock, data, timeout=10):
    return Answer(unix_request(sock, data, timeout))


def get(target, extra=b"", version=b"HTTP/1.1"):
    return b"GET " + target + b" " + version + b"\r\nHost: site.test\r\n" + extra + b"\r\n"


def silent_close(sock, data, what, within):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(within + 5)
        s.connect(sock)
        start = time.monotonic()
        if data:
            s.sendall(data)
        got = s.recv(4096)
        check(got == b"" and time.monotonic() - start < within, what)


def curl(sock, *args):
    # No "Expect: 100-continue": QelHttpd answers that itself and never
    # forwards it.
    out = subprocess.run(["curl", "-s", "-i", "-H", "Expect:", "--max-time", "20", "--unix-socket", sock] + list(args),
                         stdout=subprocess.PIPE, check=False, timeout=40)
    return Answer(out.stdout, decoded=True)


def with_manager(tmp, name, body, env=None):
    root = Root(tmp, name)
    root.site(name, 80)
    lay_out(root)
    manager = AspdManager(root, name, env=dict({"QEL_WORKER_LIMITS": LIMITS}, **(env or {})))
    try:
        manager.wait_workers(1, "one worker runs")
        wait_for(lambda: os.path.exists(manager.sock), "the socket is there")
        body(manager, root)
    finally:
        manager.close()


def test_intake(tmp):
    def body(m, root):
        silent_close(m.sock, b"", "a connection that sends nothing is closed without a reply", 4)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(9)
            s.connect(m.sock)
            start = time.monotonic()
            s.sendall(b"GET /x.echo HTTP/1.1\r\n")
            stalled = Answer(read_to_end(s))
            check(stalled.status == 408 and stalled.header("Connection") == "close" and time.monotonic() - start < 4,
                  "a head that stalls past its deadline gets 408 and is closed")
        check(unix_request(m.sock, b"XYZ / HTTP/1.1\r\n\r\n") == b"", "an unknown method prefix is dropped")
        refused = ask(m.sock, b"GET /x.echo HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n")
        check(refused.status == 400, "a header block the table refuses gets 400")
        long_head = b"GET /x.echo HTTP/1.1\r\nX-Fill: " + b"f" * 15900 + b"\r\n"
        check(ask(m.sock, long_head).status == 400, "a head still open past 15871 bytes gets 400")
        whole = b"GET /x.echo HTTP/1.1\r\nHost: a\r\nX-Fill: " + b"f" * 15940 + b"\r\n\r\n"
        check(ask(m.sock, whole).status == 200, "a complete 16000-byte head is served")
        cases = [
            (get(b"/a/../x.echo/M?a=1"), "path", "/x.echo"),
            (get(b"/a/../x.echo/M?a=1"), "pathinfo", "/M"),
            (get(b"/a/../x.echo/M?a=1"), "query", "a=1"),
            (get(b"/caf\xc3\xa9.echo?q=1"), "path", "/caf\u00e9.echo"),
            (b"GET /x.echo HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "server", "::1"),
            (b"GET /x.echo HTTP/1.1\r\nHost: [::1]\r\n\r\n", "server", "::1"),
            (b"GET /x.echo HTTP/1.1\r\n\r\n", "server", m.sock),
        ]
        for request, key, want in cases:
            got = ask(m.sock, request).line(key)
            check(got == want, "%r: %s is %r (%r)" % (request[:40], key, want, got))

    with_manager(tmp, "intake", body)


def test_bodies(tmp):
    def body(m, root):
        data = bytes((i * 7919) & 0xFF for i in range(300000))
        path = os.path.join(root.path, "body.bin")
        with open(path, "wb") as f:
            f.write(data)
        echoed = curl(m.sock, "--data-binary", "@" + path, "http://x/e.echo")
        check(echoed.status == 200 and echoed.echoed() == data,
              "a fixed 300000-byte body is echoed byte for byte (%d, %d bytes)" % (echoed.status, len(echoed.raw)))
        mib = (b"0123456789abcdef" * 65536)
        with open(path, "wb") as f:
            f.write(mib)
        chunked = curl(m.sock, "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + path, "http://x/e.echo")
        check(chunked.echoed() == mib, "a chunked upload is echoed byte for byte")

        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(m.sock)

            def send():
                s.sendall(b"POST /e.echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n")
                s.sendall(mib[:1000])
                time.sleep(0.05)
                s.sendall(mib[1000:] + b"\r\n5\r\nhel")
                time.sleep(0.05)
                s.sendall(b"lo\r\n0\r\n\r\n")

            sender = threading.Thread(target=send)
            sender.start()
            raw = read_to_end(s)
            sender.join()
        check(Answer(raw).echoed() == mib + b"hello", "a 1 MiB chunk and a chunk split across sends are echoed")

        extra = ask(m.sock, b"POST /e.echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloEXTRA")
        check(extra.echoed() == b"hello", "bytes beyond Content-Length are dropped")
        stalled = ask(m.sock, b"POST /e.echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nsome")
        check(stalled.status == 408 and stalled.echoed() is None, "a stalled body gives 408, not a short echo")
        for size in (b"10000000000000000", b"-5", b"zz"):
            broken = ask(m.sock, b"POST /e.echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                         b"\r\nhello\r\n0\r\n\r\n")
            check(broken.status == 400 and broken.echoed() is None, "chunk size %r gives 400" % size)
        refusals = [
            (b"Content-Length: 1x\r\n", 400),
            (b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400),
            (b"Transfer-Encoding: gzip\r\n", 501),
        ]
        for head, status in refusals:
            answer = ask(m.sock, b"POST /e.echo HTTP/1.1\r\nHost: a\r\n" + head + b"\r\nhello")
            check(answer.status == status and answer.header("Connection") == "close",
                  "%r is refused with %d" % (head, status))

    with_manager(tmp, "bodies", body)


def test_forwarded(tmp):
    def body(m, root):
        forwarded = b"X-Original-For: 203.0.113.9:8080\r\nX-Original-Proto: https\r\nX-Forwarded-For: 198.51.100.1\r\n"
        local = ask(m.sock, get(b"/f.echo", forwarded))
        check(local.line("remote") == "203.0.113.9 8080" and local.line("secure") == "true",
              "a unix peer's forwarded address and scheme are used")
        check(b"header: X-Forwarded-For: 198.51.100.1\n" in local.body, "X-Forwarded-For passes unchanged")

    with_manager(tmp, "fwdunix", body)

    # A TCP listener, reached from an address that is not loopback.
    subprocess.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"], check=True)
    [port] = free_ports(1)
    root = Root(tmp, "fwdtcp")
    root.site("fwdtcp", 80)
    lay_out(root)
    manager = AspdManager(root, "fwdtcp", env={"QEL_ASPD_UNIX_PATH": "", "QEL_ASPD_LISTEN_URL": "http://0.0.0.0:%d" % port})
    try:
        manager.wait_workers(1, "one worker runs on TCP")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.bind(("10.77.0.1", 0))
            deadline = time.monotonic() + WAIT_SECONDS
            while True:
                try:
                    s.connect(("10.77.0.1", port))
                    break
                except ConnectionRefusedError:
                    check(time.monotonic() < deadline, "the TCP listener is up")
                    time.sleep(0.05)
            s.sendall(get(b"/f.echo", b"X-Original-For: 203.0.113.9:8080\r\nX-Original-Proto: https\r\n"))
            raw = read_to_end(s)
        answer = Answer(raw)
        check(answer.line("remote").startswith("10.77.0.1 ") and answer.line("secure") == "false",
              "a non-loopback peer's forwarded headers change nothing")
        check(b"X-Original-" not in answer.body, "and are gone from the header table")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"POST /e.echo HTTP/1.0\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello")
            old = Answer(read_to_end(s))
        check(old.status_line == "HTTP/1.0 200 OK" and not old.chunked and old.header("Connection") == "close"
              and old.echoed() == b"hello",
              "on TCP an HTTP/1.0 request keeps its own version and a body ended by the close (%r)" % old.headers)
    finally:
        manager.close()


def test_responses(tmp):
    def body(m, root):
        r = ask(m.sock, get(b"/x.echo"))
        check(r.status_line == "HTTP/1.1 200 OK", "status line")
        check(r.count("Date") == 1 and r.count("Content-Length") == 1 and r.count("Connection") == 0,
              "one Date, one Content-Length, no Connection line beside Keep-Alive")
        check(r.header("Keep-Alive") == "timeout=10", "keep-alive line")
        check(r.header("Content-Type") == "text/plain; charset=utf-8", "charset added to text/plain")
        check(r.header("X-Site") == "e2e" and r.count("X-AspNet-Version") == 0, "custom header sent, hidden one not")
        check(r.count("X-Bad") == 0 and b"Injected" not in r.raw, "a header value with CR LF is refused")
        old = ask(m.sock, get(b"/x.echo", b"", b"HTTP/1.0"))
        check(old.status_line == "HTTP/1.1 200 OK" and old.header("Connection") == "close",
              "an HTTP/1.0 request on the unix socket (the bridge's) is answered with an HTTP/1.1 status line")
        page = ask(m.sock, get(b"/s.status?404"))
        check(page.status == 400 and page.header("Content-Length") == str(len(page.body)), "a 404 from a page is 400")
        check(ask(m.sock, get(b"/s.status?503")).status == 503, "503 stays 503")
        partial = ask(m.sock, get(b"/s.status?500&sent"))
        check(partial.status == 200 and partial.body == b"partial body\n" and partial.chunked and not partial.last_chunk,
              "a partly sent response is closed without a page, its chunked body unfinished")
        moved = ask(m.sock, get(b"/docs?a=1"))
        check(moved.status == 301 and moved.header("Location") == "/docs/", "/docs gives 301 to /docs/")
        check(ask(m.sock, get(b"/docs/")).line("path") == "/docs/default.aspx", "/docs/ runs its default page")
        split = ask(m.sock, get(b"/x.echo/M"))
        check(split.line("path") == "/x.echo" and split.line("pathinfo") == "/M", "/x.echo/M splits off /M")
        for target in (b"/web.config", b"/bin/x.dll", b"/missing.html", b"/bin/secret.echo", b"/BIN/secret.echo",
                       b"/App_Data/x.echo", b"/app_code/x.echo", b"/%41pp_Data/x.echo"):
            check(ask(m.sock, get(target)).status == 404, "%r is 404" % target)
        with open(os.path.join(root.path, "www", "page.html"), "w") as f:
            f.write("static")
        put = ask(m.sock, b"PUT /page.html HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab")
        check(put.status == 405 and put.header("Allow") == "GET, HEAD",
              "an existing file no handler maps: 405 with Allow: GET, HEAD (%d)" % put.status)
        check(ask(m.sock, b"POST /no-such.html HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n").status == 404,
              "a file that does not exist stays 404")
        icon = ask(m.sock, get(b"/favicon.ico"))
        check(icon.status == 200 and icon.header("Content-Type") == "image/x-icon" and len(icon.body) > 1000,
              "the built-in favicon")

    with_manager(tmp, "responses", body)


def test_framing(tmp):
    def body(m, root):
        data = bytes((i * 7919) & 0xFF for i in range(300000))

        def post(version):
            # The echo answers while the body arrives: sent from a thread.
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(m.sock)
                sender = threading.Thread(target=s.sendall, args=(b"POST /e.echo " + version + b"\r\nHost: a\r\n"
                                                                  b"Content-Length: %d\r\n\r\n" % len(data) + data,))
                sender.start()
                raw = read_to_end(s)
                sender.join()
            return Answer(raw)

        new = post(b"HTTP/1.1")
        check(new.status == 200 and new.chunked and new.count("Content-Length") == 0,
              "an echo of unknown length goes chunked to an HTTP/1.1 request (%r)" % new.headers)
        check(new.last_chunk and new.echoed() == data, "its chunks carry the body whole and end with the last chunk")
        check(new.count("Connection") == 0 and new.header("Keep-Alive") == "timeout=10",
              "a chunked body needs no close to end")
        old = post(b"HTTP/1.0")
        check(old.status == 200 and old.chunked and old.last_chunk and old.count("Content-Length") == 0 and
              old.header("Connection") == "close" and old.echoed() == data,
              "to an HTTP/1.0 request on the unix socket the same echo goes chunked (%r)" % old.headers)
        small = ask(m.sock, get(b"/x.echo"))
        check(not small.chunked and small.header("Content-Length") == str(len(small.wire_body)),
              "a body gathered whole before the head goes carries its length")
        # HEAD: a head sent before its length was known has no framing.
        head = ask(m.sock, b"HEAD /s.status?500&sent HTTP/1.1\r\nHost: a\r\n\r\n")
        check(head.status == 200 and not head.chunked and head.count("Content-Length") == 0 and head.wire_body == b"",
              "HEAD: no chunked coding and no body bytes (%r)" % head.raw[:300])
        head_echo = ask(m.sock, b"HEAD /x.echo HTTP/1.1\r\nHost: a\r\n\r\n")
        check(head_echo.status == 200 and not head_echo.chunked and head_echo.wire_body == b"",
              "HEAD of an echo: the length of its body, no body")

    with_manager(tmp, "framing", body)


def test_admission(tmp):
    def body(m, root):
        answers = []

        def slow():
            answers.append(ask(m.sock, get(b"/z.slow?2000")))

        threads = [threading.Thread(target=slow) for _ in range(2)]
        for t in threads:
            t.start()
        time.sleep(0.8)
        third = unix_request(m.sock, get(b"/x.echo"))
        check(third == BUSY and len(third) == 74, "with two in flight the third gets exactly the 74-byte busy reply")
        for t in threads:
            t.join(timeout=10)
        check([a.status for a in answers] == [200, 200], "the two slow requests are served")
        wait_for(lambda: ask(m.sock, get(b"/x.echo")).status == 200, "afterwards requests are admitted again")

    with_manager(tmp, "admission", body, env={"QEL_WORKER_LIMITS": ADMISSION_LIMITS})


def test_through_httpd(tmp):
    root = Root(tmp, "viahttpd")
    [port] = free_ports(1)
    root.site("viahttpd", port)
    lay_out(root)
    os.makedirs("/dev/shm/qel", mode=0o700, exist_ok=True)

    def body(launcher):
        wait_for(lambda: os.path.exists("/dev/shm/qel/viahttpd.sock"), "the worker's socket is there")
        wait_for(lambda: unix_request("/dev/shm/qel/viahttpd.sock", get(b"/x.echo")).startswith(b"HTTP/1.1 200"),
                 "the worker answers")
        # The launcher starts QelHttpd after the managers: its port may open
        # later than the worker's socket.
        wait_for(lambda: accepts(port), "QelHttpd listens")
        out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:%d/x.echo" % port],
                             stdout=subprocess.PIPE, check=False, timeout=20).stdout
        answer = Answer(out, decoded=True)
        if answer.status == 502:
            print("skip through QelHttpd: its bridge to the worker answers 502", flush=True)
            return
        check(answer.status == 200 and (answer.line("remote") or "").startswith("127.0.0.1 "),
              "through QelHttpd the echo shows the client's address (%r)" % answer.raw[:300])
        check(answer.line("secure") == "false", "and its scheme")
        data = os.urandom(200000)
        path = os.path.join(root.path, "post.bin")
        with open(path, "wb") as f:
            f.write(data)
        posted = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "--data-binary", "@" + path,
                                 "http://127.0.0.1:%d/x.echo" % port], stdout=subprocess.PIPE, check=False,
                                timeout=20).stdout
        relayed = Answer(posted, decoded=True)
        check(relayed.echoed() == data, "a POST body arrives intact")
        check(relayed.chunked, "the worker's chunked echo reaches the client chunked")
        config = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                 "http://127.0.0.1:%d/web.config" % port], stdout=subprocess.PIPE, check=False,
                                timeout=20).stdout
        # QelHttpd's own attack signatures refuse it before the worker sees it.
        check(config == b"403", "/web.config is refused by QelHttpd (%r)" % config)

    run_with(root, body)


if __name__ == "__main__":
    sys.exit(run_tests("aspd_requests", [test_intake, test_bodies, test_forwarded, test_responses, test_framing,
                                         test_admission,
                                         test_through_httpd]))
