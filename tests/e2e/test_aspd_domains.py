#!/usr/bin/env python3
"""Black-box test of the application contexts of a QelAspd worker.

A manager is started directly from a temporary installation root with
"aspnet.domains = 2", its site mapping the echo handler (which names the
context that served a request), the unload handler and, on default.aspx,
the record handler (which writes a system-log line; a log daemon of the
root collects the workers' lines); the worker's control
loop is quickened with QEL_WORKER_PACE so its first check comes after about
0.5 s instead of 10 s:
  both contexts answer, each accepting on its own duplicate of the listener
  and with its own temporary directory; each warmed up once through
  default.aspx, the warm-up's output printed nowhere;
  the unload handler: a connection taken before the unloads whose head
  arrives after them gets exactly the 67-byte reply; both unloaded contexts
  are replaced, not before 3 s; requests sent meanwhile are
  all answered by the replacements; the replaced contexts' directories go;
  the worker's own stop unloads its contexts without reporting or
  replacing them, and its directory is removed;
  a site name with a space gives "_" in the application id and the
  directories; a web.config only in bin/ is used; without any web.config
  the worker runs and answers 404.
Every wait is bounded. Exit status 0 means pass.
"""

import collections
import os
import re
import signal
import socket
import sys
import threading
import time

from qeltest import check
from qelroot import AspdManager, LogDaemon, Root, descriptors, process_ended, read_to_end, run_tests, unix_request, wait_for

CONFIG = """<configuration><system.web><httpHandlers>
  <add path="*.echo" verb="*" type="EchoHandler" />
  <add path="*.unload" verb="*" type="UnloadHandler" />
  <add path="default.aspx" verb="*" type="RecordHandler" />
</httpHandlers></system.web></configuration>
"""
PACE = {"QEL_WORKER_PACE": "pass=100,quiet=5", "QEL_WORKER_LIMITS": "first=20000,head=20000"}
UNLOADING = b"HTTP/1.1 500 Server error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def body_line(answer, key):
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 "):
        return None
    for line in body.split(b"\n"):
        if line.startswith(key.encode() + b": "):
            return line[len(key) + 2:].decode()
    return None


def context_of(answer):
    value = body_line(answer, "context")
    return int(value) if value else None


def echo(m):
    return unix_request(m.sock, b"GET /x.echo HTTP/1.1\r\nHost: x\r\n\r\n")


def contexts_answering(m, want, tries=200):
    seen = set()
    for _ in range(tries):
        seen.add(context_of(echo(m)))
        if seen >= want:
            break
    return seen


def lay_out(tmp, name, site, config_at="web.config", extra=""):
    root = Root(tmp, name)
    root.site(site, 80, "aspnet.domains = 2\n" + extra)
    www = os.path.join(root.path, "www")
    if config_at:
        path = os.path.join(www, config_at)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(CONFIG)
    with open(os.path.join(www, "default.aspx"), "w") as f:
        f.write("page")
    return root


def run(root, site, body, echo=True):
    """The manager of root's site with the quick pace, its workers logging
    to a log daemon of the root: body(manager, worker, log text)."""
    log = LogDaemon(root)
    try:
        manager = AspdManager(root, site, env=PACE, echo=echo)
        try:
            [worker] = manager.wait_workers(1, "one worker runs")
            wait_for(lambda: os.path.exists(manager.sock), "the socket is there")
            body(manager, worker, log.text)
        finally:
            manager.close()
    finally:
        log.close()


def context_dirs(m, pid):
    try:
        return sorted(n for n in os.listdir(m.worker_dir(pid)) if n.startswith("ctx-"))
    except FileNotFoundError:
        return []


