#!/usr/bin/env python3
"""Black-box test of how the main server reads its site files, through the
launcher in a private network namespace.

  A site whose root folder does not exist, and one without a root line,
  serve none of the installation root's files (site files, logs, the
  server program, qel.conf): every path, static or FastCGI, is the site's
  404, logged; one system-log warning names the site and the missing
  folder.
  Unknown keys and malformed values are reported in the system log, one
  line each, naming the file, the line and the key; the site still loads.
  A fastcgi line without its '|' refuses the site file: at start the server
  ends with status 1 and the system log names the file, the line and what
  is wrong; on reload the site stays unloaded.
  A root folder that is or holds the installation root ('.', './', '..',
  '/', a link to it), or is the folder of a key file, the log folder or
  the site folder, keeps its site out at start and on reload, with a
  console line naming the file, the line and the reason, while the other
  sites load; a root below the installation root ("www") is served.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import sys

from qeltest import check, receive
from qelroot import WAIT_SECONDS, Root, accepts, certificate, free_ports, refuses, run_with, wait_for, run_tests


def get(port, path, method="GET"):
    """Status and whole answer of one request on a new connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % (method, path)).encode())
        answer = receive(s, timeout=5)
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else 0
    return status, answer


def sys_log_lines(root, text):
    return [line for line in open(root.sys_log, errors="replace").read().splitlines() if text in line]


def test_missing_root(tmp):
    root = Root(tmp, "noroot", aspd=False)
    typo, bare = free_ports(2)
    missing = os.path.join(root.path, "wwww")
    with open(os.path.join(root.siteconf, "typo"), "w") as f:
        f.write("port = %d\nroot = /:%s\nfastcgi = php|socket:%s/php.sock\n" % (typo, missing, root.path))
    with open(os.path.join(root.siteconf, "bare"), "w") as f:
        f.write("port = %d\n" % bare)
    with open(os.path.join(root.path, "info.php"), "w") as f:
        f.write("<?php phpinfo();")

    def body(q):
        wait_for(lambda: accepts(typo) and accepts(bare), "both sites up")
        for port, site in ((typo, "typo"), (bare, "bare")):
            for path in ("/siteconf/typo", "/logs/sys.log", "/qel.conf", "/QelHttpd", "/", "/info.php",
                         "/siteconf/", "/stated.xml"):
                status, answer = get(port, path)
                check(status == 404 and b"[Site]" not in answer and b"port = " not in answer,
                      "%s: GET %s is the site's 404" % (site, path))
            status, _ = get(port, "/QelHttpd", "HEAD")
            check(status == 404, "%s: HEAD of the server program is 404" % site)
        wait_for(lambda: len(sys_log_lines(root, missing)) == 1, "one warning names the missing folder")
        line = sys_log_lines(root, missing)[0]
        check("typo" in line and "does not exist" in line, "the warning names the site: " + line)
        wait_for(lambda: len(sys_log_lines(root, "names no root folder")) == 1, "one warning for the rootless site")
        check("siteconf/bare" in sys_log_lines(root, "names no root folder")[0], "it names the site file")
        q.send("quit")
        q.wait_end("quit writes out the access logs")
        q.proc.wait(timeout=WAIT_SECONDS)  # the launcher stops the log daemon in order

    run_with(root, body)
    logged = {r["PATH"] for r in root.access_log("typo") if r["STATUS"] == 404}
    check({"/siteconf/typo", "/qel.conf", "/QelHttpd", "/info.php"} <= logged, "the 404s are logged: %s" % sorted(logged))


def test_mistakes_are_reported(tmp):
    root = Root(tmp, "mistakes", aspd=False)
    port = free_ports(1)[0]
    root.site("noted", port, "# a comment\nhots = two.test\nusegizp = true\nnolog = maybe\n"
                             "aspnet.workers = 2\nUser = nobody\n")

    def body(q):
        wait_for(lambda: accepts(port), "the site loads despite its mistakes")
        path = os.path.join(root.siteconf, "noted")
        for line, key, what in ((4, "hots", "unknown key"), (5, "usegizp", "unknown key"),
                                (6, "nolog", "'maybe' is not one of")):
            expected = "site file %s, line %d, key '%s': %s" % (path, line, key, what)
            wait_for(lambda: len(sys_log_lines(root, expected)) == 1, "reported once: " + expected)
        check(not sys_log_lines(root, "key 'aspnet.workers'") and not sys_log_lines(root, "key 'user'"),
              "the application worker's keys are known")
        mark = len(sys_log_lines(root, "unknown key"))
        q.send("load noted")
        wait_for(lambda: len(sys_log_lines(root, "unknown key")) == mark + 2, "a reload reports them again")

    run_with(root, body)


