#!/usr/bin/env python3
"""Black-box test of what the main server answers when a file cannot be
served, and of the site mistakes it names when it loads a site, through
the launcher in a private network namespace.

  Run as an unprivileged account (setpriv to nobody when the tests run as
  root; the tests' own account otherwise), with files and folders of mode
  0000: a file it may not open is answered 403 to GET, HEAD, a range and
  an FLV request with offsets; a static file below a folder it may not
  search is 403 too, while a PHP file there goes on as a missing one does;
  each 403 is logged 403 and named in the system log with the site, the
  file and "Permission denied". A site whose root folder it may not enter,
  or not even stat, is named at load with "Permission denied", on the
  console and in the system log, and serves nothing.
  A file replaced by renames every few milliseconds while four clients
  fetch it is answered 200 every time with one version whole and that
  version's own length (for a pair of sizes the memory cache takes and a
  pair it does not): never an empty reply.
  Two site files claiming one host on one port are named at start, and a
  site loaded later with the host of a live one is named again, each time
  on the console and in the system log with both files, the host and the
  site that answers it, which is the one that does answer.
Every loop and wait is bounded. Exit status 0 means pass.
"""

import gzip
import os
import pwd
import shutil
import socket
import sys
import threading
import time

from qeltest import Failure, check, parse_answer, read, receive
from qelroot import Root, accepts, free_ports, run_tests, run_with, wait_for

RACE_SECONDS = 4
CLIENTS = 4


