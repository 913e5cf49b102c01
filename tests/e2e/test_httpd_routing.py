#!/usr/bin/env python3
"""Black-box test of how QelHttpd routes a request, driven through qels.

Runs inside a private network namespace (ports 80 and 443 and
"@qellog_socket" are this test's own). One installation root holds several
sites on a few ports, each a family of routing cases; requests go over raw
sockets (IPv4 and, on the dual-stack listener, ::1) and curl:
  the range pre-check; the redirect to HTTPS for a port-80 host that only a
  port-443 site serves (followed by curl over TLS), the under-construction
  page; host redirects (plain and over TLS); the virtual-root redirect; a
  site's keep-alive setting; address deny and allow on a dual-stack listener;
  rewrite rules (Perl-style patterns, groups, a query in the result, a
  result that is no safe path, a result under a denied directory); denied
  directories; the status page and the favicon case; the directory
  redirect and index pages; the no-file route; the attack signatures (a %00
  in the query does not hide one); virtual hosts by Host header (the entry
  "localhost" stands for 127.0.0.1), by virtual root, unsafe hosts; the
  hand-overs whose peer is missing: the site's application worker, the
  reverse proxy (with its own check-query 403) and an application host each
  answer 502, and so does a FastCGI responder that refuses the connection
  (logged 502);
  the access-log JSON lines carry the status that was sent, and the answers
  that write no record leave none.
A second root with a single site shows that one site answers every host.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import subprocess
import sys
import time

from qeltest import Failure, check, receive
from qelroot import WAIT_SECONDS, Root, accepts, certificate, free_ports, run_with, wait_for, run_tests


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        try:
            self.status = int(lines[0].split()[1])
        except (IndexError, ValueError):
            self.status = 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def header(self, name):
        return self.headers.get(name.lower())

    def __repr__(self):
        return repr(self.raw[:300])


def complete(data):
    """True once a response with a Content-Length has all its body."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                return len(data) - end - 4 >= int(value.strip())
            except ValueError:
                return False
    return False


def ask(port, target, host="main.test", method="GET", headers="", body=b"", addr="127.0.0.1"):
    """One request on its own connection; reads until the answer is whole or
    the server closes (bounded)."""
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    head = "%s %s HTTP/1.1\r\n" % (method, target)
    if host is not None:
        head += "Host: %s\r\n" % host
    head += headers + "Connection: close\r\n"
    if body or method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect((addr, port))
        s.sendall(head.encode("latin-1") + b"\r\n" + body)
        data = receive(s, done=complete)
    return Response(data)


