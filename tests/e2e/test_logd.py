#!/usr/bin/env python3
"""Black-box test of the log daemon QelLogd.

Runs inside a private network namespace, so "@qellog_socket" is this test's
own. Lays out an installation root in a temporary directory, starts the
daemon as a child and talks to it with log datagrams:
  records reach the right site file and the system log; malformed
  datagrams, unknown sites and foreign senders are dropped; a site file's
  user may send; a log past 32 MiB is set aside before the next write,
  which starts a new log at once, and archived with gzip beside it; a log
  whose archive cannot be made keeps receiving, its old content stays set
  aside and is archived when the daemon starts again; SIGTERM writes out
  everything still buffered, also when SIGINT follows 5 ms later.
Every wait is bounded. Exit status 0 means pass.
"""

import glob
import hashlib
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import qeltest
from qeltest import Failure, check, read

ADDRESS = b"\0qellog_socket"
WAIT_SECONDS = 10
ROTATE_SIZE = 0x2000000  # one byte above the rotation limit


def wait_for(cond, what, timeout=WAIT_SECONDS):
    qeltest.wait_for(cond, what, timeout, 0.02)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def system_datagram(text):
    data = text.encode()
    return bytes([1, 0, len(data) >> 8, len(data) & 0xFF]) + data


def site_datagram(site, payload):
    name = site.encode()
    return bytes([2, len(name), len(payload) >> 8, len(payload) & 0xFF]) + name + payload


class Sender:
    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)

    def send(self, datagram):
        self.sock.sendto(datagram, ADDRESS)

    def system(self, text):
        self.send(system_datagram(text))

    def site(self, site, payload):
        self.send(site_datagram(site, payload))


def send_as(uid, gid, datagrams):
    """Sends the datagrams from a child process that runs as uid/gid."""
    def send():
        sender = Sender()
        for d in datagrams:
            sender.send(d)
        return True

    check(qeltest.in_child_as(uid, gid, send), "sender child as uid %d ran" % uid)


def make_root(tmp, daemon_user):
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "siteconf"))
    bin_dir = os.environ["QEL_BIN"]
    for name in ("QelLogd", "libqelepoll.so"):
        shutil.copy2(os.path.join(bin_dir, name), root)
    with open(os.path.join(root, "qel.conf"), "w") as f:
        # The log directory does not exist yet: the daemon makes it.
        f.write("SiteConfigDir = siteconf\nsitelogdir = logs/sites\n")
    sites = {
        "alpha": "root = /srv/alpha\n",
        "beta": "AspNet.User = %s\n" % daemon_user if daemon_user else "",
        "rot": "",
        "stuck": "",
        ".hidden": "",
        "~old": "",
    }
    for name, content in sites.items():
        with open(os.path.join(root, "siteconf", name), "w") as f:
            f.write(content)
    return root


def start(root, tmp):
    out = open(os.path.join(tmp, "daemon.out"), "wb")
    proc = subprocess.Popen([os.path.join(root, "QelLogd")], cwd=root, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT, preexec_fn=lambda: os.umask(0o022))
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)

    def bound():
        if proc.poll() is not None:
            raise Failure("daemon ended at start with %d" % proc.returncode)
        try:
            probe.sendto(b"\0\0", ADDRESS)  # too short to be a record
            return True
        except OSError:
            return False

    wait_for(bound, "daemon bound its socket")
    return proc


