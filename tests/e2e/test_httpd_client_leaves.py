#!/usr/bin/env python3
"""Black-box test of clients that leave in the middle of an upload, driven
through qels inside a private network namespace.

Clients POST a body of 10 MB (Content-Length) and close after 1 KB to
1 MB, at once, to a table of roads: a PHP page (php-cgi on a unix socket),
a fake FastCGI responder (fcgi_responder.py), the reverse proxy to a
target that reads the body, and the reverse proxy to the PHP site of the
same server (whose own client, the proxy, then leaves too). Nothing the
upstream did failed: no access log holds a 502, the system log names no
failed upstream, and a request that leaves gets no record at all, as a
relayed request does not. One whole upload per road is answered 200 and
recorded, so the logs are known to be written. Every wait is bounded.
Exit status 0 means pass.
"""

import collections
import os
import socket
import sys
import threading
import time

from fcgi_responder import FakeResponder
from php_responder import PhpCgi, connects_unix
from qeltest import check, read, receive
from qelroot import WAIT_SECONDS, Root, free_ports, run_tests, run_with, wait_for
from upstreams import Upstream, answer

TAG = "%d" % os.getpid()
PHP_SITE = "leavephp" + TAG
FAKE_SITE = "leavefake" + TAG
PROXY_SITE = "leaveproxy" + TAG
DECLARED = 10 << 20
LEFT_AFTER = (1024, 65536, 1 << 20)
CLIENTS = 5  # per road and size
WHOLE = 4096
PIECE = bytes(16384)


def read_body(conn, upstream):
    """A target that reads the whole body (or to the close) and answers."""
    conn.settimeout(15)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = conn.recv(65536)
        if not chunk:
            return
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    left = length - len(body)
    while left > 0:
        chunk = conn.recv(min(left, 65536))
        if not chunk:
            return
        left -= len(chunk)
    conn.sendall(answer(b"read %d" % length))


def post(port, host, path, declared, send):
    """POSTs declared bytes' worth of head, sends `send` bytes of body, then
    either reads the answer (send == declared) or closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n" % (path, host, declared)).encode())
        left = send
        while left > 0:
            n = min(left, len(PIECE))
            s.sendall(PIECE[:n])
            left -= n
        if send < declared:
            return None
        return receive(s, 10)


def ready(port):
    """A static file answers (a probe of a site's application road would
    log a failed connect of its own)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /ready.txt HTTP/1.1\r\nHost: leaves.test\r\nConnection: close\r\n\r\n")
            return receive(s, 2).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def test_clients_leave(tmp):
    root = Root(tmp, "leaves", aspd=False)
    www = os.path.join(root.path, "www")
    php_root = os.path.join(www, "php")
    fake_root = os.path.join(www, "fake")
    os.makedirs(php_root)
    os.makedirs(fake_root)
    with open(os.path.join(php_root, "upload.php"), "w") as f:
        f.write("<?php echo 'read ', strlen(file_get_contents('php://input'));")
    open(os.path.join(fake_root, "upload.fcgi"), "w").close()
    for folder in (www, php_root, fake_root):
        with open(os.path.join(folder, "ready.txt"), "w") as f:
            f.write("ready")
    php_port, fake_port, proxy_port = free_ports(3)
    php_sock = os.path.join(root.path, "php.sock")
    fake_sock = os.path.join(root.path, "fake.sock")
    target = Upstream(read_body)
    with open(os.path.join(root.siteconf, PHP_SITE), "w") as f:
        f.write("port = %d\nroot = /:%s\nfastcgi = php|socket:%s\n" % (php_port, php_root, php_sock))
    with open(os.path.join(root.siteconf, FAKE_SITE), "w") as f:
        f.write("port = %d\nroot = /:%s\nfastcgi = fcgi|socket:%s\n" % (fake_port, fake_root, fake_sock))
    with open(os.path.join(root.siteconf, PROXY_SITE), "w") as f:
        f.write("port = %d\nroot = /:%s\nproxy = /target/ http://127.0.0.1:%d/\n"
                "proxy = /php/ http://127.0.0.1:%d/\n" % (proxy_port, www, target.port, php_port))
    # Road -> (port, path, what the answer to a whole upload holds).
    read_whole = b"read %d" % WHOLE
    roads = {
        "php": (php_port, "/upload.php", read_whole),
        "fastcgi": (fake_port, "/upload.fcgi", b"default"),
        "proxy": (proxy_port, "/target/upload", read_whole),
        "proxy to php": (proxy_port, "/php/upload.php", read_whole),
    }
    log = open(os.path.join(root.path, "php-cgi.log"), "w")
    php = PhpCgi(php_sock, log, children=8)
    fake = FakeResponder(fake_sock)

    def body(q):
        wait_for(lambda: connects_unix(php_sock), "php-cgi listens")
        wait_for(lambda: all(ready(p) for p in (php_port, fake_port, proxy_port)), "every site answers")
        for road, (port, path, whole) in roads.items():
            raw = post(port, "leaves.test", path, WHOLE, WHOLE) or b""
            check(raw.startswith(b"HTTP/1.1 200 ") and whole in raw,
                  "%s: a whole upload is answered (%r)" % (road, raw[:60]))
        threads = []
        for road, (port, path, _) in roads.items():
            for size in LEFT_AFTER:
                for _ in range(CLIENTS):
                    threads.append(threading.Thread(target=post, args=(port, "leaves.test", path, DECLARED, size)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        check(not any(t.is_alive() for t in threads), "%d clients left mid-upload" % len(threads))
        # The server sees each close within its read; the records go out
        # at the stop at the latest.
        time.sleep(1)
        q.send("quit")
        q.wait_end("quit writes out the access logs")
        check(q.proc.wait(timeout=WAIT_SECONDS) == 0, "launcher ends, status 0")

    try:
        run_with(root, body)
    finally:
        fake.stop()
        php.stop()
        log.close()
        target.close()

    records = {site: [r for r in root.access_log(site) if r["VERB"] == "POST"]
               for site in (PHP_SITE, FAKE_SITE, PROXY_SITE)}
    for site, got in records.items():
        print("     %s: POST records by status %s" % (site, collections.Counter(r["STATUS"] for r in got)), flush=True)
    for site, got in records.items():
        check(all(r["STATUS"] == 200 for r in got), "%s: no 502 record" % site)
    # Each site's whole uploads: the php site has its own and the proxy's.
    check(len(records[PHP_SITE]) == 2 and len(records[FAKE_SITE]) == 1 and len(records[PROXY_SITE]) == 2,
          "only the whole uploads are recorded, with 200")
    text = read(root.sys_log).decode(errors="replace")
    for failed in ("Upstream connect failed", "Send request data to FastCgi failed", "answered 502"):
        check(failed not in text, "the system log has no %r" % failed)


if __name__ == "__main__":
    sys.exit(run_tests("httpd_client_leaves", [test_clients_leave]))
