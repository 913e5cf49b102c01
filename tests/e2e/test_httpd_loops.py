#!/usr/bin/env python3
"""Black-box test of the main server under its event loops.

A burst of 128 pipelined requests for 128 different files in one write is
answered in order; a file changed on disk is served fresh on the first
request after the change (rewritten in place with the same size, and
replaced by a new file under the same name) for files served from disk;
and with 600 open connections the
server holds a bounded number of threads.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import socket
import sys
import time

from qeltest import check
from qelroot import WAIT_SECONDS, Root, accepts, free_ports, run_with, wait_for, run_tests

BURST = 128
LARGE = 3 * 1024 * 1024


def read_responses(sock, count):
    """The bodies of count responses read off one connection, in order."""
    buf = b""
    bodies = []
    while len(bodies) < count:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(262144)
            if not chunk:
                return bodies
            buf += chunk
        end = buf.index(b"\r\n\r\n") + 4
        length = 0
        for line in buf[:end].decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        while len(buf) < end + length:
            chunk = sock.recv(262144)
            if not chunk:
                return bodies
            buf += chunk
        bodies.append(buf[end:end + length])
        buf = buf[end + length:]
    return bodies


def get(port, paths):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as s:
        s.sendall(b"".join(b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % p.encode() for p in paths))
        return read_responses(s, len(paths))


def test_burst(root, port):
    names = ["burst/f%03d.txt" % i for i in range(BURST)]
    bodies = get(port, names)
    check(bodies == [("body of %s\n" % n).encode() for n in names],
          "%d pipelined requests for different files in one write answered in order" % BURST)


def write_file(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def rewrite_in_place(path, data):
    with open(path, "r+b") as f:
        f.write(data)


def test_fresh_after_change(root, port):
    www = os.path.join(root.path, "www")
    # Files above the memory cache's limit go out from disk (by send-file);
    # what the memory cache holds follows its own rules.
    for name, size in (("mid.bin", 100 * 1024), ("large.bin", LARGE)):
        path = os.path.join(www, name)
        versions = [bytes([ord("a") + v]) * size for v in range(4)]
        write_file(path, versions[0])
        check(get(port, [name] * 3) == [versions[0]] * 3, "%s served" % name)
        time.sleep(0.02)
        rewrite_in_place(path, versions[1])
        check(get(port, [name]) == [versions[1]], "%s rewritten in place is served fresh at once" % name)
        write_file(path, versions[2])
        check(get(port, [name]) == [versions[2]], "%s replaced by a new file is served fresh at once" % name)
        # Two requests on one connection, the change between them.
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as s:
            s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % name.encode())
            first = read_responses(s, 1)
            time.sleep(0.02)
            write_file(path, versions[3])
            s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % name.encode())
            second = read_responses(s, 1)
        check(first == [versions[2]] and second == [versions[3]],
              "%s changed between two requests of one connection: the second is fresh" % name)


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def test_thread_bound(q, port):
    idle = thread_count(q.httpd_pid)
    conns = []
    try:
        for i in range(600):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
            s.sendall(b"GET /burst/f000.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            conns.append(s)
        answered = sum(1 for s in conns if len(read_responses(s, 1)) == 1)
        check(answered == len(conns), "600 open connections answered")
        busy = thread_count(q.httpd_pid)
    finally:
        for s in conns:
            s.close()
    check(busy <= idle + 8, "threads stay bounded under 600 connections (%d idle, %d busy)" % (idle, busy))


def test_main(tmp):
    root = Root(tmp, "loops")
    (port,) = free_ports(1)
    root.site("loops", port)
    os.makedirs(os.path.join(root.path, "www", "burst"))
    for i in range(BURST):
        name = "burst/f%03d.txt" % i
        write_file(os.path.join(root.path, "www", name), ("body of %s\n" % name).encode())

    def body(q):
        wait_for(lambda: accepts(port), "the site is up")
        test_burst(root, port)
        test_fresh_after_change(root, port)
        test_thread_bound(q, port)
        q.send("quit")
        q.wait_end("quit ends the server")

    run_with(root, body)


def main():
    return run_tests("test_httpd_loops", [test_main])


if __name__ == "__main__":
    sys.exit(main())