def test_unparsable_fastcgi_refuses(tmp):
    root = Root(tmp, "refused", aspd=False)
    port = free_ports(1)[0]
    root.site("php", port, "fastcgi = php socket:/run/php.sock\n")
    path = os.path.join(root.siteconf, "php")

    def at_start(q):
        line = q.wait_end("a site file with a broken fastcgi line stops the start")
        check(line.endswith("exit 1"), "exit status 1")
        wait_for(lambda: root.log_has("Site file %s, line 3: \"fastcgi = php socket:/run/php.sock\": expected "
                                      "extensions, '|'" % path), "the message names file, line and fault")

    run_with(root, at_start)

    other = free_ports(1)[0]
    root.site("php", port, "fastcgi = php|socket:/run/php.sock\n")
    root.site("proxied", other, "proxy = /api/ http://127.0.0.1:9/\n")

    def on_reload(q):
        wait_for(lambda: accepts(port) and accepts(other), "both sites up")
        root.site("proxied", other, "proxy = /api/ http://127.0.0.1:x/\n")
        q.send("load proxied")
        wait_for(lambda: root.log_has("Site file %s, line 3: " % os.path.join(root.siteconf, "proxied")),
                 "the reload names file and line")
        wait_for(lambda: refuses(other), "the refused site stays unloaded")
        check(accepts(port), "the other site still serves")

    run_with(root, on_reload)


# (site, root value given {tmp} and {root}, what the refusal says): every
# one would show the installation's keys, logs or site files.
GUARDED_ROOTS = [
    ("dot", "/:.", "is the installation root"),
    ("dotslash", "/:./", "is the installation root"),
    ("dotdot", "/:..", "holds the installation root"),
    ("slash", "/:/", "holds the installation root"),
    ("linked", "/:{tmp}/rootlink", "is the installation root"),
    ("keys", "/:certs", "is the folder {root}/certs/ of the certificate or key file {root}/certs/a.test.crt"),
    ("logs", "/:logs", "is the log folder"),
    ("sites", "/:siteconf/", "is the site folder"),
]


def test_roots_over_the_installation(tmp):
    root = Root(tmp, "guarded", aspd=False)
    certs = os.path.join(root.path, "certs")
    os.makedirs(certs)
    _, key = certificate(certs, "a.test")
    os.symlink(root.path, os.path.join(tmp, "rootlink"))
    with open(os.path.join(root.path, "www", "page.html"), "w") as f:
        f.write("www page")
    ports = free_ports(len(GUARDED_ROOTS) + 2)
    www, holder = ports[:2]
    root.site("www", www)
    with open(os.path.join(root.siteconf, "holder"), "w") as f:
        f.write("port = %d\nroot = /:www\nusehttps = on\nhost = a.test\n"
                "ssl = {certificate=certs/a.test.crt; certificatekey=certs/a.test.key}\n" % holder)
    cases = []
    for (site, value, said), port in zip(GUARDED_ROOTS, ports[2:]):
        value, said = value.format(tmp=tmp, root=root.path), said.format(tmp=tmp, root=root.path)
        with open(os.path.join(root.siteconf, site), "w") as f:
            f.write("port = %d\nroot = %s\n" % (port, value))
        cases.append((site, value, said, port))

    def refused(q, site, said, start=0):
        shown = q.wait_output("QelHttpd: site '%s' was not loaded: " % site, start)
        expected = "Site file %s, line 2: the root folder " % os.path.join(root.siteconf, site)
        check(expected in shown and said in shown and shown.endswith("; the site is not loaded."),
              "%s: the console names file, line and reason: %s" % (site, shown))

    def body(q):
        wait_for(lambda: accepts(www) and accepts(holder), "the allowed sites load")
        for site, value, said, port in cases:
            refused(q, site, said)
            check(refuses(port), "%s (root = %s) is not loaded" % (site, value))
            wait_for(lambda: root.log_has("Load site %s failed: Site file " % site), "sys.log names " + site)
        status, answer = get(www, "/page.html")
        check(status == 200 and answer.endswith(b"www page"), "a root below the installation root is served")
        for path in ("/certs/a.test.key", "/../certs/a.test.key", "/siteconf/www", "/logs/sys.log"):
            status, answer = get(www, path)
            # No file there: the worker's bridge (none here) or a 404.
            check(status != 200 and b"PRIVATE KEY" not in answer, "www: %s is not served (%d)" % (path, status))

        # A reload that points a loaded site at a guarded folder unloads it;
        # put back, it serves again.
        for value, said in (("/:.", "is the installation root"), ("/:certs", "is the folder")):
            with open(os.path.join(root.siteconf, "www"), "w") as f:
                f.write("port = %d\nroot = %s\n" % (www, value))
            start = q.mark()
            q.send("load www")
            refused(q, "www", said, start)
            wait_for(lambda: refuses(www), "www with root %s is unloaded" % value)
            check(accepts(holder), "the other site still serves")
            root.site("www", www)
            q.send("load www")
            wait_for(lambda: accepts(www), "www is back")
            check(get(www, "/page.html")[0] == 200, "www serves again")
        check(os.path.exists(key), "the key is still there, unserved")

    run_with(root, body)


def main():
    return run_tests("test_httpd_siteconf", [test_unparsable_fastcgi_refuses, test_missing_root,
                                             test_mistakes_are_reported, test_roots_over_the_installation])


if __name__ == "__main__":
    sys.exit(main())
