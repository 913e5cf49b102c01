#!/usr/bin/env python3
"""Black-box test of the log daemon QelLogd where it meets what fails,
through the stand-in launcher qels and QelHttpd.

Runs inside a private network and mount namespace:
  a full disk: the log folder on a small tmpfs, filled by a big file while
  requests come and then freed: every line of every site log parses as
  JSON, every line of sys.log starts with its time, and the lines written
  plus the records counted as dropped are the requests answered;
  more sites than descriptors: 300 sites under a descriptor limit of 256
  (soft and hard): every site's log holds all its records after the stop;
  a site added with "load" while the suite runs logs every answer, as one
  present at the start does.
Every wait is bounded. Exit status 0 means pass.
"""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

from qelroot import Root, Launcher, accepts, free_ports, run_tests, wait_for
from qeltest import Failure, check, read, receive

STATUS_LINE = b"HTTP/1.1 200 OK\r\n"
BAD_GATEWAY = b"HTTP/1.1 502 Bad Gateway"
# The server's access log sends a site's records at the latest this long
# after the first one, with a margin.
FLUSH_SECONDS = 11
STAMPED = re.compile(rb"^\d{14}: ")


def pipelined(port, hosts):
    """One request per host, pipelined on one connection; the 200 answers."""
    data = b"".join(b"GET /f.txt HTTP/1.1\r\nHost: %s\r\n\r\n" % h.encode() for h in hosts)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        return receive(s, 30, lambda got: got.count(STATUS_LINE) >= len(hosts)).count(STATUS_LINE)


def one_answer(port, host, path="/f.txt"):
    """The status line of the answer to a request for host on a connection
    of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path.encode(), host.encode()))
        return receive(s, 10).split(b"\r\n", 1)[0]


def site_lines(root, site):
    """The site log's records of the test's requests (the probes that wait
    for a listener ask for another path); every line must be JSON."""
    text = read(os.path.join(root.path, "logs", site))
    if text and not text.endswith(b"\n"):
        raise Failure("%s: the log ends with a torn line: %r" % (site, text[-200:]))
    records = []
    for number, line in enumerate(text.splitlines(), 1):
        try:
            record = json.loads(line)
        except ValueError:
            raise Failure("%s: line %d is not JSON: %r" % (site, number, line[:200]))
        if record.get("PATH") == "/f.txt":
            records.append(record)
    return records


def dropped(root, site):
    """Records of site counted as dropped in sys.log, by the daemon and by
    the server's queue."""
    text = read(root.sys_log)
    daemon = sum(int(n) for n in re.findall(rb"dropped (\d+) records of site '" + site.encode() + rb"'", text))
    server = sum(int(n) for n in re.findall(rb"dropped (\d+) access-log records for site " + site.encode() + rb"\n",
                                            text))
    return daemon + server


def stop(q):
    q.send("quit")
    q.wait_end("quit ends the server")
    q.proc.wait(timeout=30)


def with_launcher(root, body, **options):
    q = Launcher(root, **options)
    try:
        body(q)
    finally:
        q.close()


class Load:
    """Requests for one host on keep-alive connections, about rate a
    second, from a thread of its own until stopped."""

    def __init__(self, port, rate):
        self.port = port
        self.batch = 50
        self.pause = self.batch / rate
        self.answered = 0
        self.sent = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            started = time.monotonic()
            self.sent += self.batch
            self.answered += pipelined(self.port, ["127.0.0.1"] * self.batch)
            time.sleep(max(0.0, self.pause - (time.monotonic() - started)))

    def stop(self):
        self.done.set()
        self.thread.join(timeout=60)
        check(not self.thread.is_alive(), "the load ended")
        return self.answered


def fill(path):
    """Writes path until the file system is full; the bytes written."""
    block = b"f" * 65536
    written = 0
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                n = f.write(block)
            except OSError:
                break
            written += n
            if n < len(block):
                continue
    return written


def test_full_disk(tmp):
    root = Root(tmp, "full", aspd=False)
    logs = os.path.join(root.path, "logs")
    os.makedirs(logs)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "tmpfs", logs], check=True, timeout=10)
    try:
        run_full_disk(root, logs)
    finally:
        subprocess.run(["umount", "-l", logs], timeout=10)