def run(tmp):
    try:
        daemon_account = pwd.getpwnam("daemon")
    except KeyError:
        daemon_account = None
    root = make_root(tmp, daemon_account.pw_name if daemon_account else "")
    logs = os.path.join(root, "logs", "sites")
    sys_log = os.path.join(logs, "sys.log")
    proc = start(root, tmp)
    try:
        sender = Sender()

        # Records reach the system log and the right site file.
        sender.system("system hello\n")
        wait_for(lambda: b"system hello\n" in read(sys_log), "system text in sys.log")
        sender.site("alpha", b"alpha-1\n")
        sender.site("alpha", b"alpha-2\n")  # writes out alpha-1, which waited
        sender.site("beta", b"beta-1\n")
        wait_for(lambda: read(os.path.join(logs, "alpha")) == b"alpha-1\n", "site record in its own file")
        check(mode(os.path.join(logs, "alpha")) == 0o640, "site log created 0640")
        check(mode(sys_log) == 0o640, "sys.log created 0640")

        # Malformed datagrams, unknown and hidden sites are dropped.
        bad = [
            b"\x01\x00\x00",                                   # shorter than the head
            bytes([3, 0, 0, 5]) + b"BAD-3",                     # unknown type
            bytes([1, 0, 0, 50]) + b"BAD-4",                    # payload beyond the bytes
            bytes([1, 0, 0, 0]) + b"BAD-5",                     # empty payload
            bytes([2, 0, 0, 5]) + b"BAD-6",                     # no site name
            bytes([2, 5, 0, 40]) + b"alphaBAD-7",               # site payload beyond the bytes
            bytes([2, 200, 0, 5]) + b"alphaBAD-8",              # site name beyond the bytes
            site_datagram("nosuch", b"BAD-9\n"),
            site_datagram(".hidden", b"BAD-10\n"),
            site_datagram("~old", b"BAD-11\n"),
        ]
        for d in bad:
            sender.send(d)
        sender.system("sentinel-1\n")
        wait_for(lambda: b"sentinel-1" in read(sys_log), "records after malformed ones still arrive")
        check(b"BAD" not in read(sys_log), "malformed datagrams left sys.log alone")
        check(sorted(os.listdir(logs)) == ["alpha", "sys.log"], "no file for unknown or hidden sites")

        # A foreign sender is dropped; the user a site file names may send.
        send_as(65534, 65534, [system_datagram("FOREIGN-SYS\n"), site_datagram("alpha", b"FOREIGN-SITE\n")])
        if daemon_account:
            send_as(daemon_account.pw_uid, daemon_account.pw_gid, [system_datagram("site user sys\n")])
        sender.system("sentinel-2\n")
        wait_for(lambda: b"sentinel-2" in read(sys_log), "records after the foreign sender still arrive")
        check(b"FOREIGN" not in read(sys_log), "foreign sender's text dropped")
        if daemon_account:
            check(b"site user sys\n" in read(sys_log), "the site file's user is accepted")

        # Rotation: a log past 32 MiB is set aside at its next write-out and
        # archived beside it, while the new log goes on.
        rot = os.path.join(logs, "rot")
        old_digest = fill_past_rotation(rot)
        sender.site("rot", b"rot-1\n")
        sender.site("rot", b"rot-2\n")  # writes out rot-1, which rotates first
        wait_for(lambda: read(rot) == b"rot-1\n", "rotated log starts again with the new batch")
        wait_for(lambda: glob.glob(rot + ".*.gz") and not glob.glob(os.path.join(logs, ".*")),
                 "the archive is made and nothing hidden is left")
        archives = glob.glob(rot + ".*.gz")
        check(len(archives) == 1, "one archive beside the log: %s" % archives)
        check_archive(archives[0], old_digest)

        # An archive that cannot be made (a directory holds its temporary
        # name): the log still starts again and the daemon keeps receiving;
        # the old content stays set aside.
        stuck = os.path.join(logs, "stuck")
        stuck_digest = fill_past_rotation(stuck)
        os.mkdir(os.path.join(logs, ".stuck.archive.tmp"))
        sender.site("stuck", b"stuck-1\n")
        sender.site("stuck", b"stuck-2\n")
        wait_for(lambda: read(stuck) == b"stuck-1\n", "the stuck log starts again with the new batch")
        set_aside = os.path.join(logs, ".stuck.rotated.1")
        wait_for(lambda: b"cannot create archive" in read(os.path.join(tmp, "daemon.out")),
                 "the failed archive is reported")
        check(hashlib.sha256(read(set_aside)).hexdigest() == stuck_digest, "the old content stays set aside")
        sender.site("alpha", b"alpha-after-stuck\n" + b"x" * 4096 + b"\n")
        sender.site("alpha", b"alpha-marker\n")  # writes out the 4 KB that waited
        wait_for(lambda: b"alpha-after-stuck" in read(os.path.join(logs, "alpha")), "other sites still logged")

        # SIGTERM writes out what is still buffered and ends the daemon.
        sender.site("alpha", b"alpha-3\n")
        sender.site("beta", b"beta-2\n")
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure("daemon did not end after SIGTERM")
        check(code == 0, "daemon ended with 0 after SIGTERM")
        check(read(os.path.join(logs, "alpha")) ==
              b"alpha-1\nalpha-2\nalpha-after-stuck\n" + b"x" * 4096 + b"\nalpha-marker\nalpha-3\n",
              "alpha holds every record")
        check(read(os.path.join(logs, "beta")) == b"beta-1\nbeta-2\n", "beta holds every record")
        check(read(rot) == b"rot-1\nrot-2\n", "rot holds both new records")
        check(read(stuck) == b"stuck-1\nstuck-2\n", "stuck holds both new records")
        check(sorted(os.listdir(logs)) == sorted(["alpha", "beta", "rot", "stuck", "sys.log", ".stuck.archive.tmp",
                                                  ".stuck.rotated.1", os.path.basename(archives[0])]),
              "only the expected files in the log directory")

        # The next start archives what was left set aside.
        os.rmdir(os.path.join(logs, ".stuck.archive.tmp"))
        proc = start(root, tmp)
        wait_for(lambda: glob.glob(stuck + ".*.gz") and not os.path.exists(set_aside),
                 "the leftover is archived at start")
        check_archive(glob.glob(stuck + ".*.gz")[0], stuck_digest)
        proc.send_signal(signal.SIGTERM)
        check(proc.wait(timeout=WAIT_SECONDS) == 0, "daemon ended with 0 after SIGTERM")

        # SIGTERM and then SIGINT 5 ms later, as a stopper sends them, while
        # records wait in the buffers and rot's write-out at the stop has to
        # set its log aside and archive 32 MiB: the second signal is ignored,
        # the stop writes everything out and finishes the archive.
        for f in glob.glob(os.path.join(logs, "*")) + glob.glob(os.path.join(logs, ".*")):
            if os.path.basename(f) != "sys.log":
                shutil.rmtree(f) if os.path.isdir(f) else os.unlink(f)
        prefill = b"p" * (ROTATE_SIZE - 1001) + b"\n"
        with open(rot, "wb") as f:
            f.write(prefill)
        proc = start(root, tmp)
        expected = {}
        for site in ("alpha", "beta", "rot"):
            expected[site] = b"".join(b"%s pair %04d\n" % (site.encode(), i) for i in range(400))
        for i in range(400):
            for site in expected:
                sender.site(site, b"%s pair %04d\n" % (site.encode(), i))
        sender.system("pair sentinel\n")
        wait_for(lambda: b"pair sentinel" in read(sys_log), "every record received")
        check(all(read(os.path.join(logs, site)) != expected[site] for site in expected),
              "records wait in the buffers")
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.005)
        proc.send_signal(signal.SIGINT)
        try:
            code = proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure("daemon did not end after SIGTERM and SIGINT")
        check(code == 0, "SIGTERM, then SIGINT 5 ms later: the daemon ended with 0 (%d)" % code)
        for site in ("alpha", "beta"):
            check(read(os.path.join(logs, site)) == expected[site], "%s holds every record" % site)
        archives = glob.glob(rot + ".*.gz")
        check(len(archives) == 1 and not glob.glob(os.path.join(logs, ".rot*")),
              "the stop set rot's log aside and finished its archive: %s" % archives)
        unpacked = subprocess.run(["gzip", "-dc", archives[0]], stdout=subprocess.PIPE, timeout=WAIT_SECONDS).stdout
        check(unpacked.startswith(prefill) and unpacked[len(prefill):] + read(rot) == expected["rot"],
              "rot's archive and log together hold every record")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT_SECONDS)


