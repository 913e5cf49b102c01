#!/usr/bin/env python3
"""Black-box test of what the signals an operator may send do to each
program of an installation run by qels, in a private network and mount
namespace. The table SIGNALS says, per program, which signals are ignored
and which are its orderly stop (a manager's SIGHUP is its reload).

  Ignored: the program keeps its pid and the installation serves on.
  An orderly stop of QelHttpd: the installation stops in order, status 0.
  Of a manager, QelLogd or QelStated: it ends with status 0, qels says so
  and starts it again; the log daemon writes every record it held first,
  and the session-state daemon leaves no pid or socket file behind.
  Of a worker: it ends and its manager starts another.
  QelHttpd killed from outside: qels names the signal and says that it
  logged nothing; ended by SIGABRT (a fatal error): the reason is in the
  system log.
  QelStated killed: qels says so and starts it again (at once, then after
  1 s), the service answers again; a stop while it waits to start again
  leaves no pid or socket file.
  The launcher's console closed: qels goes on, and stops in order on quit.
  A manager stopped (SIGSTOP): quit takes little longer than with none.
  A log daemon that does not stop in time: the console says it was killed
  and that its records are lost.
  load, reload or stop of a name that cannot be a site: the console says
  so and gives the rule.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

from qeltest import check, read
from qelroot import (END_SECONDS, WAIT_SECONDS, Launcher, Root, free_ports, kill_quietly, map_echo,
                     process_ended, run_tests, served_pid, wait_for)
from test_qels_restarts import get
from test_stated import GET, SET, read_answer, request

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2)
SIGNALS = {
    "QelHttpd": {"ignored": (signal.SIGHUP, signal.SIGPIPE), "stop": STOPS},
    "manager": {"ignored": (signal.SIGPIPE,), "reload": (signal.SIGHUP,), "stop": STOPS},
    "worker": {"ignored": (signal.SIGHUP, signal.SIGPIPE), "stop": STOPS},
    "QelLogd": {"ignored": (signal.SIGHUP, signal.SIGPIPE), "stop": STOPS},
    "QelStated": {"ignored": (signal.SIGHUP, signal.SIGPIPE), "stop": STOPS},
    "qels": {"ignored": (signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE), "stop": (signal.SIGINT, signal.SIGTERM,
                                                                                  signal.SIGHUP)},
}
STATED_XML = '<stated>\n  <service type="session-state" socket="state.sock"/>\n</stated>\n'
# A manager's orderly stop waits for its workers; an idle one is quick.
STOP_SECONDS = 15


def answers(port, path="/index.html"):
    return get(port, path).startswith(b"HTTP/1.1 200 ")


def state_call(path, op, key, value=b""):
    """One request to the session-state service on a new connection:
    (status, value), or None when it cannot be reached."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(request(op, key, value))
            return read_answer(s)
    except OSError:
        return None


def installation(tmp, name, aspd=True, stated=False):
    """A root with a static site, and with aspd a worker site: (root,
    static port, worker port)."""
    root = Root(tmp, name, aspd=aspd)
    ports = free_ports(2)
    root.site("static", ports[0])
    with open(os.path.join(root.path, "www", "index.html"), "w") as f:
        f.write("hello")
    if aspd:
        map_echo(os.path.join(root.path, "www"))
        with open(os.path.join(root.siteconf, "alpha"), "w") as f:
            f.write("port = %d\nroot = /:%s/www\n" % (ports[1], root.path))
    if stated:
        shutil.copy2(os.path.join(os.environ["QEL_BIN"], "QelStated"), root.path)
        with open(os.path.join(root.path, "stated.xml"), "w") as f:
            f.write(STATED_XML)
    return root, ports[0], ports[1]


def latest_pid(q, program):
    """The pid of the last start of program the launcher reported."""
    pids = [int(line.split()[-1]) for line in q.output_since(0) if line.startswith("qels: %s pid " % program)]
    return pids[-1] if pids else 0


def state_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