def ask(port, path, method="GET", headers="", host="x"):
    """(status, headers, body, raw) of one request on a new connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%s\r\n" %
                   (method, path, host, headers)).encode())
        raw = receive(s, timeout=5)
    status, head, body = parse_answer(raw)
    return status, head, body, raw


def sys_log_lines(root, text):
    return [line for line in read(root.sys_log).decode(errors="replace").splitlines() if text in line]


def unprivileged():
    """(uid, gid) the server runs as, None for the tests' own account, or
    the reason it cannot be tested."""
    if os.geteuid() != 0:
        return None
    if not shutil.which("setpriv"):
        return "the tests run as root and there is no setpriv to run the server as another account"
    try:
        entry = pwd.getpwnam("nobody")
    except KeyError:
        return "the tests run as root and there is no account 'nobody' to run the server as"
    return entry.pw_uid, entry.pw_gid


def give(path, user):
    """The tree at path to user, so the server running as it can write there."""
    if not user:
        return
    for directory, dirs, files in os.walk(path):
        os.chown(directory, *user)
        for name in files:
            os.chown(os.path.join(directory, name), *user)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def test_refused_files_and_folders(tmp):
    user = unprivileged()
    if isinstance(user, str):
        print("skip refused files and folders: " + user, flush=True)
        return
    os.chmod(tmp, 0o755)  # the server's account must reach its root
    root = Root(tmp, "refused", aspd=False)
    port, shut_port, hidden_port = free_ports(3)
    www = os.path.join(root.path, "www")
    with open(os.path.join(root.siteconf, "www"), "w") as f:
        f.write("port = %d\nroot = /:%s\nfastcgi = php|socket:%s/php.sock\n" % (port, www, root.path))
    shut = os.path.join(root.path, "shut")
    hidden = os.path.join(root.path, "closed", "inner")
    os.makedirs(shut)
    os.makedirs(hidden)
    with open(os.path.join(root.siteconf, "shut"), "w") as f:
        f.write("port = %d\nroot = /:%s\n" % (shut_port, shut))
    with open(os.path.join(root.siteconf, "hidden"), "w") as f:
        f.write("port = %d\nroot = /:%s\n" % (hidden_port, hidden))
    write(os.path.join(www, "ok.html"), b"readable\n")
    write(os.path.join(www, "secret.html"), b"not for the server\n" * 10)
    write(os.path.join(www, "secret.flv"), b"FLV\x01\x05\0\0\0\x09" + b"v" * 5000)
    os.makedirs(os.path.join(www, "locked"))
    write(os.path.join(www, "locked", "in.html"), b"behind a folder\n")
    write(os.path.join(www, "locked", "in.php"), b"<?php echo 1;")
    write(os.path.join(shut, "index.html"), b"never\n")
    give(root.path, user)
    # Mode 0000: no account but root may read, search or enter these.
    closed = [os.path.join(www, "secret.html"), os.path.join(www, "secret.flv"), os.path.join(www, "locked"), shut,
              os.path.join(root.path, "closed")]
    for path in closed:
        os.chmod(path, 0)

    def body(q):
        wait_for(lambda: accepts(port) and accepts(shut_port) and accepts(hidden_port), "the three sites are up")
        status, _, answer, _ = ask(port, "/ok.html")
        check(status == 200 and answer == b"readable\n", "a readable file is served as ever")
        cases = [
            ("GET", "/secret.html", ""),
            ("HEAD", "/secret.html", ""),
            ("GET", "/secret.html", "Range: bytes=0-9\r\n"),
            ("GET", "/secret.flv?start=100&end=2000", ""),
            ("GET", "/locked/in.html", ""),
            ("HEAD", "/locked/in.html", ""),
        ]
        for method, path, extra in cases:
            status, head, _, raw = ask(port, path, method, extra)
            check(status == 403 and head.get("connection") == "close",
                  "%s %s %s: 403, connection closed (got %r)" % (method, path, extra.strip(), raw[:40]))
        # A file no static answer would serve goes on as a missing one.
        refused = ask(port, "/locked/in.php")[0]
        missing = ask(port, "/nothing.php")[0]
        check(refused == missing and refused not in (200, 403),
              "a PHP file below the folder goes on as a missing one (%d, %d)" % (refused, missing))

        for what, path in (("the file", os.path.join(www, "secret.html")),
                           ("the FLV file", os.path.join(www, "secret.flv")),
                           ("the file below the folder", os.path.join(www, "locked", "in.html"))):
            wait_for(lambda: any("site 'www'" in line and "Permission denied" in line and "403" in line
                                 for line in sys_log_lines(root, "file " + path + ":")),
                     "the system log names the site, %s and the error" % what)

        for site, folder, how in (("shut", shut, "cannot be entered"), ("hidden", hidden, "cannot be stat'ed")):
            line = q.wait_output("root folder " + folder + "/ ")
            check(how in line and "Permission denied" in line and "does not exist" not in line,
                  "the console names %s's root folder: %s" % (site, line))
            wait_for(lambda: any("Permission denied" in l for l in sys_log_lines(root, "root folder " + folder)),
                     "and so does the system log")
        status, _, answer, _ = ask(shut_port, "/index.html")
        check(status == 404 and b"never" not in answer, "a root folder that cannot be entered serves nothing")
        q.send("quit")
        q.wait_end("quit writes out the access logs")
        q.proc.wait(timeout=10)

    # The launcher makes its own folder there, refusing one of another
    # account's; this /dev/shm is the test's.
    shutil.rmtree("/dev/shm/qel", ignore_errors=True)
    try:
        run_with(root, body, user=user)
    finally:
        for path in closed:
            os.chmod(path, 0o700)  # so the temporary tree can be removed
        shutil.rmtree("/dev/shm/qel", ignore_errors=True)
    records = [(r["VERB"], r["PATH"], r["STATUS"]) for r in root.access_log("www")]
    for method, path in (("GET", "/secret.html"), ("HEAD", "/secret.html"), ("GET", "/secret.flv"),
                         ("GET", "/locked/in.html"), ("HEAD", "/locked/in.html")):
        check((method, path, 403) in records, "%s %s is logged 403" % (method, path))
    check(not any(status == 200 and path.startswith(("/secret", "/locked")) for _, path, status in records),
          "nothing refused is logged 200: %s" % records)


def text(letter, size):
    line = ("%s static text, compressed on the way\n" % letter).encode()
    return (line * (size // len(line) + 1))[:size]


def test_replaced_while_fetched(tmp):
    root = Root(tmp, "replaced", aspd=False)
    port = free_ports(1)[0]
    root.site("www", port)
    www = os.path.join(root.path, "www")
    # Of different sizes, above what is read into memory: a pair the
    # memory cache takes, a pair too large for it, and a text pair asked
    # for compressed (cached with a compressed copy, or compressed on the
    # fly while it is not).
    pairs = {
        "cached.bin": (b"a" * 20000, b"B" * 30000),
        "large.bin": (b"c" * 60000, b"D" * 90000),
        "page.txt": (text("e", 20000), text("F", 40000)),
    }
    counts = {name: {"answers": 0, "empty": 0, "wrong": 0} for name in pairs}
    examples = []
    lock = threading.Lock()

    def body(q):
        wait_for(lambda: accepts(port), "the site is up")
        stop = threading.Event()

        def rename():
            turn = 0
            while not stop.is_set():
                for name, versions in pairs.items():
                    fresh = os.path.join(www, "." + name + ".new")
                    write(fresh, versions[turn % 2])
                    os.rename(fresh, os.path.join(www, name))
                turn += 1
                time.sleep(0.003)

        def fetch():
            deadline = time.monotonic() + RACE_SECONDS
            while time.monotonic() < deadline:
                for name, versions in pairs.items():
                    zipped = name.endswith(".txt")
                    try:
                        status, head, data, raw = ask(port, "/" + name,
                                                      headers="Accept-Encoding: gzip\r\n" if zipped else "")
                    except OSError as e:
                        status, head, data, raw = 0, {}, b"", repr(e).encode()
                    whole = data
                    if zipped and head.get("content-encoding") == "gzip":
                        try:
                            whole = gzip.decompress(data)
                        except (OSError, EOFError):
                            whole = b""
                    good = status == 200 and whole in versions and head.get("content-length") == str(len(data))
                    with lock:
                        tally = counts[name]
                        tally["answers"] += 1
                        if not raw:
                            tally["empty"] += 1
                        elif not good:
                            tally["wrong"] += 1
                            if len(examples) < 3:
                                examples.append((name, status, head.get("content-length"), len(data), whole[:1]))

        # The first version is in place before any client asks: every
        # answer is for a file the server never served before the race.
        for name, versions in pairs.items():
            write(os.path.join(www, name), versions[1])
        renamer = threading.Thread(target=rename)
        clients = [threading.Thread(target=fetch) for _ in range(CLIENTS)]
        renamer.start()
        for c in clients:
            c.start()
        for c in clients:
            c.join(RACE_SECONDS + 30)
        stop.set()
        renamer.join(10)
        print("     answers while renamed: %s" % counts, flush=True)
        check(not any(c.is_alive() for c in clients), "the clients ended")

    run_with(root, body)
    for name, tally in counts.items():
        check(tally["answers"] > 20, "%s: %d answers while it was renamed over" % (name, tally["answers"]))
        check(tally["empty"] == 0, "%s: no empty reply (%d)" % (name, tally["empty"]))
        check(tally["wrong"] == 0, "%s: every answer a 200 of one version whole with its own length (%d wrong: %s)"
              % (name, tally["wrong"], examples))


def test_sites_claiming_one_host(tmp):
    root = Root(tmp, "claims", aspd=False)
    port = free_ports(1)[0]
    for name in ("alpha", "beta", "gamma"):
        os.makedirs(os.path.join(root.path, name))
        write(os.path.join(root.path, name, "who.txt"), name.encode())
    for name, host in (("alpha", "a.test, other.test"), ("beta", "A.TEST")):
        with open(os.path.join(root.siteconf, name), "w") as f:
            f.write("port = %d\nhost = %s\nroot = /:%s/%s\n" % (port, host, root.path, name))

    def who():
        status, _, data, _ = ask(port, "/who.txt", host="a.test")
        return data.decode() if status == 200 else "status %d" % status

    def body(q):
        wait_for(lambda: accepts(port), "the sites are up")
        line = q.wait_output("claims the host 'a.test'")
        answering = who()
        check(os.path.join(root.siteconf, "alpha") in line and os.path.join(root.siteconf, "beta") in line,
              "at start the console names both site files: " + line)
        check("only site '%s' answers it" % answering in line and "port %d" % port in line,
              "and the site that does answer a.test, %s" % answering)
        check(len([l for l in q.output_since(0) if "claims the host" in l]) == 1, "once")

        mark = q.mark()
        with open(os.path.join(root.siteconf, "gamma"), "w") as f:
            f.write("port = %d\nhost = a.test\nroot = /:%s/gamma\n" % (port, root.path))
        q.send("load gamma")
        wait_for(lambda: who() == "gamma", "the site loaded last now answers a.test")

        def claims():
            return [l for l in q.output_since(mark) if "claims the host 'a.test'" in l]

        wait_for(lambda: len(claims()) >= 2, "two lines on the console")
        lines = claims()
        check(len(lines) == 2 and all("site file %s claims" % os.path.join(root.siteconf, "gamma") in l and
                                      "only site 'gamma' answers it" in l for l in lines),
              "loading it names it against both live sites: %s" % lines)
        wait_for(lambda: len(sys_log_lines(root, "claims the host 'a.test'")) == 3,
                 "the system log has the three lines")
        status, _, data, _ = ask(port, "/who.txt", host="other.test")
        check(status == 200 and data == b"alpha", "a name only one site claims is still that site's")

    run_with(root, body)


def main():
    return run_tests("test_httpd_unservable",
                     [test_replaced_while_fetched, test_sites_claiming_one_host, test_refused_files_and_folders])


if __name__ == "__main__":
    sys.exit(main())