def test_contexts(tmp):
    root = lay_out(tmp, "contexts", "ctx")

    def body(m, worker, logged):
        check(contexts_answering(m, {1, 2}) == {1, 2}, "both contexts, 1 and 2, answer")
        sockets = collections.Counter(t for t in descriptors(worker).values() if t.startswith("socket:"))
        check(max(sockets.values()) == 3, "the listener is held three times: inherited and one duplicate per context")
        check(len(context_dirs(m, worker)) == 2, "each context has its own temporary directory")
        wait_for(lambda: len(re.findall(r"context \d recorded GET /default\.aspx", logged())) == 2,
                 "each context warmed up through default.aspx")
        out = logged()
        check("context 1 recorded" in out and "context 2 recorded" in out, "once each")
        check(all(line.strip() != "recorded" for line in out.splitlines()), "the warm-up's output is printed nowhere")

        # A connection taken before the unloads whose head comes after them.
        late = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        late.settimeout(15)
        late.connect(m.sock)
        late.sendall(b"GET /x.echo HTTP/1.1\r\n")
        time.sleep(0.5)

        started = time.monotonic()
        unloaded = set()
        for _ in range(40):
            answer = unix_request(m.sock, b"GET /x.unload HTTP/1.1\r\nHost: x\r\n\r\n")
            match = re.search(rb"unloading context (\d+)", answer)
            if match:
                unloaded.add(int(match.group(1)))
                wait_for(lambda: "application context %s unloads." % match.group(1).decode() in logged(),
                         "context %s reports its unload" % match.group(1).decode())
            if len(unloaded) == 2:
                break
        check(unloaded == {1, 2}, "the unload handler unloads both contexts")

        late.sendall(b"Host: x\r\n\r\n")
        check(read_to_end(late) == UNLOADING, "the head that came after the unload gets exactly the 67-byte reply")
        late.close()

        answers = []

        def ask():
            answers.append(echo(m))

        threads = [threading.Thread(target=ask) for _ in range(3)]
        for t in threads:
            t.start()
        wait_for(lambda: logged().count("replaces context") == 2, "both contexts are replaced", timeout=15)
        replaced_after = time.monotonic() - started
        check(replaced_after >= 3, "not before 3 s (%.1f s)" % replaced_after)
        for t in threads:
            t.join(timeout=15)
        check(len(answers) == 3 and all(context_of(a) in (3, 4) for a in answers),
              "the requests sent meanwhile are answered by the replacements")
        seen = contexts_answering(m, {3, 4})
        check(seen == {3, 4}, "the replacements 3 and 4 answer; ids are not reused (%r)" % seen)
        wait_for(lambda: len(context_dirs(m, worker)) == 2, "the replaced contexts' directories are gone")

        reports = logged().count("worker %d: application context" % worker)
        os.kill(worker, signal.SIGTERM)
        wait_for(lambda: process_ended(worker), "the worker stops")
        time.sleep(0.2)
        check(logged().count("worker %d: application context" % worker) == reports,
              "its own unload is neither reported nor replaced")
        wait_for(lambda: not os.path.exists(m.worker_dir(worker)), "its temporary directory is removed")

    run(root, "ctx", body)


def test_site_ids_and_config_files(tmp):
    root = lay_out(tmp, "spaced", "my ctx", config_at="bin/Web.config")

    def body(m, worker, logged):
        answer = echo(m)
        check(body_line(answer, "application") == "my_ctx", "a space in the site name is '_' in the application id")
        # The worker answers once its first context runs; the second may
        # still be making its directory.
        wait_for(lambda: len(context_dirs(m, worker)) == 2, "both contexts have their directories")
        check("my_ctx" in m.worker_dir(worker), "and in the directories: %s" % m.worker_dir(worker))
        check(context_of(answer) in (1, 2), "a web.config only in bin/ is used")

    run(root, "my ctx", body, echo=False)

    bare = lay_out(tmp, "bare", "bare", config_at=None)

    def body_bare(m, worker, logged):
        check(echo(m).startswith(b"HTTP/1.1 404 "), "without any web.config nothing is mapped: 404")
        wait_for(lambda: len(context_dirs(m, worker)) == 2, "both contexts have their directories")
        check(not process_ended(worker), "and both contexts run")

    run(bare, "bare", body_bare, echo=False)


if __name__ == "__main__":
    sys.exit(run_tests("aspd_domains", [test_contexts, test_site_ids_and_config_files]))