def test_signal_table(tmp):
    """Every signal of the table to every long-lived program but QelHttpd
    and qels' stops, in one installation."""
    root, port, asp_port = installation(tmp, "table", stated=True)
    state_sock = os.path.join(root.path, "state.sock")
    q = Launcher(root)
    try:
        wait_for(lambda: answers(port), "the static site answers")
        wait_for(lambda: served_pid(get(asp_port, "/pid.echo")) is not None, "the worker site answers")
        wait_for(lambda: state_call(state_sock, SET, b"k", b"v") == (0, b""), "the state service answers")

        def pids():
            manager = latest_pid(q, "QelAspd alpha")
            return {"QelHttpd": q.httpd_pid, "manager": manager, "worker": served_pid(get(asp_port, "/pid.echo")),
                    "QelLogd": latest_pid(q, "QelLogd"), "QelStated": latest_pid(q, "QelStated"),
                    "qels": q.proc.pid}

        def serving():
            return (answers(port) and served_pid(get(asp_port, "/pid.echo")) is not None and
                    state_call(state_sock, GET, b"nosuch") == (1, b""))

        # Ignored: every pid stays, everything serves.
        before = pids()
        for program, table in SIGNALS.items():
            for sig in table["ignored"]:
                os.kill(before[program], sig)
        time.sleep(1)
        gone = [program for program, pid in before.items() if process_ended(pid)]
        check(not gone, "every program outlives HUP and PIPE (and qels USR1 and USR2): ended %r" % gone)
        wait_for(serving, "the installation serves on")
        check(pids() == before, "no program was started again: %r, then %r" % (before, pids()))

        # A manager's SIGHUP is its reload: it stays, its workers are replaced.
        os.kill(before["manager"], signal.SIGHUP)
        wait_for(lambda: process_ended(before["worker"]), "the manager's reload replaces its worker")
        wait_for(serving, "the installation serves on after the reload")
        check(pids()["manager"] == before["manager"], "the manager itself stays")

        # An orderly stop of the manager, QelLogd and QelStated, each signal
        # in turn; each is started again, later each time.
        for n, sig in enumerate(STOPS):
            ids = ["%s-%d" % (sig.name, i) for i in range(20)]
            check(all(answers(port, "/index.html?id=" + i) for i in ids), "requests before %s are answered" % sig.name)
            current = pids()
            mark = q.mark()
            for program in ("manager", "QelLogd", "QelStated"):
                os.kill(current[program], sig)
            for program, name in (("manager", "QelAspd alpha"), ("QelLogd", "QelLogd"), ("QelStated", "QelStated")):
                line = q.wait_line(name + " ended: ", mark, timeout=STOP_SECONDS)
                check(line.startswith(name + " ended: exit 0; starting it again "),
                      "%s to %s: an orderly stop, and it is started again (%s)" % (sig.name, program, line))
                q.wait_line(name + " pid ", mark, timeout=WAIT_SECONDS + 2 ** n)
            wait_for(serving, "after %s everything serves again" % sig.name)
            wait_for(lambda: os.path.exists(os.path.join(root.path, "state.pid")),
                     "the new QelStated wrote its pid file")

        # The worker's stops: it ends, its manager starts another.
        for sig in STOPS:
            worker = served_pid(get(asp_port, "/pid.echo"))
            os.kill(worker, sig)
            wait_for(lambda: process_ended(worker), "%s ends the worker" % sig.name)
            wait_for(lambda: served_pid(get(asp_port, "/pid.echo")) not in (None, worker),
                     "another worker answers after %s" % sig.name)

        q.send("quit")
        check(q.wait_end("quit after the table") == "QelHttpd ended: orderly stop", "the server stops in order")
        check(q.proc.wait(timeout=STOP_SECONDS + END_SECONDS) == 0, "qels ends with status 0")
        got = {r["QUERY"][3:] for r in root.access_log("static") if r["QUERY"].startswith("id=")}
        want = {"%s-%d" % (sig.name, i) for sig in STOPS for i in range(20)}
        check(want <= got, "the log daemon's stops lost no record (%d of %d)" % (len(want & got), len(want)))
        for name in ("state.pid", "state.sock"):
            check(not os.path.exists(os.path.join(root.path, name)), "no %s is left" % name)
    finally:
        q.close()


def test_server_signals(tmp):
    """QelHttpd's stop signals end the installation in order; a kill from
    outside is named."""
    for sig in STOPS:
        root, port, _ = installation(tmp, "server-" + sig.name, aspd=False)
        q = Launcher(root)
        try:
            wait_for(lambda: answers(port), "the site answers")
            os.kill(q.httpd_pid, sig)
            line = q.wait_end("%s to QelHttpd" % sig.name)
            check(line == "QelHttpd ended: orderly stop", "%s stops the server in order (%s)" % (sig.name, line))
            check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends with status 0")
        finally:
            q.close()

    # No core file: SIGABRT stands for a fatal error's end here.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    for sig, why in ((signal.SIGKILL, "it was ended by SIGKILL and logged nothing"),
                     (signal.SIGABRT, "the reason is in the system log")):
        root, port, _ = installation(tmp, "server-" + sig.name, aspd=False)
        q = Launcher(root)
        try:
            wait_for(lambda: answers(port), "the site answers")
            mark = q.mark()
            os.kill(q.httpd_pid, sig)
            line = q.wait_end("%s to QelHttpd" % sig.name)
            check(line == "QelHttpd ended: signal %d" % sig, "the end is named (%s)" % line)
            q.wait_line(why, mark)
            check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 128 + sig, "qels ends with 128 + the signal")
            # QelAspd is left out here: the launcher's lines on its failed
            # starts name their own reason and are not counted.
            said = [l for l in q.output_since(mark) if not l.startswith("qels: QelAspd ") and
                    ("logged nothing" in l or "reason is in the system log" in l)]
            check(len(said) == 1, "qels says %r and nothing else of the reason (%r)" % (why, said))
        finally:
            q.close()