def closes_after_one(port, host, target="/a.txt"):
    """Asks twice on one kept-alive connection; true when the server closed
    it after the first answer (bounded)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)).encode()
        s.sendall(request)
        data = b""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not complete(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        if Response(data).status != 200:
            raise Failure("keep-alive probe got %r" % data[:200])
        try:
            s.sendall(request)
            return s.recv(65536) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def site_file(root, name, text):
    write(os.path.join(root.siteconf, name), text)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Sites:
    """The routing root: document roots and site files."""

    def __init__(self, tmp):
        self.root = Root(tmp, "routing", aspd=False)
        self.main, self.deny, self.allow, self.nocheck, self.apphost = free_ports(5)
        www = os.path.join(self.root.path, "www")
        for path, text in (("main/a.txt", "main a"), ("main/sub/Index.htm", "<p>sub index</p>"),
                           ("main/sub/default.html", "a later index page"), ("main/private/x.txt", "secret"),
                           ("main/bin/x.txt", "binary"), ("main/views/site.css", "body{}"),
                           ("main/views/page.cshtml", "razor"), ("main/page.php", "<?php ?>"),
                           ("main/skip/s.txt", "skipped proxy"),
                           ("main/api/real.txt", "behind the proxy"),
                           ("b/a.txt", "site b"), ("b/fallback.html", "b fallback"), ("local/a.txt", "site local"),
                           ("app/a.txt", "app a"),
                           ("secure/s.txt", "secure s"), ("plain/a.txt", "plain a")):
            write(os.path.join(www, path), text)
        os.makedirs(os.path.join(www, "main", "emptydir"))
        cert, key = certificate(self.root.path, "secure.test")
        self.cert = cert
        r = self.root
        site_file(r, "main", "\n".join((
            "port = %d" % self.main,
            "root = /:%s/main" % www,
            "denydirs = private",
            "host.redirect = old.test new.test 302",
            "host.redirect = new.test next.test",
            "host.redirect = legacy.test https://modern.test",
            # A pattern that does not compile is skipped, the rest still apply.
            "rewrite = ^/broken( /a.txt",
            r"rewrite = ^/legacy/(\w+)\.html$ /$1.txt",
            r"rewrite = ^/CASE/(\d+)$/i /sub/?n=$1",
            "rewrite = ^/hidden$ /private/x.txt",
            "rewrite = ^/status$ /INFO",
            "rewrite = ^/escape(.*)$ /..$1",
            "proxy = /api/ http://127.0.0.1:9/",
            "proxy = /skip/ http://127.0.0.1:9/ | ignore",
            "fastcgi = php|tcp:127.0.0.1:9",
            "")))
        site_file(r, "bsite", "port = %d\nroot = /:%s/b\nhost = b.example, *.wild.example\nnofile = /fallback.html\n"
                  % (self.main, www))
        site_file(r, "local", "port = %d\nroot = /:%s/local\nhost = localhost\n" % (self.main, www))
        site_file(r, "app", "port = %d\nroot = /app:%s/app\n" % (self.main, www))
        site_file(r, "denied", "port = %d\nroot = /:%s/plain\ndenyfrom = 127.0.0.0/8\n" % (self.deny, www))
        site_file(r, "allowed", "port = %d\nroot = /:%s/plain\nallowfrom = 127.0.0.1\nkeepalive = off\n"
                  % (self.allow, www))
        site_file(r, "nocheck", "port = %d\nroot = /:%s/main\ncheckquery = off\nproxy = /api/ http://127.0.0.1:9/\n"
                  % (self.nocheck, www))
        # Its application host's port has no listener.
        site_file(r, "apphost", "port = %d\nroot = none\napp.port = %d\n" % (self.apphost, free_ports(1)[0]))
        site_file(r, "plain80", "port = 80\nroot = /:%s/plain\nhost = www.plain.test\n" % www)
        site_file(r, "secure", "port = 443\nroot = /:%s/secure\nhost = secure.test, old.secure.test, ::1\n"
                  "usehttps = yes\nhost.redirect = old.secure.test secure.test\n"
                  "ssl = {certificate=%s;certificatekey=%s}\n" % (www, cert, key))


def cases_table(port, cases):
    """(what, request kwargs, status, text expected in the raw answer)."""
    for what, kwargs, status, text in cases:
        got = ask(port, **kwargs)
        check(got.status == status and text.encode() in got.raw,
              "%s: %d%s" % (what, status, " " + repr(text) if text else ""))
        if status >= 300:
            check(got.header("Connection") == "close", what + ": the canned answer closes")


def test_redirects(s):
    https = [
        ("plain request for a host only the port-443 site serves goes to HTTPS",
         dict(target="/s.txt?x=1", host="secure.test"), 302, "Location: https://secure.test/s.txt?x=1\r\n"),
        ("an IPv6 host is written in brackets", dict(target="/s.txt", host="[::1]"), 302,
         "Location: https://[::1]/s.txt\r\n"),
        ("the port-80 site answers its own host", dict(target="/a.txt", host="www.plain.test"), 200, "plain a"),
        ("a host no site serves gets the under-construction page", dict(target="/a.txt", host="nowhere.test"),
         404, "The site is under construction ..."),
    ]
    cases_table(80, https)
    # The redirect leads to a working secure site.
    got = subprocess.run(["curl", "-sS", "-L", "--max-time", "5", "--cacert", s.cert,
                          "--resolve", "secure.test:80:127.0.0.1", "--resolve", "secure.test:443:127.0.0.1",
                          "http://secure.test/s.txt"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=WAIT_SECONDS)
    check(got.returncode == 0 and got.stdout == b"secure s", "curl follows the HTTPS redirect to the secure site")
    got = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "--max-time", "5", "--cacert", s.cert,
                          "--resolve", "secure.test:443:127.0.0.1", "-H", "Host: old.secure.test",
                          "https://secure.test/s.txt?x=1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=WAIT_SECONDS)
    check(got.returncode == 0 and got.stdout.startswith(b"HTTP/1.1 301 ") and
          b"Location: https://secure.test/s.txt?x=1\r\n" in got.stdout,
          "a host redirect over TLS keeps the https scheme")

    cases_table(s.main, [
        ("range without the bytes= form: 416 before any site", dict(target="/a.txt", headers="Range: 5-9\r\n"),
         416, ""),
        ("two ranges fail the pre-check", dict(target="/a.txt", headers="Range: bytes=0-1,3-4\r\n"), 416, ""),
        ("an open range passes the pre-check", dict(target="/a.txt", headers="Range: bytes=-2\r\n"), 206, "\r\n\r\n a"),
        ("host redirect with its status and the query", dict(target="/a.txt?q=1", host="old.test"), 302,
         "Location: http://new.test/a.txt?q=1\r\n"),
        ("host redirect to a full URL, 301 by default", dict(target="/x", host="legacy.test"), 301,
         "Location: https://modern.test/x\r\n"),
        ("a host that is a redirect's target is not redirected", dict(target="/a.txt", host="new.test"), 200,
         "main a"),
        ("virtual root without its slash", dict(target="/app?q=1"), 302, "Location: /app/?q=1\r\n"),
        ("virtual root picks its site", dict(target="/app/a.txt"), 200, "app a"),
    ])
    check(not closes_after_one(s.main, "main.test"), "a site with keep-alive keeps the connection")
    check(closes_after_one(s.allow, "any.test"), "a site with keep-alive off closes after the answer")


def test_address_filter(s):
    v6 = ipv6_loopback()
    cases = [
        ("a denied range holding 127.0.0.1 refuses it", dict(port=s.deny, target="/a.txt"), 403),
        ("the deny goes by the peer, not X-Real-IP",
         dict(port=s.deny, target="/a.txt", headers="X-Real-IP: 203.0.113.9\r\n"), 403),
        ("an allowed range admits 127.0.0.1", dict(port=s.allow, target="/a.txt"), 200),
    ]
    if v6:
        cases += [
            ("IPv4-only denied ranges never match ::1", dict(port=s.deny, target="/a.txt", addr="::1"), 200),
            ("a site with allowed ranges of its own refuses ::1", dict(port=s.allow, target="/a.txt", addr="::1"),
             403),
        ]
    else:
        print("skip IPv6 loopback not available", flush=True)
    for what, kwargs, status in cases:
        got = ask(host="any.test", **kwargs)
        check(got.status == status, "%s: %d" % (what, status))
    return v6


def test_paths(s):
    cases_table(s.main, [
        ("rewrite with a Perl-style group", dict(target="/legacy/a.html"), 200, "main a"),
        ("rewrite ignoring case, query in the result", dict(target="/case/7"), 200, "<p>sub index</p>"),
        ("rewrite into a denied directory is denied", dict(target="/hidden"), 403, ""),
        ("rewrite to the status page", dict(target="/status"), 200, "Welcome to Qel!"),
        ("rewrite to a path that is not safe", dict(target="/escape/etc/passwd"), 403, ""),
        ("a denied directory of the site file", dict(target="/private/x.txt"), 403, ""),
        ("/bin/ is denied in any case", dict(target="/BIN/x.txt"), 403, ""),
        ("/views/ serves a stylesheet", dict(target="/views/site.css"), 200, "body{}"),
        ("/views/ denies a page", dict(target="/views/page.cshtml"), 403, ""),
        ("status page in any case", dict(target="/INFO"), 200, "Welcome to Qel!"),
        ("status page by its other name", dict(target="/_.info"), 200, "Qel web server uptime: "),
        ("favicon without a file", dict(target="/favicon.ico"), 404, "/favicon.ico"),
        ("directory without its slash", dict(target="/sub?x=2"), 302, "Location: /sub/?x=2\r\n"),
        ("directory with its slash serves the first index page", dict(target="/sub/"), 200, "<p>sub index</p>"),
        ("directory without an index page goes on to the worker", dict(target="/emptydir/"), 502, ""),
        ("the other favicon spelling is an ordinary missing file", dict(target="/Favicon.ico"), 502, ""),
        ("the no-file route serves its file from the site's root", dict(target="/nothing/here?x=1", host="b.example"),
         200, "b fallback"),
    ])


def test_signatures(s):
    cases_table(s.main, [
        ("a dot segment file", dict(target="/.env"), 403, ""),
        ("/.well-known/ is let through", dict(target="/.well-known/acme-challenge/x"), 502, ""),
        ("a protected extension", dict(target="/web.config"), 403, ""),
        ("an escaped script tag in the query", dict(target="/x.aspx?x=%3Cscript%3E"), 403, ""),
        ("a harmless query with %00", dict(target="/nofile?q=hello%00"), 502, ""),
        ("%00 does not hide a signature after it", dict(target="/nofile?q=hello%00%3Cscript%3E"), 403, ""),
        ("%00 does not hide a word signature", dict(target="/nofile?q=1%00+union+select+1"), 403, ""),
        ("a static file's GET is not checked", dict(target="/a.txt?x=%3Cscript%3E"), 200, "main a"),
        ("a POST of the same is", dict(target="/a.txt?x=%3Cscript%3E", method="POST"), 403, ""),
        ("an apostrophe in X-Forwarded-For",
         dict(target="/nofile", headers="X-Forwarded-For: 1.1.1.1'\r\n"), 403, ""),
        ("an apostrophe at index 1 of X-Forwarded-For is not",
         dict(target="/nofile", headers="X-Forwarded-For: 1'\r\n"), 502, ""),
    ])
    cases_table(s.nocheck, [
        ("without check-query the query is not checked", dict(target="/x.aspx?x=%3Cscript%3E"), 502, ""),
    ])


def test_virtual_hosts(s):
    cases_table(s.main, [
        ("a host name picks its site", dict(target="/a.txt", host="b.example"), 200, "site b"),
        ("host names match in any case", dict(target="/a.txt", host="B.Example:%d" % s.main), 200, "site b"),
        ("a wildcard entry matches a longer host", dict(target="/a.txt", host="x.wild.example"), 200, "site b"),
        ("the wildcard's own domain does not", dict(target="/a.txt", host="wild.example"), 200, "main a"),
        ("any other host goes to the * site", dict(target="/a.txt", host="c.example"), 200, "main a"),
        ("the entry localhost stands for 127.0.0.1", dict(target="/a.txt", host="127.0.0.1"), 200, "site local"),
        ("so the host name localhost is not it", dict(target="/a.txt", host="localhost"), 200, "main a"),
        ("a host of 92 characters is looked up", dict(target="/a.txt", host="h" * 92), 200, "main a"),
        ("one of 93 finds no site", dict(target="/a.txt", host="h" * 93), 404, "under construction"),
        ("nor does one with '$' before more text", dict(target="/a.txt", host="a$bc"), 404, "under construction"),
    ])


def test_handovers(s):
    cases_table(s.main, [
        ("a missing file goes to the application worker (none listens)", dict(target="/missing.txt"), 502,
         "502 BAD GATEWAY."),
        ("POST on a static file goes to the application worker", dict(target="/a.txt", method="POST", body=b"x=1"),
         502, ""),
        ("HEAD on a static file is answered as GET, without the body", dict(target="/a.txt", method="HEAD"), 200,
         ""),
        ("a FastCGI extension goes to its server (none listens)", dict(target="/page.php"), 502, ""),
        ("a reverse-proxy path goes to its target (none reached), file or not", dict(target="/api/real.txt"), 502,
         "502 BAD GATEWAY."),
        ("the reverse proxy checks the query first", dict(target="/api/x?id=1+union+select+1"), 403, ""),
        ("an ignore rule leaves the path to the site", dict(target="/skip/s.txt"), 200, "skipped proxy"),
    ])
    cases_table(s.nocheck, [
        ("without check-query the proxy takes a bad query",
         dict(target="/api/real.txt?id=1+union+select+1"), 502, ""),
    ])
    cases_table(s.apphost, [
        ("a site without a root goes to its application host (none listens)", dict(target="/a.txt"), 502,
         "Qel Message: BAD GATEWAY."),
    ])
    wait_for(lambda: s.root.log_has("]: Illegal read! path: /api/x, Host: main.test, QueryString: "
                                    "id=1+union+select+1"), "the proxy's refusal is in the system log")


def test_access_log(s):
    ask(s.main, "/a.txt", headers="X-Real-IP: 203.0.113.9\r\n")


def check_access_log(s, v6):
    main = s.root.access_log("main")
    check(len(main) > 0, "the main site's access log has records (%d)" % len(main))

    def status_of(path, verb="GET", query=None):
        found = [r["STATUS"] for r in main
                 if r["PATH"] == path and r["VERB"] == verb and (query is None or r["QUERY"] == query)]
        return found

    for what, path, verb, query, status in (
            ("a static file", "/a.txt", "GET", "", 200),
            ("an open range", "/a.txt", "GET", None, 206),
            ("the rewritten path", "/legacy/a.html @TO /a.txt", "GET", "", 200),
            ("a rewrite into a denied directory", "/hidden @TO /private/x.txt", "GET", "", 403),
            ("a denied directory", "/private/x.txt", "GET", "", 403),
            ("an attack signature", "/web.config", "GET", "", 403),
            ("a %00-hidden signature", "/nofile", "GET", "q=hello%00%3Cscript%3E", 403),
            ("the worker's 502", "/missing.txt", "GET", "", 502),
            ("a POST to the worker", "/a.txt", "POST", "", 502),
            ("the proxy's check-query refusal", "/api/x", "GET", "id=1+union+select+1", 403),
            ("the proxy's 502", "/api/real.txt", "GET", "", 502),
            ("a refused FastCGI connect", "/page.php", "GET", "", 502)):
        got = status_of(path, verb, query)
        check(status in got, "access log: %s logged with %d (%s)" % (what, status, got))
    for what, path in (("the status page", "/INFO"), ("the favicon 404", "/favicon.ico"),
                       ("the directory redirect", "/sub"), ("the host redirect", "/x")):
        check(not status_of(path), "access log: %s writes no record" % what)
    check(all(r["HOST"] for r in main), "every record names its host")
    uips = {r["UIP"] for r in main if r["PATH"] == "/a.txt" and r["STATUS"] == 200}
    check("203.0.113.9" in uips and "127.0.0.1" in uips,
          "a local front proxy's X-Real-IP is logged, else the peer address: %s" % sorted(uips))

    # The port probe before the cases was refused too. An IPv6 peer is
    # written as its eight groups.
    got = {(r["UIP"], r["STATUS"]) for r in s.root.access_log("denied")}
    want = {("127.0.0.1", 403), ("203.0.113.9", 403)} | ({("0:0:0:0:0:0:0:1", 200)} if v6 else set())
    check(got == want, "access log of the denied site: %s" % sorted(got))
    apphost = [r["STATUS"] for r in s.root.access_log("apphost")]
    check(apphost and set(apphost) == {502}, "access log of the application-host site: %s" % apphost)
    plain = s.root.access_log("plain80")
    check(any(r["PATH"] == "/a.txt" and r["STATUS"] == 200 for r in plain), "the port-80 site logs its own answer")
    check(not [r for r in plain if r["PATH"] == "/s.txt" or r["HOST"] == "nowhere.test"],
          "the HTTPS redirect and the under-construction page write no record")
    secure = [(r["PATH"], r["STATUS"]) for r in s.root.access_log("secure")]
    check(("/s.txt", 200) in secure, "the followed redirect is logged by the secure site: %s" % secure)


def test_routing(tmp):
    s = Sites(tmp)
    state = {}

    def body(q):
        wait_for(lambda: all(accepts(p) for p in (s.main, s.deny, s.allow, s.nocheck, s.apphost, 80, 443)),
                 "every site's port accepts")
        test_redirects(s)
        state["v6"] = test_address_filter(s)
        test_paths(s)
        test_signatures(s)
        test_virtual_hosts(s)
        test_handovers(s)
        test_access_log(s)
        q.send("quit")
        q.wait_end("quit writes out the access logs")
        check(q.proc.wait(timeout=WAIT_SECONDS) == 0, "launcher ends, status 0")

    run_with(s.root, body)
    check_access_log(s, state["v6"])


def test_single_site(tmp):
    root = Root(tmp, "single", aspd=False)
    port = free_ports(1)[0]
    site_file(root, "only", "port = %d\nroot = /:%s/www\nhost = localhost\n" % (port, root.path))
    write(os.path.join(root.path, "www", "a.txt"), "only a")

    def body(q):
        wait_for(lambda: accepts(port), "single site up")
        for host in ("localhost", "127.0.0.1", "elsewhere.example"):
            got = ask(port, "/a.txt", host=host)
            check(got.status == 200 and got.body == b"only a", "the one loaded site answers host " + host)

    run_with(root, body)


def main():
    return run_tests("test_httpd_routing", [test_routing, test_single_site])


if __name__ == "__main__":
    sys.exit(main())
