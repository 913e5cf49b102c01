"""Small helpers shared by the black-box tests: checks that print what
passed, bounded waits, bounded socket reads, and file reads that treat a
missing file as empty."""

import socket
import time


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok   " + what, flush=True)


def wait_for(cond, what, timeout=10, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            print("ok   " + what, flush=True)
            return
        time.sleep(step)
    raise Failure("timed out: " + what)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def receive(sock, timeout=5, done=lambda data: False):
    """What arrives on sock until done(data), the peer closes or resets, or
    the time is up."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not done(data):
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data
