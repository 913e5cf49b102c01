#!/usr/bin/env python3
"""Black-box test of the launcher's QelAspd managers.

qels starts a manager for every site whose application requests go to an
application worker (a root directory and no application host), with the
socket "/dev/shm/qel/<site>.sock" (the test's own /dev/shm):
  a /dev/shm/qel that is not the launcher's own 0700 directory is refused;
  only such sites get a manager, which removes the folders its site's
  ended workers left (never following a link), answers on its socket and
  logs to the log daemon; "stop" stops it, "load" starts it anew, and
  "reload" of a running one replaces its worker and keeps the manager; at
  the end the managers stop, logging it, before the log daemon stops.
  A site whose workers cannot start (its temporary root belongs to another
  account): the console and sys.log say so once, with the exit status, and
  the first worker's report is the only one; clients are answered 503 at
  once, recorded so; a "load" after the fix starts a worker.
  "load" of a worker site under 4 clients (application paths, missing
  files, HEAD requests), twice: no answer but 200 and 404, the manager
  stays, its workers are new, and the access log holds every answer.
Every wait is bounded. Exit status 0 means pass.
"""

import collections
import http.client
import os
import re
import shutil
import subprocess
import sys
import threading
import time

from qeltest import check, read
from qelroot import (END_SECONDS, PID_REQUEST, WAIT_SECONDS, Launcher, Root, accepts, children, free_ports,
                     map_echo, process_ended, run_tests, served_pid, unix_request, wait_for)

SHM = "/dev/shm/qel"


def served_by(sock):
    return served_pid(unix_request(sock, PID_REQUEST))


def test_foreign_socket_directory(tmp):
    root = Root(tmp, "foreign")
    map_echo(os.path.join(root.path, "www"))
    root.site("alpha", 80)
    shutil.rmtree(SHM, ignore_errors=True)
    os.mkdir(SHM, 0o755)
    os.chmod(SHM, 0o755)
    try:
        done = subprocess.run([os.path.join(root.path, "qels"), root.path], cwd=root.path, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WAIT_SECONDS)
        check(done.returncode == 1 and b"0700" in done.stdout and b"QelLogd pid" not in done.stdout,
              "a /dev/shm/qel open to others is refused before anything starts")
    finally:
        shutil.rmtree(SHM, ignore_errors=True)


