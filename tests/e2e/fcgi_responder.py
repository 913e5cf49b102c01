"""A FastCGI responder for black-box tests, with answers that real
responders rarely give: records of other requests, 255 bytes of padding,
a very short head, bodies longer or shorter than their length, a head that
never ends, a failing END_REQUEST, an unknown record type and a close in
the middle of the body. The answer is chosen by the request's SCRIPT_NAME;
every request is recorded with its records, parameters and input.

SCENARIOS maps a script name to (steps, what the client should get); a
step is bytes to send, "wait_abort" (read until ABORT_REQUEST or the
close), "pause" (a short wait), "close" (this connection ends, the
responder stays) or "die" (the responder process ends at once,
as under kill -9; for a responder run as its own process: python3
fcgi_responder.py SOCKET_PATH). The same byte streams seed the fuzz target
of the record reader.
"""

import os
import socket
import sys
import struct
import threading
import time


def record(rtype, rid, content=b"", padding=None):
    if padding is None:
        padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, rtype, rid, len(content), padding, 0) + content + b"\0" * padding


def stdout(rid, data):
    return record(6, rid, data)


def end(rid, app=0, protocol=0):
    return record(3, rid, struct.pack(">IB3x", app, protocol))


def scenarios(rid):
    """Script name -> list of steps for request id rid."""
    return {
        "/foreign.fcgi": [record(6, rid + 1, b"Status: 500 Not yours\r\n\r\nwrong") + record(3, rid + 1, b"\0" * 8) +
                          stdout(rid, b"Content-Type: text/plain\r\n\r\nright") + end(rid)],
        "/pad255.fcgi": [record(6, rid, b"Content-Length: 6\r\n\r\npadded", padding=255) + end(rid)],
        "/head15.fcgi": [stdout(rid, b"Status: 201\r\n\r\n") + stdout(rid, b"short head") + end(rid)],
        "/longer.fcgi": [stdout(rid, b"Content-Length: 3\r\n\r\nabcdef") + end(rid)],
        "/shorter.fcgi": [stdout(rid, b"Content-Length: 10\r\n\r\nabc") + end(rid)],
        "/endless.fcgi": [stdout(rid, b"X-Long: " + b"a" * 9000), "wait_abort"],
        "/status255.fcgi": [end(rid, app=255)],
        "/unknown.fcgi": [record(11, rid, b"what") + stdout(rid, b"Content-Length: 2\r\n\r\nok") + end(rid)],
        "/closemid.fcgi": [stdout(rid, b"Content-Type: text/plain\r\n\r\nfirst part")],
        "/stderr.fcgi": [record(7, rid, b"fake-responder-complaint") + stdout(rid, b"Content-Length: 2\r\n\r\nok") +
                         end(rid)],
        "/nocontent.fcgi": [stdout(rid, b"Status: 204 No Content\r\nContent-Length: 5\r\n\r\n") + end(rid)],
        "/notmodified.fcgi": [stdout(rid, b"Status: 304 Not Modified\r\nContent-Length: 5\r\n\r\n") + end(rid)],
        "/dies.fcgi": ["pause", "die"],
        "/hangsup.fcgi": ["close"],
        "/diesmid.fcgi": [stdout(rid, b"Content-Type: text/plain\r\n\r\nfirst part"), "pause", "die"],
    }


def read_exactly(conn, n, deadline):
    data = b""
    while len(data) < n:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_record(conn, deadline):
    _, rtype, rid, length, padding, _ = struct.unpack(">BBHHBB", read_exactly(conn, 8, deadline))
    content = read_exactly(conn, length + padding, deadline)[:length]
    return rtype, rid, content


def decode_pairs(block):
    pairs, pos = {}, 0

    def length():
        nonlocal pos
        if block[pos] < 128:
            pos += 1
            return block[pos - 1]
        value = struct.unpack(">I", block[pos:pos + 4])[0] & 0x7FFFFFFF
        pos += 4
        return value

    while pos < len(block):
        n, v = length(), length()
        pairs[block[pos:pos + n].decode()] = block[pos + n:pos + n + v].decode(errors="replace")
        pos += n + v
    return pairs


class Seen:
    def __init__(self):
        self.records = []
        self.params = {}
        self.input = b""
        self.input_ended = False
        self.aborted = False


class FakeResponder:
    """Serves every connection on its own thread until stop()."""

    def __init__(self, path, die=None):
        """die: what "die" does; by default the connection is closed."""
        self.path = path
        self.die = die
        self.seen = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()

    def requests(self, script):
        with self.lock:
            return [s for s in self.seen if s.params.get("SCRIPT_NAME") == script]

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        seen = Seen()
        deadline = time.monotonic() + 10
        params = b""
        rid = 0
        try:
            while not seen.input_ended and not seen.aborted:
                rtype, r, content = read_record(conn, deadline)
                seen.records.append((rtype, r, content))
                if rtype == 1:
                    rid = r
                elif rtype == 4:
                    params += content
                elif rtype == 5:
                    seen.input += content
                    seen.input_ended = not content
                elif rtype == 2:
                    seen.aborted = True
            seen.params = decode_pairs(params)
            steps = scenarios(rid).get(seen.params.get("SCRIPT_NAME"),
                                       [stdout(rid, b"Content-Length: 7\r\n\r\ndefault") + end(rid)])
            for step in steps:
                if step == "wait_abort":
                    try:
                        while not seen.aborted:
                            rtype, r, content = read_record(conn, time.monotonic() + 5)
                            seen.records.append((rtype, r, content))
                            seen.aborted = rtype == 2
                    except (EOFError, OSError):
                        pass
                elif step == "pause":
                    time.sleep(0.5)
                elif step == "close":
                    return
                elif step == "die":
                    if self.die:
                        self.die()
                    return
                else:
                    conn.sendall(step)
                    time.sleep(0.02)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()
            with self.lock:
                self.seen.append(seen)


if __name__ == "__main__":
    # A responder of its own: "die" ends the process, every connection with it.
    FakeResponder(sys.argv[1], die=lambda: os._exit(1))
    while True:
        time.sleep(1)
