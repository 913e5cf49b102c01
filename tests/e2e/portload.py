"""Sustained keep-alive load through QelHttpd inside a network namespace
whose local ports are few and whose TIME_WAIT reuse is off (as toward any
upstream that is not on loopback): the tools of the port tests.

narrow_ports() sets the namespace up, load() drives keep-alive clients
against a site and counts the answers by status, time_waits_toward()
counts the connections toward an upstream port left in TIME_WAIT on this
side.
"""

import socket
import threading

PORT_RANGE = "41000 41999"
CLIENTS = 8
TIME_WAIT = 6


def set_sysctl(name, value):
    path = "/proc/sys/net/ipv4/" + name
    try:
        with open(path, "w") as f:
            f.write(value)
        with open(path) as f:
            return f.read().split() == value.split()
    except OSError:
        return False


def narrow_ports():
    """1000 local ports, no TIME_WAIT reuse; False when the namespace's
    settings cannot be changed."""
    return set_sysctl("tcp_tw_reuse", "0") and set_sysctl("ip_local_port_range", PORT_RANGE)


def response(sock, pending):
    """One response (Content-Length framed) from sock: (status, rest)."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    head = data[:end].lower()
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(data) < end + length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return status, data[end + length:], b"connection: close" in head


def load(port, host, total, target="/1k"):
    """total keep-alive requests over CLIENTS connections: {status: count}."""
    counts = {}
    lock = threading.Lock()
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)).encode()

    def client(share):
        sock = None
        pending = b""
        for _ in range(share):
            status = 0
            # A keep-alive connection the server ended after its request
            # budget is closed before a next request is read: that request
            # is sent again on a new connection, as clients do.
            for attempt in range(2):
                fresh = sock is None
                try:
                    if sock is None:
                        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                        pending = b""
                    sock.sendall(request)
                    status, pending, closing = response(sock, pending)
                except (OSError, ValueError, IndexError):
                    closing = True
                if closing and sock is not None:
                    sock.close()
                    sock = None
                if status or fresh:
                    break
            with lock:
                counts[status] = counts.get(status, 0) + 1
        if sock is not None:
            sock.close()

    threads = [threading.Thread(target=client, args=(total // CLIENTS,)) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return counts


def time_waits_toward(port):
    """Connections in TIME_WAIT whose remote end is 127.0.0.1:port."""
    remote = "0100007F:%04X" % port
    found = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2] == remote and int(fields[3], 16) == TIME_WAIT:
                found += 1
    return found


def ready(port, host, target="/1k"):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)).encode())
            return response(s, b"")[0] == 200
    except (OSError, ValueError, IndexError):
        return False
