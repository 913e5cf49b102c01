"""php-cgi as a real FastCGI responder for black-box tests: started with
-b on a unix path or host:port, in its own process group, and stopped with
its children.
"""

import os
import signal
import socket
import subprocess

from qelroot import WAIT_SECONDS


class PhpCgi:
    """php-cgi -b on a unix path or host:port with `children` children."""

    def __init__(self, bind, log, children=4):
        env = dict(os.environ, PHP_FCGI_CHILDREN=str(children), PHP_FCGI_MAX_REQUESTS="0")
        self.proc = subprocess.Popen(["php-cgi", "-b", bind, "-n", "-d", "log_errors=1"], env=env,
                                     stdout=log, stderr=log, start_new_session=True)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=WAIT_SECONDS)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=WAIT_SECONDS)


def connects_unix(path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
        return True
    except OSError:
        return False


def connects_tcp(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