def test_launcher_signals(tmp):
    """The launcher's own stops: each ends the installation in order."""
    for sig in SIGNALS["qels"]["stop"]:
        root, port, _ = installation(tmp, "qels-" + sig.name, aspd=False)
        q = Launcher(root)
        try:
            wait_for(lambda: answers(port), "the site answers")
            q.proc.send_signal(sig)
            line = q.wait_end("%s to qels" % sig.name)
            check(line == "QelHttpd ended: orderly stop", "%s to qels stops in order (%s)" % (sig.name, line))
            check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends with status 0")
            check(process_ended(q.httpd_pid) and process_ended(q.logd_pid), "its programs have ended")
        finally:
            q.close()


def test_console_closed(tmp):
    root, port, _ = installation(tmp, "console", aspd=False)
    os.makedirs(os.path.join(root.path, "tmp"))
    proc = subprocess.Popen([os.path.join(root.path, "qels"), root.path], cwd=root.path, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, TMPDIR=os.path.join(root.path, "tmp")))
    try:
        head = b""
        while b"QelHttpd pid " not in head:
            chunk = proc.stdout.read1(200)
            check(chunk, "qels writes its start on the console")
            head += chunk
        httpd = int(head.split(b"QelHttpd pid ")[1].split()[0])
        proc.stdout.close()  # as `qels ROOT | head -c 200` does
        wait_for(lambda: answers(port), "the site answers")
        for _ in range(5):
            proc.stdin.write(b"ping\nreload static\n")  # lines for the gone console
            proc.stdin.flush()
        time.sleep(1)
        check(proc.poll() is None and not process_ended(httpd), "qels and the server go on without a console")
        check(answers(port), "the site still answers")
        proc.stdin.write(b"quit\n")
        proc.stdin.flush()
        check(proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "quit still stops everything, status 0")
        check(process_ended(httpd), "the server has ended")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT_SECONDS)


def test_stated_killed(tmp):
    root, port, _ = installation(tmp, "stated", aspd=False, stated=True)
    state_sock = os.path.join(root.path, "state.sock")
    q = Launcher(root)
    try:
        wait_for(lambda: state_call(state_sock, SET, b"k", b"v") == (0, b""), "the state service answers")
        first = latest_pid(q, "QelStated")
        mark = q.mark()
        os.kill(first, signal.SIGKILL)
        line = q.wait_line("QelStated ended: ", mark)
        check(line == "QelStated ended: signal 9; starting it again at once; it was ended by SIGKILL and logged "
              "nothing", "qels says so at once (%s)" % line)
        wait_for(lambda: latest_pid(q, "QelStated") != first, "it is started again")
        check(state_of(first) == "gone", "the killed one was reaped")
        wait_for(lambda: state_call(state_sock, SET, b"k", b"v") == (0, b""), "connections work again")
        check(state_call(state_sock, GET, b"k") == (0, b"v"), "the new daemon serves")
        second = latest_pid(q, "QelStated")
        pid_file = os.path.join(root.path, "state.pid")
        wait_for(lambda: read(pid_file) == str(second).encode(), "it took over the pid file")

        mark = q.mark()
        os.kill(second, signal.SIGKILL)
        ended = time.monotonic()
        q.wait_line("QelStated ended: signal 9; starting it again in 1 s", mark)
        third = int(q.wait_line("QelStated pid ", mark).split()[-1])
        check(time.monotonic() - ended >= 0.8, "one that keeps ending starts again after 1 s")
        wait_for(lambda: state_call(state_sock, GET, b"k") == (1, b""), "and serves (its state was lost)")
        # It serves before it writes its pid file: killed in between, it
        # would leave a file that names no one.
        wait_for(lambda: read(pid_file) == str(third).encode(), "it wrote its pid file")

        # Killed again: it waits 2 s to start; a stop meanwhile clears its
        # files all the same.
        mark = q.mark()
        os.kill(third, signal.SIGKILL)
        q.wait_line("QelStated ended: signal 9; starting it again in 2 s", mark)
        q.send("quit")
        q.wait_end("a stop while QelStated waits to start again")
        check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends with status 0")
        check(latest_pid(q, "QelStated") == third, "it was not started again during the stop")
        for name in ("state.pid", "state.sock"):
            check(not os.path.exists(os.path.join(root.path, name)), "no %s is left" % name)
    finally:
        q.close()
        for line in q.output_since(0):
            if line.startswith("qels: QelStated pid "):
                kill_quietly(int(line.split()[-1]))