def test_managers_follow_the_sites(tmp):
    root = Root(tmp, "sites")
    map_echo(os.path.join(root.path, "www"))
    root.site("alpha", 80)
    root.site("noroot", 81, "root = none\n")
    root.site("apphost", 82, "app.ports = 9100\n")
    sock = SHM + "/alpha.sock"
    # Folders that workers killed with an earlier manager left: an ended
    # pid's, a link by such a name, and a running process's (this one).
    site_tmp = os.path.join(root.path, "tmp", "qelaspd", "alpha")
    os.makedirs(site_tmp, 0o711)
    outside = os.path.join(tmp, "outside-sites")
    os.makedirs(outside)
    ended = subprocess.Popen(["true"])
    ended.wait()
    for pid in (ended.pid, os.getpid()):
        os.makedirs(os.path.join(site_tmp, "w%d" % pid, "sub"))
    os.symlink(outside, os.path.join(site_tmp, "w%d" % ((1 << 22) + 1)))  # above any pid
    q = Launcher(root)
    try:
        first = int(q.wait_line("QelAspd alpha pid ").split()[-1])
        check(not any(" noroot " in l or " apphost " in l for l in q.lines if "QelAspd" in l),
              "only the site served by an application worker gets a manager")
        wait_for(lambda: os.path.exists(sock), "its socket appears under /dev/shm/qel")
        wait_for(lambda: served_by(sock) in children(first), "the manager's worker answers on it")
        wait_for(lambda: root.log_has("QelAspd site alpha: manager %d" % first), "the manager logs to the log daemon")
        left = sorted(os.listdir(site_tmp))
        check("w%d" % ended.pid not in left and "w%d" % os.getpid() in left and os.path.isdir(outside) and
              not any(os.path.islink(os.path.join(site_tmp, name)) for name in left),
              "the folders of ended workers went before the first start, a running pid's stayed: %s" % left)

        mark = q.mark()
        q.send("stop alpha")
        q.wait_line("QelAspd alpha ended: exit 0", mark)
        check(not os.path.exists(sock), "stop: the manager ends and removes its socket")

        mark = q.mark()
        q.send("load alpha")
        second = int(q.wait_line("QelAspd alpha pid ", mark).split()[-1])
        wait_for(lambda: os.path.exists(sock) and served_by(sock) in children(second), "load starts a new manager")

        old_workers = children(second)
        mark = q.mark()
        q.send("reload alpha")
        wait_for(lambda: all(process_ended(p) for p in old_workers) and len(children(second)) == 1,
                 "reload replaces the worker")
        check(not process_ended(second) and not any("QelAspd alpha" in l for l in q.output_since(mark)),
              "and keeps the manager")
        third = second
        wait_for(lambda: served_by(sock) in children(third), "the new worker answers")
        workers = children(third)

        mark = q.mark()
        q.send("quit")
        q.wait_end("quit ends the server")
        q.wait_line("QelAspd alpha ended: exit 0", mark)
        wait_for(lambda: root.log_has("QelAspd site alpha: manager stopped."),
                 "the managers stop at the end, while the log daemon still runs")
        check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends")
        check(process_ended(third), "no manager outlives the launcher")
        wait_for(lambda: all(process_ended(p) for p in workers), "nor any worker")
    finally:
        q.close()
        shutil.rmtree(SHM, ignore_errors=True)


def http_get(port, path, method="GET"):
    """(status, seconds) of one request on a new connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
    try:
        start = time.monotonic()
        conn.request(method, path, headers={"Host": "x"})
        response = conn.getresponse()
        response.read()
        return response.status, time.monotonic() - start
    finally:
        conn.close()


def echo_pid(body):
    """The pid an echo body names, or None."""
    for line in body.split(b"\n"):
        if line.startswith(b"pid: "):
            return int(line[5:])
    return None


def wait_records(root, site, count):
    """The site's access-log records, once count of them are written."""
    wait_for(lambda: os.path.exists(os.path.join(root.path, "logs", site)) and len(root.access_log(site)) >= count,
             "%d records of %s are written" % (count, site))
    return root.access_log(site)


def test_workers_that_cannot_start(tmp):
    root = Root(tmp, "nostart")
    [port] = free_ports(1)
    map_echo(os.path.join(root.path, "www"))
    root.site("app", port)
    # Left by an earlier run as another account: no worker can make its
    # folder below it.
    foreign = os.path.join(root.path, "tmp", "qelaspd")
    os.makedirs(foreign)
    os.chown(foreign, 65534, 65534)
    failed = "QelAspd site app: a worker failed at its start (exit 1); next try in 1 s."
    q = Launcher(root)
    try:
        q.wait_output(failed)
        wait_for(lambda: accepts(port), "the server listens")
        answers = [http_get(port, path, method) for method, path in
                   (("GET", "/missing.html"), ("GET", "/pid.echo"), ("HEAD", "/missing.html"))]
        check(all(status == 503 and seconds < WAIT_SECONDS for status, seconds in answers),
              "clients are answered 503 at once, not left waiting: %s" % answers)
        # Starts due 1 s and 3 s after the first: a report each would show.
        time.sleep(4)
        log = read(root.sys_log).decode(errors="replace")
        console = [l for l in q.lines if failed in l]
        check(log.count("unhandled exception") == 1 and log.count(failed) == 1 and len(console) == 1,
              "one report and one line for the run: %d, %d, %d on the console"
              % (log.count("unhandled exception"), log.count(failed), len(console)))

        os.chown(foreign, os.geteuid(), os.getegid())
        q.send("load app")
        wait_for(lambda: http_get(port, "/pid.echo")[0] == 200, "after the fix a load starts a worker")
        wait_for(lambda: root.log_has("worker start(s) failed, "), "the run's end is counted in sys.log")
        line = next(l for l in read(root.sys_log).decode().splitlines() if "worker start(s) failed, " in l)
        busy = re.search(r" (\d+) connection\(s\) answered busy; the site file is read again\.$", line)
        check(busy and int(busy.group(1)) >= 3, "with the busy answers: %s" % line)

        q.send("quit")
        q.wait_end("quit ends the server")
        busy = {(r["VERB"], r["PATH"]) for r in wait_records(root, "app", 4) if r["STATUS"] == 503}
        check({("GET", "/missing.html"), ("GET", "/pid.echo"), ("HEAD", "/missing.html")} <= busy,
              "the busy answers are recorded with 503: %s" % busy)
    finally:
        q.close()
        shutil.rmtree(SHM, ignore_errors=True)


