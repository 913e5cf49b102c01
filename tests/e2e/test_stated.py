#!/usr/bin/env python3
"""Black-box test of the session-state daemon QelStated.

Lays out installation roots in a temporary directory (QelStated and
libqelepoll.so, a service configuration "stated.xml") and runs the daemon:
  without its variable it prints the fixed text and exits 1; a missing
  configuration exits 1 silently; a malformed one, an unknown service or a
  busy socket exit 1 and leave no pid file; stale pid files (0, 1, -1,
  text, a live process that is not the daemon) signal nothing and end up
  holding the new pid; a live earlier instance ends in order on SIGTERM
  before the new one writes its pid; a configuration without a service
  starts none, and the daemon still runs; SIGTERM and the end of the parent
  stop the daemon and delete the pid file; the service sets, gets and
  removes items, drops them after their time-out, refuses peers of other
  users and closes only a connection that sends a broken frame; a set
  that would pass the store limit, or that runs out of memory under an
  address-space limit, is answered "full" and the daemon keeps serving its
  items; an idle connection is closed; the
  launcher qels starts the daemon when the root holds "stated.xml" and
  stops it at the end.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import qeltest
from qeltest import Failure, check, read
from qelroot import Launcher, Root, free_ports, process_ended, run_tests

WAIT_SECONDS = 8
# The parent is looked at every 5 s.
PARENT_SECONDS = 8
NOT_SET = b"QEL_STATED_CONFIG is not set\n"
SET, GET, REMOVE = 1, 2, 3
DONE, NOT_FOUND, FULL = 0, 1, 2


def wait_for(cond, what, timeout=WAIT_SECONDS):
    qeltest.wait_for(cond, what, timeout, 0.02)


def service_xml(socket_path="state.sock", timeout=None, service_type="session-state", extra=""):
    extra = (' timeout="%d"' % timeout if timeout else "") + extra
    return '<stated>\n  <service type="%s" socket="%s"%s/>\n</stated>\n' % (service_type, socket_path, extra)


class StateRoot:
    def __init__(self, tmp, name, config=None):
        self.path = os.path.join(tmp, name)
        os.makedirs(self.path)
        for prog in ("QelStated", "libqelepoll.so"):
            shutil.copy2(os.path.join(os.environ["QEL_BIN"], prog), self.path)
        self.config = os.path.join(self.path, "stated.xml")
        self.pid_file = os.path.join(self.path, "state.pid")
        self.socket = os.path.join(self.path, "state.sock")
        self.write_config(config if config is not None else service_xml())

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def env(self, value):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QEL_")}
        if value is not None:
            env["QEL_STATED_CONFIG"] = value
        return env

    def run_once(self, value):
        """Runs the daemon to its end; (status, stdout, stderr)."""
        done = subprocess.run([os.path.join(self.path, "QelStated")], cwd=self.path, env=self.env(value),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=WAIT_SECONDS)
        return done.returncode, done.stdout, done.stderr

    def start(self, preexec_fn=None):
        """Starts the daemon and waits until its pid file names it."""
        proc = subprocess.Popen([os.path.join(self.path, "QelStated"), "ignored", "--arguments"], cwd=self.path,
                                env=self.env(self.config), stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        wait_for(lambda: proc.poll() is not None or read(self.pid_file) == str(proc.pid).encode(),
                 "daemon %d wrote its pid file" % proc.pid)
        if proc.poll() is not None:
            raise Failure("daemon ended at start with %d" % proc.returncode)
        return proc

    def stop(self, proc, what):
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure("daemon did not end after SIGTERM (%s)" % what)
        check(code == 0 and not os.path.exists(self.pid_file), "SIGTERM: status 0, pid file deleted (%s)" % what)


def kill_quietly(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=WAIT_SECONDS)


# ---- the service's frames ----

def request(op, key, value=b""):
    body = bytes([op]) + struct.pack(">H", len(key)) + key + value
    return struct.pack(">I", len(body)) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_answer(sock):
    head = recv_exact(sock, 4)
    if head is None:
        return None
    body = recv_exact(sock, struct.unpack(">I", head)[0])
    return None if body is None else (body[0], body[1:])


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT_SECONDS)
    s.connect(path)
    return s


def call(sock, op, key, value=b""):
    sock.sendall(request(op, key, value))
    return read_answer(sock)


def closed_by_service(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


# ---- the tests ----

def test_start_failures(tmp):
    root = StateRoot(tmp, "failures")
    for what, value in (("unset", None), ("empty", "")):
        code, out, err = root.run_once(value)
        check(code == 1 and out == NOT_SET and err == b"", "variable %s: the fixed text, status 1" % what)
    code, out, err = root.run_once(os.path.join(root.path, "missing.xml"))
    check(code == 1 and out == b"" and err == b"", "missing configuration: no output, status 1")

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    busy = os.path.join(root.path, "busy.sock")
    listener.bind(busy)
    listener.listen(1)
    try:
        for what, text in (("malformed file", "<stated><service"),
                           ("unknown service", service_xml(service_type="remoting-tcp")),
                           ("busy socket", service_xml(busy))):
            root.write_config(text)
            with open(root.pid_file, "w") as f:
                f.write("0")
            code, out, err = root.run_once(root.config)
            check(code == 1 and err.startswith(b"QelStated: start failed:") and not os.path.exists(root.pid_file),
                  "%s: status 1, reported, no pid file" % what)
        check(os.path.exists(busy), "the busy socket is left to its owner")
    finally:
        listener.close()


def test_pid_file(tmp):
    root = StateRoot(tmp, "pidfile")
    bystander = subprocess.Popen(["sleep", "60"])
    try:
        for text in ("0", "1", "-1", "text", str(bystander.pid)):
            with open(root.pid_file, "w") as f:
                f.write(text)
            proc = root.start()
            check(read(root.pid_file) == str(proc.pid).encode(), "pid file %r replaced by the new pid" % text)
            root.stop(proc, "after pid file %r" % text)
        check(bystander.poll() is None, "the process a stale number named was not signalled")
    finally:
        kill_quietly(bystander)

    # A live earlier instance ends in order before the new one takes over.
    earlier = root.start()
    ended = {}
    reaper = threading.Thread(target=lambda: ended.setdefault("code", earlier.wait(timeout=WAIT_SECONDS)))
    reaper.start()
    later = None
    try:
        later = root.start()
        reaper.join(WAIT_SECONDS)
        check(ended.get("code") == 0, "earlier instance ended with 0 on SIGTERM")
        check(read(root.pid_file) == str(later.pid).encode(), "the pid file holds the new pid")
        with connect(root.socket) as s:
            check(call(s, SET, b"k", b"v") == (DONE, b""), "the new instance serves on the socket")
        root.stop(later, "new instance")
    finally:
        kill_quietly(earlier)
        if later:
            kill_quietly(later)

    # A configuration without a service starts nothing, yet the daemon runs.
    root.write_config("<stated/>\n")
    proc = root.start()
    check(not os.path.exists(root.socket), "no service, no socket")
    root.stop(proc, "without a service")


def test_parent_end(tmp):
    root = StateRoot(tmp, "parent")
    # An intermediate parent that starts the daemon and is then killed.
    parent = subprocess.Popen(["sh", "-c", 'QEL_STATED_CONFIG="$1" "$0" & echo $!; exec sleep 60',
                               os.path.join(root.path, "QelStated"), root.config],
                              cwd=root.path, env=root.env(None), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    pid = int(parent.stdout.readline())
    try:
        wait_for(lambda: read(root.pid_file) == str(pid).encode(), "daemon under an intermediate parent started")
        parent.kill()
        parent.wait(timeout=WAIT_SECONDS)
        wait_for(lambda: process_ended(pid), "daemon ended after its parent", PARENT_SECONDS)
        check(not os.path.exists(root.pid_file) and not os.path.exists(root.socket),
              "pid file and socket deleted after the parent's end")
    finally:
        kill_quietly(parent)
        if not process_ended(pid):
            os.kill(pid, signal.SIGKILL)


def test_service(tmp):
    root = StateRoot(tmp, "service", service_xml(timeout=2))
    proc = root.start()
    try:
        check(oct(os.stat(root.socket).st_mode & 0o777) == oct(0o600), "socket created 0600")
        a = connect(root.socket)
        b = connect(root.socket)
        check(call(a, GET, b"s1") == (NOT_FOUND, b""), "get of a missing item")
        check(call(a, SET, b"s1", b"\x00state\xff") == (DONE, b""), "set")
        check(call(b, GET, b"s1") == (DONE, b"\x00state\xff"), "get on another connection")
        check(call(b, REMOVE, b"s1") == (DONE, b"") and call(a, GET, b"s1") == (NOT_FOUND, b""), "remove")

        # A broken frame closes only its own connection.
        bad = connect(root.socket)
        bad.sendall(struct.pack(">I", 4) + bytes([7, 0, 1]) + b"k")
        check(closed_by_service(bad), "a broken frame closes its connection")
        bad.close()
        check(call(a, SET, b"kept", b"1") == (DONE, b""), "other connections go on")

        # Items go 2 s after their last set or get.
        call(a, SET, b"idle", b"2")
        time.sleep(1.2)
        check(call(a, GET, b"kept") == (DONE, b"1"), "item read within its time-out")
        time.sleep(1.2)
        check(call(b, GET, b"kept") == (DONE, b"1"), "a get kept the item alive")
        check(call(b, GET, b"idle") == (NOT_FOUND, b""), "an item not used for its time-out is gone")
        time.sleep(2.2)
        check(call(b, GET, b"kept") == (NOT_FOUND, b""), "the kept item is gone after its own time-out")
        a.close()
        b.close()

        if os.geteuid() == 0:
            # Other users may pass through the directories, so only the
            # socket's own mode and the peer check stand in their way.
            os.chmod(tmp, 0o711)
            os.chmod(root.path, 0o711)

            def connects():
                try:
                    connect(root.socket).close()
                    return True
                except PermissionError:
                    return False

            check(not qeltest.in_child_as(65534, 65534, connects), "the 0600 socket keeps other users out")
            os.chmod(root.socket, 0o666)

            def refused_after_connect():
                s = connect(root.socket)
                try:
                    s.sendall(request(GET, b"kept"))
                except (BrokenPipeError, ConnectionResetError):
                    return True
                return closed_by_service(s)

            check(qeltest.in_child_as(65534, 65534, refused_after_connect),
                  "a peer of another user is closed at once")
            with connect(root.socket) as s:
                check(call(s, GET, b"x") == (NOT_FOUND, b""), "our own user is still served")
        else:
            print("skip peers of other users: needs root", flush=True)
        root.stop(proc, "service")
        check(not os.path.exists(root.socket), "the socket file goes with the daemon")
    finally:
        kill_quietly(proc)


def fill(sock, prefix, value, most):
    """Sets new keys until one is not stored; (sets done, last answer)."""
    for i in range(most):
        answer = call(sock, SET, b"%s%06d" % (prefix, i), value)
        if answer != (DONE, b""):
            return i, answer
    raise Failure("%d sets of %d bytes all stored" % (most, len(value)))


def test_bounds(tmp):
    # The store limit: 64 KiB holds 15 items of 4,100 bytes under 7-byte keys
    # (each counts 64 bytes more), not 16.
    root = StateRoot(tmp, "bounds", service_xml(extra=' limit="64K" idle="1"'))
    proc = root.start()
    try:
        with connect(root.socket) as s:
            stored, answer = fill(s, b"f", b"v" * 4100, 100)
            check(stored == 15 and answer == (FULL, b""), "the 16th item is answered full (%d stored)" % stored)
            check(call(s, SET, b"f000000", b"w" * 8000) == (FULL, b""), "a growing replacement is refused")
            check(call(s, GET, b"f000000") == (DONE, b"v" * 4100), "and the earlier value kept")
            check(call(s, REMOVE, b"f000001") == (DONE, b"") and call(s, SET, b"g", b"v" * 4000) == (DONE, b""),
                  "a removal makes room")

        # A connection that sends no whole frame for the idle time is closed;
        # one that keeps sending stays.
        idle = connect(root.socket)
        busy = connect(root.socket)
        start = time.monotonic()
        for _ in range(10):
            check(call(busy, GET, b"g") == (DONE, b"v" * 4000), "a busy connection is served")
            time.sleep(0.25)
        check(closed_by_service(idle), "an idle connection is closed")
        check(time.monotonic() - start < 5, "within a few seconds of its idle time")
        check(call(busy, GET, b"x") == (NOT_FOUND, b""), "the busy one is still served")
        idle.close()
        busy.close()
        root.stop(proc, "store limit")
    finally:
        kill_quietly(proc)

    # Memory that runs out before the limit is reached: the set is answered
    # full (or its connection closed), the daemon lives on with its items.
    root = StateRoot(tmp, "nomemory", service_xml(extra=' limit="4G"'))
    space = 384 << 20

    def limit_memory():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (space, space))

    proc = root.start(limit_memory)
    try:
        value = b"m" * 65000
        with connect(root.socket) as s:
            try:
                stored, answer = fill(s, b"m", value, 20000)
            except (ConnectionResetError, BrokenPipeError):
                stored, answer = -1, None
            print("out of memory after %s sets: %r" % (stored, answer and answer[0]), flush=True)
            check(answer in ((FULL, b""), None), "the set that finds no memory is answered full or closed")
        check(proc.poll() is None, "the daemon still runs")
        with connect(root.socket) as s:
            # Removals give memory back, so the answers of gets find room.
            check(all(call(s, REMOVE, b"m%06d" % i) == (DONE, b"") for i in range(1, 11)),
                  "the items stored before can be removed")
            check(call(s, GET, b"m000000") == (DONE, value), "the items stored before are kept")
        root.stop(proc, "out of memory")
    finally:
        kill_quietly(proc)


def test_under_launcher(tmp):
    root = Root(tmp, "launcher")
    shutil.copy2(os.path.join(os.environ["QEL_BIN"], "QelStated"), root.path)
    root.site("alpha", free_ports(1)[0])
    with open(os.path.join(root.path, "stated.xml"), "w") as f:
        f.write(service_xml())
    pid_file = os.path.join(root.path, "state.pid")
    q = Launcher(root)
    try:
        pid = int(q.wait_line("QelStated pid ").split()[-1])
        wait_for(lambda: read(pid_file) == str(pid).encode(), "qels started QelStated, which wrote its pid")
        with connect(os.path.join(root.path, "state.sock")) as s:
            check(call(s, SET, b"k", b"v") == (DONE, b""), "the service answers under the launcher")
        with open("/proc/%d/environ" % q.httpd_pid, "rb") as f:
            check(b"QEL_STATED_CONFIG" not in f.read(), "the variable went to QelStated only")
        q.send("quit")
        q.wait_end("quit ends the server")
        check(q.wait_line("QelStated ended: ") == "QelStated ended: exit 0", "qels stopped QelStated in order")
        check(not os.path.exists(pid_file), "its pid file is deleted")
        check(process_ended(pid), "QelStated is gone")
    finally:
        q.close()
        if not process_ended(pid_of(q)):
            os.kill(pid_of(q), signal.SIGKILL)


def pid_of(launcher):
    for line in launcher.lines:
        if line.startswith("qels: QelStated pid "):
            return int(line.split()[-1])
    return 0


if __name__ == "__main__":
    sys.exit(run_tests("stated", [test_start_failures, test_pid_file, test_parent_end, test_service,
                                  test_bounds, test_under_launcher]))