def run_full_disk(root, logs):
    one, two = free_ports(2)
    root.site("one", one)
    root.site("two", two)
    with open(os.path.join(root.path, "www", "f.txt"), "wb") as f:
        f.write(b"logged")

    def body(q):
        wait_for(lambda: accepts(one) and accepts(two), "both sites are up")
        loads = [Load(one, 3000), Load(two, 500)]
        time.sleep(1)
        filler = os.path.join(logs, "filler")
        check(fill(filler) > 0, "the log folder filled up")
        # Full until site one's records have passed the daemon's 1 MiB
        # buffer (the daemon says so when it drops the first), however fast
        # the load runs on this machine.
        q.wait_output("records are being dropped", timeout=90)
        time.sleep(1)
        os.unlink(filler)
        time.sleep(2)
        answered = [load.stop() for load in loads]
        check(all(load.answered == load.sent for load in loads), "every request answered")
        stop(q)
        out = "\n".join(q.output_since(0))
        for site, count in zip(("one", "two"), answered):
            lines = len(site_lines(root, site))
            lost = dropped(root, site)
            print("ok   %s: %d answered, %d lines, %d counted as dropped" % (site, count, lines, lost), flush=True)
            check(lines + lost == count, "%s: %d lines + %d dropped = %d answered" % (site, lines, lost, count))
        check(dropped(root, "one") > 0, "site one's records beyond the buffer were dropped and counted")
        check("records are being dropped" in out, "the console said that records are being dropped")
        check(out.count("records are being dropped") <= 2, "said once an episode, not once a record: %s" %
              out.count("records are being dropped"))
        unstamped = [line for line in read(root.sys_log).splitlines() if not STAMPED.match(line)]
        check(not unstamped, "every line of sys.log starts with its time: %r" % unstamped[:3])

    with_launcher(root, body)


def test_many_sites(tmp):
    root = Root(tmp, "many", aspd=False)
    port, app = free_ports(2)
    names = ["s%03d" % i for i in range(300)]
    for name in names:
        # An application host that is not there: the launcher starts no
        # worker manager for such a site, and each request is answered 502
        # (and logged) at once.
        root.site(name, port, "hosts = %s.test\napp.port = %d\n" % (name, app))
    with open(os.path.join(root.path, "www", "f.txt"), "wb") as f:
        f.write(b"logged")
    per_host = 3

    def body(q):
        wait_for(lambda: accepts(port), "the sites are up", timeout=30)
        with open("/proc/%d/limits" % q.logd_pid) as f:
            limits = [line for line in f if line.startswith("Max open files")]
        check(limits and limits[0].split()[3] == "256", "the log daemon runs under 256 descriptors: %s" % limits)
        hosts = ["%s.test" % name for name in names]
        # The listener takes requests while the sites are still loading; a
        # host not loaded yet is answered 404 by no site.
        for host in hosts:
            wait_for(lambda: one_answer(port, host, "/loaded") == BAD_GATEWAY, "%s is loaded" % host)
        answered = 0
        for round in range(per_host):
            for host in hosts:
                answered += one_answer(port, host) == BAD_GATEWAY
            # The server sends each site's records 10 s after the first;
            # from the second batch on, the daemon writes every site's log
            # while the suite runs, not only at the stop.
            if round < per_host - 1:
                time.sleep(FLUSH_SECONDS)
        fds = len(os.listdir("/proc/%d/fd" % q.logd_pid))
        check(fds <= 256, "the log daemon holds %d descriptors" % fds)
        check(answered == per_host * len(names), "all %d requests answered (%d)" % (per_host * len(names), answered))
        stop(q)
        short = []
        written = 0
        for name in names:
            records = site_lines(root, name)
            written += len(records)
            if len(records) != per_host or any(r["HOST"] != name + ".test" for r in records):
                short.append((name, len(records)))
        check(not short, "every site's log holds its %d records (%d of %d written; %d sites short: %s)" %
              (per_host, written, answered, len(short), short[:5]))
        print("ok   300 sites under 256 descriptors: every log holds all its records", flush=True)

    with_launcher(root, body, prefix=["prlimit", "--nofile=256:256", "--"])


def test_site_added_later(tmp):
    root = Root(tmp, "later", aspd=False)
    first, later = free_ports(2)
    root.site("first", first)
    with open(os.path.join(root.path, "www", "f.txt"), "wb") as f:
        f.write(b"logged")
    count = 200

    def body(q):
        wait_for(lambda: accepts(first), "the first site is up")
        root.site("later", later)
        q.send("load later")
        wait_for(lambda: accepts(later), "the site added later is up")
        answered = {}
        for site, port in (("first", first), ("later", later)):
            answered[site] = sum(pipelined(port, ["127.0.0.1"] * 50) for _ in range(count // 50))
        stop(q)
        for site in answered:
            lines = len(site_lines(root, site))
            check(answered[site] == count and lines == count,
                  "%s: %d answered, %d lines in its log" % (site, answered[site], lines))
        print("ok   a site added with load logs every answer", flush=True)

    with_launcher(root, body)


if __name__ == "__main__":
    sys.exit(run_tests("test_logd_launcher", [test_many_sites, test_site_added_later, test_full_disk]))
