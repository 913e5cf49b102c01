"""Scriptable upstreams for the black-box tests of the bridge and the
reverse proxy: TCP (plain or TLS) and unix listeners that run a script per
connection on their own thread and record what they received and from whom;
a test CA made with openssl; a minimal WebSocket echo."""

import base64
import hashlib
import os
import socket
import ssl
import struct
import subprocess
import threading
import time

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_request(conn, timeout=5):
    """One request: the head and its Content-Length or chunked body."""
    conn.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        head = data[:end].lower()
        if b"transfer-encoding: chunked" in head:
            while not data.endswith(b"0\r\n\r\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        else:
            length = 0
            for line in head.split(b"\r\n"):
                if line.startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            while len(data) < end + length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
    except (socket.timeout, ConnectionResetError, ssl.SSLError, OSError):
        pass
    return data


def header(request, name):
    for line in request.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower().encode():
            return value.strip().decode("latin-1")
    return None


def answer(body, status="200 OK", extra=""):
    return ("HTTP/1.1 %s\r\nContent-Length: %d\r\n%s\r\n" % (status, len(body), extra)).encode() + body


class Upstream:
    """A listener whose connections each run script(conn, upstream)."""

    def __init__(self, script, unix_path=None, tls=None, host="127.0.0.1"):
        self.script = script
        self.requests = []
        self.peers = []
        self.lock = threading.Lock()
        if unix_path:
            if os.path.exists(unix_path):
                os.unlink(unix_path)
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(unix_path)
            self.port = 0
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((host, 0))
            self.port = self.sock.getsockname()[1]
        self.path = unix_path
        self.tls = tls
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, peer), daemon=True).start()

    def _serve(self, conn, peer):
        with self.lock:
            self.peers.append(peer)
        try:
            if self.tls:
                conn.settimeout(5)
                conn = self.tls.wrap_socket(conn, server_side=True)
            self.script(conn, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def record(self, request):
        with self.lock:
            self.requests.append(request)
        return request

    def close(self):
        self.running = False
        self.sock.close()
        if self.path and os.path.exists(self.path):
            os.unlink(self.path)


def serve_once(body_of):
    """A script: read one request, record it, answer with body_of(request)."""
    def script(conn, upstream):
        request = upstream.record(read_request(conn))
        conn.sendall(answer(body_of(request)))
    return script


def echo_path(conn, upstream):
    request = upstream.record(read_request(conn))
    conn.sendall(answer(request.split(b" ")[1] if b" " in request else b""))


def send_pieces(*pieces, pause=0.05):
    """A script: read one request, then send the pieces with pauses, then close."""
    def script(conn, upstream):
        upstream.record(read_request(conn))
        for piece in pieces:
            conn.sendall(piece)
            time.sleep(pause)
    return script


# ---- TLS ----

def make_ca(directory):
    """A CA and server certificates signed by it, made with openssl."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=directory, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=Qel Test CA", "-keyout", "ca.key", "-out", "ca.crt")
    return os.path.join(directory, "ca.crt")


def server_context(directory, name):
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=directory, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + name,
        "-keyout", name + ".key", "-out", name + ".csr")
    with open(os.path.join(directory, name + ".ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\n" % name)
    run("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", name + ".ext", "-out", name + ".crt")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key"))
    return context


# ---- WebSocket ----

def ws_accept_key(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def ws_frame(payload, mask):
    head = bytes([0x81])
    length = len(payload)
    masked = 0x80 if mask else 0
    if length < 126:
        head += bytes([masked | length])
    else:
        head += bytes([masked | 126]) + struct.pack(">H", length)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_read_frame(conn):
    """(payload) of one frame, unmasked; None when the connection ends."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    first = exact(2)
    if first is None:
        return None
    length = first[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", exact(2))[0]
    key = exact(4) if first[1] & 0x80 else None
    payload = exact(length) if length else b""
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return payload


def ws_echo(conn, upstream):
    """Accepts a WebSocket upgrade and echoes text frames until the end."""
    request = upstream.record(read_request(conn))
    key = header(request, "Sec-WebSocket-Key") or ""
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % ws_accept_key(key)).encode())
    conn.settimeout(5)
    while True:
        payload = ws_read_frame(conn)
        if payload is None:
            return
        conn.sendall(ws_frame(payload, mask=False))