def test_load_under_load(tmp):
    root = Root(tmp, "busyload")
    [port] = free_ports(1)
    www = os.path.join(root.path, "www")
    map_echo(www)
    with open(os.path.join(www, "a.html"), "w") as f:
        f.write("hi")
    root.site("app", port, "aspnet.workers = 2\n")
    requests = (("GET", "/pid.echo"), ("GET", "/missing.html"), ("HEAD", "/a.html"), ("HEAD", "/missing.html"))
    answers = collections.Counter()
    pids = set()
    lock = threading.Lock()
    stop = threading.Event()

    def client(method, path):
        conn = None
        while not stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
                conn.request(method, path, headers={"Host": "load.test"})
                response = conn.getresponse()
                body = response.read()
                with lock:
                    answers[response.status] += 1
                    if path == "/pid.echo" and response.status == 200:
                        pids.add(echo_pid(body))
                if response.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                with lock:
                    answers[type(e).__name__] += 1
                conn = None
        if conn:
            conn.close()

    q = Launcher(root)
    threads = [threading.Thread(target=client, args=r, daemon=True) for r in requests]
    try:
        manager = int(q.wait_line("QelAspd app pid ").split()[-1])
        wait_for(lambda: accepts(port), "the server listens")
        wait_for(lambda: len(children(manager)) == 2 and http_get(port, "/pid.echo")[0] == 200, "two workers serve")
        first = set(children(manager))
        mark = q.mark()
        for t in threads:
            t.start()
        time.sleep(1)
        for _ in range(2):
            q.send("load app")
            time.sleep(2)
        wait_for(lambda: not (first & set(children(manager))), "every first worker was replaced", 15)
        with lock:
            pids.clear()
        wait_for(lambda: pids, "the clients are answered afterwards")
        stop.set()
        for t in threads:
            t.join(timeout=WAIT_SECONDS)
        check(not any(t.is_alive() for t in threads), "the clients ended")
        print("     answers during the loads: %s" % dict(answers), flush=True)
        check(set(answers) == {200, 404} and answers[200] > 100, "only 200 and 404 answers: %s" % dict(answers))
        check(pids and not (pids & first), "new workers answer afterwards: %s (first %s)" % (pids, first))
        check(not any("QelAspd app" in l for l in q.output_since(mark)) and not process_ended(manager),
              "the manager stays")

        q.send("quit")
        q.wait_end("quit ends the server")
        wait_records(root, "app", sum(answers.values()))
        recorded = collections.Counter(r["STATUS"] for r in root.access_log("app") if r["HOST"] == "load.test")
        check(recorded == answers, "every answer has its record: %s for %s" % (dict(recorded), dict(answers)))
    finally:
        stop.set()
        q.close()
        shutil.rmtree(SHM, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(run_tests("aspd_launcher", [test_foreign_socket_directory, test_managers_follow_the_sites,
                                         test_workers_that_cannot_start, test_load_under_load]))
