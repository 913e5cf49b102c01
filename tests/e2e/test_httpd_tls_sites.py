#!/usr/bin/env python3
"""Black-box test of which certificate answers a server name while sites
come and go, through the launcher in a private network namespace.

- Sites "a" (a.test), "b" (b.test) and "def" (every host), each with a
  certificate and a root of its own, and "nocert" (HTTPS without
  certificates) on one port. A client naming a site gets that site's
  certificate and content; no name or an unknown one gets def's. After
  "stop a", after a "load a" that fails (its key file replaced by
  garbage) and after a "load a" whose file lists anew.test instead, a.test
  gets def's certificate and content; anew.test gets a's. After "stop def"
  the earliest-loaded site with a certificate (b) is the default; with
  only "nocert" left every hand-shake fails. A session resumes only on
  the site that made it.
- "x1" and "x2" both list dup.test: after "load x1", "load x2" and
  "load x1" again, x2 (the later in the site table, the one the console
  names) answers dup.test with its certificate and its content.
- Four clients ask five sites by name on new connections while the sites
  are reloaded 20 times: every answer comes with the named site's
  certificate and content.
- One HTTPS site reloaded 100 times, each reload followed by a few
  requests on connections that end: the server's resident memory grows by
  less than a generous bound after a warm-up of 20 reloads (a reload
  whose contexts are never freed keeps more than 100 kB).

Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import ssl
import sys
import threading

from qeltest import Failure, check, read
from qelroot import Root, certificate, free_ports, run_tests, run_with, wait_for

WARMUP_RELOADS = 20
MEASURED_RELOADS = 100
RSS_BOUND_KB = 6 * 1024
UNDER_LOAD_RELOADS = 20


def write(path, text):
    """Replaces the file in one step (a name starting with "." is no site)."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, "." + name + ".new")
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


class Sites:
    """HTTPS sites of one root on one port, each with a certificate for its
    own name and a root whose who.txt names the site."""

    def __init__(self, root, port):
        self.root = root
        self.port = port
        self.certs = {}

    def add(self, name, hosts, with_cert=True):
        www = os.path.join(self.root.path, "www-" + name)
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, "who.txt"), "w") as f:
            f.write(name + "\n")
        text = "port = %d\nroot = /:%s\nusehttps = yes\n" % (self.port, www)
        if hosts:
            text += "host = %s\n" % hosts
        if with_cert:
            if name not in self.certs:
                self.certs[name] = certificate(self.root.path, name + ".site")
            cert, key = self.certs[name]
            text += "ssl = {certificate=%s;certificatekey=%s}\n" % (cert, key)
        write(os.path.join(self.root.siteconf, name), text)

    def der(self, name):
        with open(self.certs[name][0]) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())

    def cert_of(self, der):
        for name in self.certs:
            if self.der(name) == der:
                return name
        return "(unknown certificate)"


# One client context: a session is offered only on the context it came from.
CLIENT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT.check_hostname = False
CLIENT.verify_mode = ssl.CERT_NONE


