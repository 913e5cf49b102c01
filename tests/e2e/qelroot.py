"""An installation root in a temporary directory and the stand-in launcher
driving it, shared by the black-box tests of the servers.

Root lays out the programs, libqelepoll.so, qel.conf and site files;
Launcher runs qels on it with a pipe on its standard input (commands
"load", "stop", "ping", "raw HEX", "close", "quit") and collects its
standard output, where it reports replies, the application-worker managers
it starts and the server's end. AspdManager starts one QelAspd manager
directly, with its socket in the root.
"""

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import qeltest
from qeltest import Failure, read

WAIT_SECONDS = 8
# The server watches its launcher every 3 s; ending it takes at most that
# plus one loop pass and the stop.
END_SECONDS = 6


def certificate(directory, name):
    """A self-signed EC certificate for name (also its subjectAltName):
    the paths of its certificate and key files."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name,
                    "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=WAIT_SECONDS)
    return cert, key


def wait_for(cond, what, timeout=WAIT_SECONDS):
    qeltest.wait_for(cond, what, timeout, 0.05)


def free_ports(count):
    """Ports free for listeners, taken below the ephemeral range: a client
    connection made before the server binds can then never hold one of
    them as its own source port."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    candidates = list(range(max(1024, low - 16384), low))
    random.shuffle(candidates)
    socks = []
    try:
        for port in candidates[:500]:
            if len(socks) == count:
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind(("127.0.0.1", port))
                socks.append(s)
            except OSError:
                s.close()
        assert len(socks) == count, "no %d free ports below %d" % (count, low)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def accepts(port):
    """True when the port takes a connection (the intake closes it at once)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            # Listeners defer the accept until the first bytes arrive.
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            s.settimeout(3)
            try:
                s.recv(16)
            except ConnectionResetError:
                pass
            return True
    except ConnectionRefusedError:
        return False


def refuses(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except (ConnectionRefusedError, ConnectionResetError):
        # A reset: the listener closed while the connect was under way.
        return True


def children(pid):
    """The running (not zombie) children of pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if fields[1] == str(pid) and fields[0] != "Z":
            found.append(int(entry))
    return sorted(found)


def descriptors(pid):
    """{descriptor: link target} of a process."""
    fds = {}
    base = "/proc/%d/fd" % pid
    for name in os.listdir(base):
        try:
            fds[int(name)] = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            pass
    return fds


def kill_quietly(pid, sig=signal.SIGKILL):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def process_ended(pid):
    """Gone, or a zombie nobody has reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def log_socket_free():
    """No log daemon holds the namespace's "@qellog_socket"."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        try:
            s.connect("\0qellog_socket")
            return False
        except ConnectionRefusedError:
            return True


class Root:
    def __init__(self, tmp, name, aspd=True):
        """aspd=False leaves QelAspd out: the launcher starts no application
        worker, so requests for one are answered 502 by the bridge."""
        self.path = os.path.join(tmp, name)
        self.siteconf = os.path.join(self.path, "siteconf")
        os.makedirs(self.siteconf)
        os.makedirs(os.path.join(self.path, "www"))
        bin_dir = os.environ["QEL_BIN"]
        for prog in ("QelHttpd", "QelLogd", "QelAspd", "qels", "libqelepoll.so"):
            if prog == "QelAspd" and not aspd:
                continue
            shutil.copy2(os.path.join(bin_dir, prog), self.path)
        with open(os.path.join(self.path, "qel.conf"), "w") as f:
            f.write("SiteConfigDir = siteconf\nsitelogdir = logs\n")
        self.sys_log = os.path.join(self.path, "logs", "sys.log")

    def site(self, name, port, extra=""):
        with open(os.path.join(self.siteconf, name), "w") as f:
            f.write("port = %d\nroot = /:%s/www\n%s" % (port, self.path, extra))

    def remove_site(self, name):
        os.unlink(os.path.join(self.siteconf, name))

    def log_has(self, text):
        return text.encode() in read(self.sys_log)

    def access_log(self, site):
        """The site's access-log records, one JSON object per line. The log
        daemon may still be appending (it outlives the server's end): a
        last line without its newline is left for the next read."""
        text = read(os.path.join(self.path, "logs", site))
        whole = text[:text.rfind(b"\n") + 1].decode()
        return [json.loads(line) for line in whole.splitlines() if line.strip()]


