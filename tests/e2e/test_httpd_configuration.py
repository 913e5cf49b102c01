#!/usr/bin/env python3
"""Black-box test of site settings as an administrator writes them, through
the launcher in a private network namespace.

  A site with "apphost = {}" and no root relays every request to its
  application host's unix socket, with no missing-root warning; a site
  with "root = none" proxies its rule's path and answers every other path
  404, logged.
  Proxy targets that cannot work refuse the site file with a message that
  names file and line, shown on the console: a table of cases. Targets
  without a scheme, and options written with blanks, load. A connect
  failure's system-log line names the targets as host:port; a request
  path with an encoded blank goes upstream as one request-line target.
  TLS settings: a table of cases loaded one after the other; relative
  certificate files are found from the installation root while qels runs
  from another folder.
  The console shows one line per site not loaded (a busy port, a missing
  site file, a refused file at start) and one per site loaded with
  warnings; unknown qel.conf keys are reported once with their line; a
  qel.conf without SiteConfigDir ends the start with the reason; a typed
  ping's reply is readable.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import ssl
import sys

from qeltest import check, receive
from qelroot import (WAIT_SECONDS, Launcher, Root, accepts, certificate, free_ports, refuses, run_tests, run_with,
                     wait_for)
import upstreams
from upstreams import Upstream

TAG = "%d" % os.getpid()


def get(port, path):
    """Status and whole answer of one request on a new connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
        answer = receive(s, timeout=5)
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else 0
    return status, answer