class Fetched:
    """GET /who.txt on a new TLS connection that ends with the answer.
    cert is the site whose certificate came, None when the hand-shake
    failed; body is who.txt's text, or the status line of another answer."""

    def __init__(self, sites, name, session=None):
        self.cert = None
        self.body = None
        self.session = None
        self.resumed = False
        try:
            with socket.create_connection(("127.0.0.1", sites.port), timeout=5) as raw:
                with CLIENT.wrap_socket(raw, server_hostname=name, session=session) as s:
                    self.cert = sites.cert_of(s.getpeercert(binary_form=True))
                    self.resumed = s.session_reused
                    host = name or "127.0.0.1"
                    s.sendall(("GET /who.txt HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    self.session = s.session
        except (OSError, ssl.SSLError):
            return
        head, _, body = data.partition(b"\r\n\r\n")
        status = head.split(b"\r\n")[0].decode(errors="replace")
        self.body = body.decode(errors="replace").strip() if " 200 " in status else status


def expect(sites, cases, when):
    """cases: (server name or None, site of the certificate or None for a
    failed hand-shake, who.txt's site or None to skip the body)."""
    for name, cert, content in cases:
        got = Fetched(sites, name)
        what = "%s: %s gets %s" % (when, name or "(no name)", ("%s's certificate" % cert) if cert else "no hand-shake")
        check(got.cert == cert, what + " (got %s)" % got.cert)
        if cert and content:
            check(got.body == content, "%s: %s is answered by %s (got %r)" % (when, name or "(no name)", content,
                                                                            got.body))


class Console:
    """Site commands sent through the launcher, each awaited."""

    def __init__(self, root, q):
        self.root = root
        self.q = q

    def _log_count(self, text):
        return read(self.root.sys_log).count(text.encode())

    def load(self, name):
        line = "Load or reload site: %s\n" % name
        before = self._log_count(line)
        self.q.send("load " + name)
        wait_for(lambda: self._log_count(line) > before, "load %s" % name)

    def failed_load(self, name):
        start = self.q.mark()
        self.q.send("load " + name)
        self.q.wait_output("site '%s' was not loaded" % name, start)
        print("ok   load %s fails" % name, flush=True)

    def stop(self, name):
        line = "Stop site: %s\n" % name
        before = self._log_count(line)
        self.q.send("stop " + name)
        wait_for(lambda: self._log_count(line) > before, "stop %s" % name)


def test_names_follow_sites(tmp):
    root = Root(tmp, "names", aspd=False)
    (port,) = free_ports(1)
    sites = Sites(root, port)
    sites.add("a", "a.test")
    sites.add("b", "b.test")
    sites.add("def", "")
    sites.add("nocert", "nocert.test", with_cert=False)

    def body(q):
        console = Console(root, q)
        up = [("a.test", "a"), ("b.test", "b"), ("other.test", "def")]
        wait_for(lambda: all(Fetched(sites, name).cert == cert for name, cert in up), "the sites are up")
        expect(sites, [("a.test", "a", "a"), ("b.test", "b", "b"), ("other.test", "def", "def"), (None, "def", "def")],
               "loaded")

        # A session resumes on its own site only.
        first = Fetched(sites, "a.test")
        again = Fetched(sites, "a.test", session=first.session)
        check(again.resumed and again.cert == "a", "a.test's session resumes on a.test")
        elsewhere = Fetched(sites, "b.test", session=again.session)
        check(not elsewhere.resumed and elsewhere.cert == "b", "a.test's session is not resumed on b.test")

        console.stop("a")
        expect(sites, [("a.test", "def", "def"), ("b.test", "b", "b")], "after stop a")
        console.load("a")
        expect(sites, [("a.test", "a", "a")], "after load a")

        key = sites.certs["a"][1]
        with open(key, "rb") as f:
            good_key = f.read()
        write(key, "garbage\n")
        console.failed_load("a")
        expect(sites, [("a.test", "def", "def"), ("b.test", "b", "b")], "after a load of a that failed")

        write(key, good_key.decode())
        sites.add("a", "anew.test")
        console.load("a")
        expect(sites, [("a.test", "def", "def"), ("anew.test", "a", "a"), ("b.test", "b", "b")],
               "after a load of a that lists anew.test")

        console.stop("def")
        expect(sites, [("other.test", "b", None), (None, "b", None), ("anew.test", "a", "a")], "after stop def")
        console.stop("b")
        console.stop("a")
        expect(sites, [("a.test", None, None), ("other.test", None, None), (None, None, None)],
               "with no site that has a certificate")

    run_with(root, body)


def test_duplicate_claim(tmp):
    root = Root(tmp, "duplicate", aspd=False)
    (port,) = free_ports(1)
    sites = Sites(root, port)
    sites.add("base", "base.test")

    def body(q):
        console = Console(root, q)
        wait_for(lambda: Fetched(sites, "base.test").cert == "base", "the first site is up")
        start = q.mark()
        sites.add("x1", "dup.test")
        sites.add("x2", "dup.test")
        for name in ("x1", "x2", "x1"):
            console.load(name)
        q.wait_output("claims the host 'dup.test'", start)
        claims = [line for line in q.output_since(start) if "claims the host 'dup.test'" in line]
        check(all("only site 'x2' answers it" in line for line in claims),
              "the console names x2 as the site that answers dup.test: %r" % claims)
        expect(sites, [("dup.test", "x2", "x2"), ("base.test", "base", "base")], "x1, x2, x1 loaded")
        console.stop("x2")
        expect(sites, [("dup.test", "x1", "x1")], "after stop x2")

    run_with(root, body)


def test_reloads_under_tls_load(tmp):
    root = Root(tmp, "underload", aspd=False)
    (port,) = free_ports(1)
    sites = Sites(root, port)
    names = ["s%d" % i for i in range(5)]
    for name in names:
        sites.add(name, name + ".test")
    sites.add("def", "")

    def body(q):
        console = Console(root, q)
        # The server answers once its first site is loaded, the others
        # follow: a hand-shake before a site is there gets another's
        # certificate.
        wait_for(lambda: all(Fetched(sites, name + ".test").cert == name for name in names), "the sites are up")
        stop = threading.Event()
        tally = {"right": 0, "wrong": []}
        lock = threading.Lock()

        def client(offset):
            i = offset
            while not stop.is_set() and i < offset + 2000:
                name = names[i % len(names)]
                got = Fetched(sites, name + ".test")
                with lock:
                    if got.cert == name and got.body == name:
                        tally["right"] += 1
                    else:
                        tally["wrong"].append((name, got.cert, got.body))
                i += 1

        threads = [threading.Thread(target=client, args=(k,)) for k in range(4)]
        for thread in threads:
            thread.start()
        try:
            for round_ in range(UNDER_LOAD_RELOADS):
                console.load(names[round_ % len(names)])
        finally:
            stop.set()
            for thread in threads:
                thread.join(30)
        check(not tally["wrong"] and tally["right"] > 0,
              "%d reloads under load: %d answers with the right certificate and body, wrong: %r" %
              (UNDER_LOAD_RELOADS, tally["right"], tally["wrong"][:5]))

    run_with(root, body)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("no VmRSS for %d" % pid)


def reload_rounds(sites, console, names, rounds):
    """Reloads each site of names `rounds` times, a few requests on
    connections that end after each reload."""
    for _ in range(rounds):
        for name in names:
            console.load(name)
            for host in (name + ".test", names[0] + ".test", None):
                got = Fetched(sites, host)
                if got.cert is None:
                    raise Failure("no hand-shake for %s after reloading %s" % (host, name))


def test_memory_over_reloads(tmp):
    root = Root(tmp, "memory", aspd=False)
    (port,) = free_ports(1)
    sites = Sites(root, port)
    sites.add("r", "r.test")

    def body(q):
        console = Console(root, q)
        wait_for(lambda: Fetched(sites, "r.test").cert == "r", "the site is up")
        reload_rounds(sites, console, ["r"], WARMUP_RELOADS)
        before = rss_kb(q.httpd_pid)
        reload_rounds(sites, console, ["r"], MEASURED_RELOADS)
        after = rss_kb(q.httpd_pid)
        check(after - before < RSS_BOUND_KB,
              "%d reloads of an HTTPS site add %d kB to the resident memory (%d -> %d kB; bound %d kB)" %
              (MEASURED_RELOADS, after - before, before, after, RSS_BOUND_KB))

    run_with(root, body)


def main():
    return run_tests("test_httpd_tls_sites", [test_names_follow_sites, test_duplicate_claim, test_reloads_under_tls_load,
                                                  test_memory_over_reloads])


if __name__ == "__main__":
    sys.exit(main())