def quit_seconds(q):
    """Seconds from quit to the launcher's end."""
    started = time.monotonic()
    q.send("quit")
    q.proc.wait(timeout=STOP_SECONDS + WAIT_SECONDS + END_SECONDS)
    return time.monotonic() - started


def test_stopped_manager(tmp):
    figures = []
    for stop_one in (False, True):
        root, port, asp_port = installation(tmp, "sigstop-%d" % stop_one)
        q = Launcher(root)
        try:
            wait_for(lambda: served_pid(get(asp_port, "/pid.echo")) is not None, "the worker site answers")
            manager = latest_pid(q, "QelAspd alpha")
            if stop_one:
                os.kill(manager, signal.SIGSTOP)
                wait_for(lambda: state_of(manager) == "T", "the manager is stopped")
            mark = q.mark()
            figures.append(quit_seconds(q))
            check(q.proc.returncode == 0, "qels ends with status 0")
            line = q.wait_line("QelAspd alpha ended: ", mark)
            check(line == "QelAspd alpha ended: exit 0", "the manager stops in order (%s)" % line)
            check(not any("was killed" in l for l in q.output_since(mark)), "nothing was killed")
        finally:
            q.close()
    print("quit: %.2f s ordinary, %.2f s with the manager stopped" % tuple(figures), flush=True)
    # Loaded machines make both slower; a kill at the bound takes 15 s.
    check(figures[1] <= figures[0] + 3, "a stopped manager costs little at quit (%.2f s, %.2f s)" % tuple(figures))


STUCK_LOGD = r'''#!/usr/bin/env python3
# A log daemon that will not stop: it takes datagrams and drops them.
import signal, socket
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP):
    signal.signal(sig, signal.SIG_IGN)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0qellog_socket")
while True:
    s.recv(65536)
'''


def test_logd_killed_at_bound(tmp):
    root, port, _ = installation(tmp, "stuck", aspd=False)
    with open(os.path.join(root.path, "QelLogd"), "w") as f:
        f.write(STUCK_LOGD)
    q = Launcher(root)
    try:
        wait_for(lambda: answers(port), "the site answers")
        mark = q.mark()
        q.send("quit")
        q.wait_end("quit with a log daemon that does not stop")
        line = q.wait_line("QelLogd did not stop", mark, timeout=WAIT_SECONDS + 5)
        check(line == "QelLogd did not stop within 5 s and was killed; the records it held are lost",
              "the console says it was killed and what was lost (%s)" % line)
        check(q.proc.wait(timeout=WAIT_SECONDS + END_SECONDS) == 0, "qels ends with status 0")
    finally:
        q.close()


def test_bad_site_names(tmp):
    root, port, _ = installation(tmp, "names", aspd=False)
    q = Launcher(root)
    try:
        wait_for(lambda: answers(port), "the site answers")
        for command, shown in (("load one~", "one~"), ("reload .x", ".x"), ("stop a/b", "a/b"),
                               ("load a\x01b", "a\\x01b"), ("stop ~x", "~x")):
            mark = q.mark()
            q.send(command)
            line = q.wait_line("'", mark)
            check(line.startswith("'%s' is not a site name, nothing was sent: a site name is a file name of the site "
                                  "folder" % shown) and "not ending with '~'" in line,
                  "%r: the console says so and gives the rule (%s)" % (command, line))
        check(answers(port), "the site still answers")
        mark = q.mark()
        q.send("load nosuchsite")
        line = q.wait_output("nosuchsite", mark)
        check("not a site name" not in line, "a well-formed name still goes to the server (%s)" % line)
        q.send("quit")
        q.wait_end("quit")
    finally:
        q.close()


if __name__ == "__main__":
    sys.exit(run_tests("qels_signals", [test_bad_site_names, test_console_closed, test_server_signals,
                                        test_launcher_signals, test_stated_killed, test_logd_killed_at_bound,
                                        test_stopped_manager, test_signal_table]))