def write_site(root, name, text):
    path = os.path.join(root.siteconf, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def settle(q):
    """Frames are handled in order: once a ping is answered, every command
    typed before it has been handled and its console lines written."""
    q.ping()


def test_apphost_and_root_none(tmp):
    root = Root(tmp, "relays", aspd=False)
    unix_site, none_site = "cfgunix" + TAG, "cfgnone" + TAG
    unix_port, none_port = free_ports(2)
    app = Upstream(upstreams.echo_path, unix_path="/tmp/qel_dotnet_core-" + unix_site)
    target = Upstream(upstreams.echo_path)
    write_site(root, unix_site, "port = %d\napphost = {}\n" % unix_port)
    write_site(root, none_site, "port = %d\nroot = none\nproxy = /api/ http://127.0.0.1:%d/base/\n"
                                % (none_port, target.port))

    def body(q):
        wait_for(lambda: accepts(unix_port) and accepts(none_port), "both sites up")
        for path in ("/", "/hello.txt", "/app/x?y=1"):
            status, answer = get(unix_port, path)
            check(status == 200 and answer.endswith(path.encode()),
                  "apphost = {} without root relays %s to the unix path (%d)" % (path, status))
        status, answer = get(none_port, "/api/hello")
        check(status == 200 and answer.endswith(b"/base/hello"), "root = none: the rule's path is proxied")
        for path in ("/other", "/", "/index.html"):
            status, _ = get(none_port, path)
            check(status == 404, "root = none: %s is 404, not 502 (%d)" % (path, status))
        settle(q)
        check(not any(unix_site in line or none_site in line for line in q.output_since(0)
                      if line.startswith("QelHttpd:")), "neither site has a console line")
        q.send("quit")
        q.wait_end("quit writes out the access logs")
        q.proc.wait(timeout=WAIT_SECONDS)

    try:
        run_with(root, body)
    finally:
        app.close()
        target.close()
    check(not root.log_has("names no root folder"), "no missing-root warning for either site")
    logged = {(r["PATH"], r["STATUS"]) for r in root.access_log(none_site)}
    check(("/other", 404) in logged and ("/", 404) in logged, "the 404s are logged: %s" % sorted(logged))


# (proxy line with {up} for the upstream's port, what the refusal says)
REFUSED_TARGETS = [
    ("/api/ ftp://127.0.0.1:{up}/", "the target 'ftp://127.0.0.1:{up}/' names the scheme 'ftp'"),
    ("/api/ http//127.0.0.1:{up}/", "has a path that begins with '//'"),
    ("/api/ http://127.0.0.1:{up}/base/ index=ip", "the target 'http://127.0.0.1:{up}/base/ index=ip' holds a blank"),
    ("/api/ http://:{up}/", "has no host"),
    ("/api/ http://127.0.0.1:/", "the port of the target 'http://127.0.0.1:/' is not a number 1-65534"),
    ("/api/ http://127.0.0.1:65535/", "is not a number 1-65534"),
    ("/api/ http://127.0.0.1:0/base/", "is not a number 1-65534"),
    ("/api/ gopher://127.0.0.1:{up}/, http://127.0.0.1:{up}/", "names the scheme 'gopher'"),
    ("/api/ http://127.0.0.1:{up}/ | index=bogus", "the option 'index=bogus' is not one of"),
    ("/api/ http://127.0.0.1:{up}/ | hostfixed, indx=ip", "the option 'indx=ip' is not one of"),
    ("/api/ http://127.0.0.1:{up}/ | index=key:", "the option 'index=key:' is not one of"),
]

# proxy lines that load, and the status of /api/hello (200: the upstream's
# /base/hello)
ACCEPTED_TARGETS = [
    ("/api/ 127.0.0.1:{up}/base/", 200),
    ("/api/ http://127.0.0.1:{up}/base/ | index = ip ; hostfixed ", 200),
    ("/api/ HTTP://127.0.0.1:{up}/base/|transparent,index=any", 200),
    ("/api/ http://127.0.0.1:{up}/base/ | index=key: K1", 200),
    ("/api/ http://127.0.0.1:{up}/base/ | Ignore ", 404),
]


def test_proxy_targets(tmp):
    root = Root(tmp, "targets", aspd=False)
    port, down = free_ports(2)
    up = Upstream(upstreams.echo_path)
    site = "cfgproxy" + TAG
    good = "proxy = /api/ http://127.0.0.1:%d/base/\n" % up.port
    path = write_site(root, site, "port = %d\nroot = none\n%s" % (port, good))

    def body(q):
        wait_for(lambda: accepts(port), "the site is up")
        for line, what in REFUSED_TARGETS:
            line, what = line.format(up=up.port), what.format(up=up.port)
            write_site(root, site, "port = %d\nroot = none\nproxy = %s\n" % (port, line))
            start = q.mark()
            q.send("load " + site)
            shown = q.wait_output("QelHttpd: site '%s' was not loaded: " % site, start)
            expected = "Site file %s, line 3: \"proxy = %s\": " % (path, line)
            check(expected in shown and what in shown and shown.endswith("; the site is not loaded."),
                  "%r refuses the file: %s" % (line, shown))
            wait_for(lambda: refuses(port), "the refused site is unloaded: " + line)
            wait_for(lambda: root.log_has(expected), "sys.log has the refusal: " + line)
        for line, expected in ACCEPTED_TARGETS:
            line = line.format(up=up.port)
            write_site(root, site, "port = %d\nroot = none\nproxy = %s\n" % (port, line))
            start = q.mark()
            q.send("load " + site)
            settle(q)
            check(not [l for l in q.output_since(start) if l.startswith("QelHttpd:")], "%r loads quietly" % line)
            wait_for(lambda: accepts(port), "loaded: " + line)
            status, answer = get(port, "/api/hello")
            check(status == expected and (status != 200 or answer.endswith(b"/base/hello")),
                  "%r answers %d (%d)" % (line, expected, status))

        # A decoded blank never splits the request line sent upstream.
        write_site(root, site, "port = %d\nroot = none\n%s" % (port, good))
        q.send("load " + site)
        settle(q)
        wait_for(lambda: accepts(port), "back to the plain rule")
        count = len(up.requests)
        status, _ = get(port, "/api/a%20b")
        check(status == 200 and len(up.requests) == count + 1, "the encoded blank is proxied")
        first = up.requests[-1].split(b"\r\n", 1)[0]
        check(len(first.split(b" ")) == 3, "the request line has one target: %r" % first)

        # The connect failure names the target as host:port.
        write_site(root, site, "port = %d\nroot = none\nproxy = /down/ http://127.0.0.1:%d/x/\n" % (port, down))
        q.send("load " + site)
        settle(q)
        status, _ = get(port, "/down/a")
        check(status == 502, "an unreachable target is answered 502")
        wait_for(lambda: root.log_has("target proxy /down/ -> 127.0.0.1:%d: * ERROR: Reproxy: " % down),
                 "the connect failure names host and port")

    try:
        run_with(root, body)
    finally:
        up.close()


def tls_serves(port, name, cafile):
    """The hand-shake for name succeeds and is verified against cafile."""
    ctx = ssl.create_default_context(cafile=cafile)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: " + name.encode() + b"\r\nConnection: close\r\n\r\n")
                return receive(s, timeout=5).startswith(b"HTTP/1.1 ")
    except (ssl.SSLError, OSError):
        return False


# (site file text past "port", console line fragment or None for a quiet
# load, whether the site must serve a.test over TLS afterwards)
TLS_CASES = [
    ("usehttps = on\nhost = a.test\nssl = {certificate=certs/a.test.crt;  certificatekey = certs/a.test.key }\n",
     None, True),
    ("usehttps = on\nhost = a.test\nssl.certificate = certs/a.test.crt\nssl.certificatekey = certs/a.test.key\n",
     None, True),
    ("usehttps = on\nhost = a.test\nssl.certificate = certs/a.test.crt\n",
     "was not loaded: Site file {path}: the ssl settings name a certificate but no certificatekey; "
     "the site is not loaded.", False),
    ("usehttps = on\nhost = a.test\nssl = {certificatekey=certs/a.test.key; protocol=tls13}\n",
     "was not loaded: Site file {path}: the ssl settings name a certificatekey but no certificate", False),
    ("usehttps = on\nhost = a.test\nssl = {certificate=certs/none.crt; certificatekey=certs/none.key}\n",
     "was not loaded: Site file {path}: its certificate or key cannot be loaded (", False),
    ("usehttps = on\nhost = a.test\nssl = {certificate=certs/a.test.crt; certificatekey=certs/a.test.key; colour=b}\n",
     "loaded with 1 warning; see sys.log", True),
    # No settings of its own: served by the certificate another site loaded
    # for its name, else by the default one (the first loaded).
    ("usehttps = on\nhost = a.test\n", None, True),
    ("usehttps = on\nhost = b.test\n", None, False),
]


def test_tls_settings(tmp):
    root = Root(tmp, "tlsroot", aspd=False)
    certs = os.path.join(root.path, "certs")
    os.makedirs(certs)
    cafile, _ = certificate(certs, "a.test")
    plain, lonely, holder, port = free_ports(4)
    root.site("plain", plain)
    # No certificate is loaded at all: its hand-shakes cannot succeed.
    write_site(root, "lonely", "port = %d\nroot = none\nusehttps = on\nhost = b.test\n" % lonely)
    elsewhere = os.path.join(tmp, "elsewhere")
    os.makedirs(elsewhere)
    q = Launcher(root, cwd=elsewhere)
    try:
        wait_for(lambda: accepts(plain) and accepts(lonely), "the sites are up")
        q.wait_output("QelHttpd: site 'lonely' loaded with 1 warning; see sys.log")
        wait_for(lambda: root.log_has("no loaded certificate covers its host names (b.test) nor is there a default"),
                 "the uncovered host is named")
        # The site whose certificate the others may be served with.
        write_site(root, "holder", "port = %d\nroot = none\nusehttps = on\nhost = a.test\n"
                                   "ssl = {certificate=certs/a.test.crt; certificatekey=certs/a.test.key}\n" % holder)
        q.send("load holder")
        settle(q)
        wait_for(lambda: accepts(holder), "the certificate holder is up")
        check(tls_serves(holder, "a.test", cafile), "a relative certificate is found from the installation root")
        path = os.path.join(root.siteconf, "tls")
        for text, shown, serves in TLS_CASES:
            write_site(root, "tls", "port = %d\nroot = none\n%s" % (port, text))
            start = q.mark()
            q.send("load tls")
            settle(q)
            lines = [l for l in q.output_since(start) if l.startswith("QelHttpd: site 'tls' ")]
            if shown is None:
                check(not lines, "%r loads quietly: %r" % (text, lines))
            else:
                shown = shown.format(path=path)
                check(len(lines) == 1 and shown in lines[0], "%r: console says %r: %r" % (text, shown, lines))
            if "not loaded" in (shown or ""):
                wait_for(lambda: refuses(port), "the refused site is unloaded")
            else:
                wait_for(lambda: accepts(port), "the site is loaded")
            if serves:
                check(tls_serves(port, "a.test", cafile), "%r: a.test is served over TLS" % text)
        wait_for(lambda: root.log_has("line 5, key 'ssl': ") and
                 root.log_has("has items that are not certificate=FILE, certificatekey=FILE or protocol=VERSIONS "
                              "('colour=b'); they are ignored"), "the unknown item is named in sys.log")
    finally:
        q.close()


def test_console(tmp):
    root = Root(tmp, "console", aspd=False)
    busy, noted, fine = free_ports(3)
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.bind(("::", busy))
    blocker.listen(1)
    root.site("busy", busy)
    root.site("noted", noted, "colour = blue\n")
    root.site("fine", fine)
    with open(os.path.join(root.path, "qel.conf"), "a") as f:
        f.write("SiteConfgDir = elsewhere\nhttpd.processes = 2\n")

    def body(q):
        wait_for(lambda: accepts(noted) and accepts(fine), "the other sites are up")
        q.wait_output("QelHttpd: site 'busy' was not loaded: cannot listen on port %d: " % busy)
        q.wait_output("QelHttpd: site 'noted' loaded with 1 warning; see sys.log")
        conf = os.path.join(root.path, "qel.conf")
        q.wait_output("QelHttpd: Warning: %s, line 3: the key 'SiteConfgDir' is read by no Qel program" % conf)
        settle(q)
        lines = [l for l in q.output_since(0) if l.startswith("QelHttpd:")]
        check(len(lines) == 3, "one line each, nothing for the clean site or the known key: %r" % lines)
        wait_for(lambda: root.log_has("line 3: the key 'SiteConfgDir' is read by no Qel program"), "sys.log has it too")

        start = q.mark()
        q.send("load noted")
        q.wait_output("QelHttpd: site 'noted' loaded with 1 warning", start)
        start = q.mark()
        q.send("load nosuchsite" + TAG)
        q.wait_output("QelHttpd: site 'nosuchsite%s' was not loaded: there is no site file " % TAG, start)
        root.site("fine", fine, "fastcgi = php socket:/run/php.sock\n")
        start = q.mark()
        q.send("load fine")
        q.wait_output("QelHttpd: site 'fine' was not loaded: Site file ", start)
        reply = q.ping()
        check("(memory " in reply and " MiB, processor time " in reply, "the ping reply is readable: " + reply)

    try:
        run_with(root, body)
    finally:
        blocker.close()

    # A file refused at start, and a qel.conf without SiteConfigDir.
    root.site("fine", fine, "proxy = /api/ ftp://127.0.0.1:9/\n")

    def refused_at_start(q):
        q.wait_output("QelHttpd: start failed: Site file %s, line 3: " % os.path.join(root.siteconf, "fine"))
        check(q.wait_end("a refused file ends the start").endswith("exit 1"), "exit status 1")

    run_with(root, refused_at_start)
    with open(os.path.join(root.path, "qel.conf"), "w") as f:
        f.write("sitelogdir = logs\n")

    def no_site_dir(q):
        q.wait_output("QelHttpd: start failed: Site configuration file error: %s has no SiteConfigDir"
                      % os.path.join(root.path, "qel.conf"))
        check(q.wait_end("a qel.conf without SiteConfigDir ends the start").endswith("exit 1"), "exit status 1")

    run_with(root, no_site_dir)


def main():
    return run_tests("test_httpd_configuration", [test_apphost_and_root_none, test_proxy_targets, test_tls_settings,
                                                  test_console])


if __name__ == "__main__":
    sys.exit(main())