def fill_past_rotation(path):
    """Writes a log one byte above the rotation limit, ending with a whole
    line; returns its digest."""
    block = b"".join(b"old line %08d of the rotated log\n" % i for i in range(1024))
    with open(path, "wb") as f:
        while f.tell() < ROTATE_SIZE:
            f.write(block)
        f.truncate(ROTATE_SIZE - 1)
        f.write(b"\n")
    return hashlib.sha256(read(path)).hexdigest()


def check_archive(path, digest):
    check(mode(path) == 0o640, "archive created 0640")
    check(subprocess.run(["gzip", "-t", path], timeout=WAIT_SECONDS).returncode == 0, "gzip -t accepts the archive")
    unpacked = subprocess.run(["gzip", "-dc", path], stdout=subprocess.PIPE, timeout=WAIT_SECONDS)
    check(hashlib.sha256(unpacked.stdout).hexdigest() == digest, "archive holds the old content")


def main():
    if "QEL_BIN" not in os.environ:
        print("QEL_BIN is not set", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("needs root: a child switches to another user", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="qel_logd_e2e.")
    try:
        run(tmp)
        print("PASS test_logd")
        return 0
    except Failure as e:
        print("FAIL " + str(e), file=sys.stderr)
        out = read(os.path.join(tmp, "daemon.out"))
        if out:
            print("daemon output:\n" + out.decode(errors="replace"), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