class Launcher:
    """qels with a pipe on its standard input and its output collected."""

    def __init__(self, root, own_group=False, cwd=None, user=None, prefix=(), nofile=None):
        """own_group: qels leads a process group of its own, as a shell's
        job does, so that a test can signal the whole group. cwd: where
        qels is started from (the root by default). user: (uid, gid) the
        launcher and everything it starts run as (setpriv, no other
        groups); the root must be theirs to write. prefix: words put before
        the command (such as prlimit and its limits). nofile: the open-file
        limit (soft and hard) of the launcher and everything it starts."""
        self.root = root
        self.lines = []
        self.cond = threading.Condition()
        # The workers' temporary folders go below the root, removed with it.
        tmp = os.path.join(root.path, "tmp")
        os.makedirs(tmp, exist_ok=True)
        command = [os.path.join(root.path, "qels"), root.path]
        if nofile:
            command = ["prlimit", "--nofile=%d:%d" % (nofile, nofile), "--"] + command
        if user:
            os.chown(tmp, *user)
            command = ["setpriv", "--reuid=%d" % user[0], "--regid=%d" % user[1], "--clear-groups"] + command
        command = list(prefix) + command
        self.proc = subprocess.Popen(command, cwd=cwd or root.path,
                                     env=dict(os.environ, TMPDIR=tmp), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     process_group=0 if own_group else None)
        threading.Thread(target=self._collect, daemon=True).start()
        self.httpd_pid = int(self.wait_line("QelHttpd pid ").split()[-1])
        self.logd_pid = int(self.lines[0].split()[-1]) if self.lines[0].startswith("qels: QelLogd pid ") else 0

    def aspd_pids(self):
        """Every QelAspd manager pid the launcher reported."""
        with self.cond:
            return [int(line.split()[-1]) for line in self.lines
                    if line.startswith("qels: QelAspd ") and " pid " in line]

    def logd_pids(self):
        """Every QelLogd pid the launcher reported (it starts one again
        when one ends)."""
        with self.cond:
            return [int(line.split()[-1]) for line in self.lines if line.startswith("qels: QelLogd pid ")]

    def _collect(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, prefix, start=0, timeout=WAIT_SECONDS):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if line.startswith("qels: " + prefix):
                        return line[len("qels: "):]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for qels line %r; got %r" % (prefix, self.lines))
                self.cond.wait(left)

    def wait_output(self, text, start=0, timeout=WAIT_SECONDS):
        """The first line from start on that holds text, whoever wrote it
        (qels, or QelHttpd on the console it shares)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for a line with %r; got %r" % (text, self.lines[start:]))
                self.cond.wait(left)

    def output_since(self, start):
        with self.cond:
            return list(self.lines[start:])

    def mark(self):
        with self.cond:
            return len(self.lines)

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def ping(self):
        start = self.mark()
        self.send("ping")
        return self.wait_line("reply ", start)

    def wait_end(self, what, timeout=END_SECONDS):
        line = self.wait_line("QelHttpd ended: ", timeout=timeout)
        print("ok   " + what + " (" + line + ")", flush=True)
        return line

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT_SECONDS)
        pids = [pid for pid in [self.httpd_pid] + self.logd_pids() + self.aspd_pids() if pid and not process_ended(pid)]
        for pid in pids:
            kill_quietly(pid)
        # The next launcher's log daemon binds the same socket name: the old
        # one must be gone first, or the new server's first lines reach it.
        # A killed daemon's leading thread can show as a zombie while its
        # other threads still hold its descriptors, so the socket itself is
        # what is awaited.
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline and not all(process_ended(pid) for pid in pids):
            time.sleep(0.01)
        while self.logd_pids() and time.monotonic() < deadline and not log_socket_free():
            time.sleep(0.01)


class AspdManager:
    """A QelAspd manager started directly for one site of a Root, its
    socket in the root, its temporary directories below root/tmp and its
    output (the system log without a log daemon) collected. Unless told
    otherwise it maps the echo handler in a site root without web.config."""

    def __init__(self, root, site, env=None, args=(), sock=None, pass_fds=(), via_shell=False, echo=True):
        self.sock = sock or os.path.join(root.path, site + ".sock")
        if echo:
            map_echo(os.path.join(root.path, "www"))
        self.tmp = os.path.join(root.path, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        base = {k: v for k, v in os.environ.items() if not k.startswith("QEL_")}
        full = dict(base, QEL_ASPD_SITE_NAME=site, QEL_ASPD_UNIX_PATH=self.sock, TMPDIR=self.tmp)
        full.update(env or {})
        self.site = site
        self.lines = []
        self.cond = threading.Condition()
        command = [os.path.join(root.path, "QelAspd")] + list(args)
        if via_shell:
            # The manager's parent is a shell that the test can kill.
            command = ["sh", "-c", '"$0" "$@" & echo $!; exec sleep 60'] + command
        self.proc = subprocess.Popen(command, cwd=root.path, env=full, pass_fds=pass_fds,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.pid = int(self.proc.stdout.readline()) if via_shell else self.proc.pid
        self.seen = set()
        self.collector = threading.Thread(target=self._collect, daemon=True)
        self.collector.start()

    def _collect(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def ended_output(self, timeout=WAIT_SECONDS):
        """All a manager that has ended wrote: the collector reads on until
        the pipe is closed, which can be after the process is reaped."""
        self.collector.join(timeout)
        return self.output()

    def workers(self):
        found = children(self.pid)
        self.seen.update(found)
        return found

    def wait_workers(self, count, what):
        wait_for(lambda: len(self.workers()) == count, what)
        return self.workers()

    def worker_dir(self, pid):
        return os.path.join(self.tmp, "qelaspd", self.site.replace(" ", "_"), "w%d" % pid)

    def close(self):
        kill_quietly(self.pid)
        try:
            self.proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        for pid in self.seen | set(children(self.pid)):
            kill_quietly(pid)


class LogDaemon:
    """QelLogd of a Root, bound to the namespace's "@qellog_socket" and
    writing the root's system log; programs started afterwards log there."""

    ADDRESS = "\0qellog_socket"

    def __init__(self, root):
        self.root = root
        self.proc = subprocess.Popen([os.path.join(root.path, "QelLogd")], cwd=root.path, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)

        def bound():
            try:
                probe.sendto(b"\0\0", self.ADDRESS)  # too short to be a record
                return True
            except OSError:
                return False

        try:
            wait_for(bound, "the log daemon is bound")
        finally:
            probe.close()

    def text(self):
        return read(self.root.sys_log).decode(errors="replace")

    def close(self):
        kill_quietly(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            kill_quietly(self.proc.pid)


# A web.config mapping the worker's echo handler, and a request for it: the
# echo names the pid of the worker that served it.
ECHO_CONFIG = ('<configuration><system.web><httpHandlers>'
               '<add path="*.echo" verb="*" type="EchoHandler" /></httpHandlers></system.web></configuration>')
PID_REQUEST = b"GET /pid.echo HTTP/1.1\r\nHost: x\r\n\r\n"


def map_echo(www):
    """Maps the echo handler in a site root that has no web.config yet."""
    path = os.path.join(www, "web.config")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(ECHO_CONFIG)


def served_pid(answer):
    """The pid an echo answer names; None for any other answer."""
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 "):
        return None
    for line in body.split(b"\n"):
        if line.startswith(b"pid: "):
            return int(line[5:])
    return None


def read_to_end(s):
    """Everything a connected socket receives until the peer closes."""
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return answer
        answer += chunk


def unix_request(path, data=b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", timeout=10):
    """Sends data on a new connection to a unix socket; the whole answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(data)
        return read_to_end(s)


def run_with(root, body, user=None):
    launcher = Launcher(root, user=user)
    try:
        body(launcher)
    finally:
        launcher.close()


def run_tests(name, tests):
    """Runs each test(tmp) in one temporary directory; on a failure prints
    the tail of every installation root's system log. Exit status 0 = pass."""
    if "QEL_BIN" not in os.environ:
        print("QEL_BIN is not set", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="qel_%s." % name)
    try:
        for test in tests:
            test(tmp)
        print("PASS " + name)
        return 0
    except Failure as e:
        print("FAIL " + str(e), file=sys.stderr)
        for root in sorted(os.listdir(tmp)):
            text = read(os.path.join(tmp, root, "logs", "sys.log"))
            if text:
                print("sys.log of %s:\n%s" % (root, text.decode(errors="replace")[-4000:]), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
