#!/usr/bin/env python3
"""Black-box test of how the relay ends an exchange when a side fails or
crawls, driven through qels inside a private network namespace with lowered
request time-outs (QEL_HTTPD_TIMEOUTS):
  an HTTPS target that writes its answer and its close_notify in one flight
  (TLS 1.2 and 1.3), asked with "Connection: close": every answer arrives,
  none becomes a 502;
  a target that sends no Connection header: the last answer of a kept
  connection's request budget says "Connection: close", the others do not;
  a real QelAspd worker echoing 1 MiB bodies is killed with SIGKILL while
  HTTP/1.0 and HTTP/1.1 clients post: every answer is whole or visibly cut
  (an unfinished chunked body, a reset for HTTP/1.0, a short Content-Length
  body, no answer, a 502), never a short body that looks whole; a handler
  that fails after part of its body gives the same cuts;
  a few hundred clients trickling a head or a request body a byte a second
  are answered 408 and closed once their time is up, while other requests
  are served meanwhile.
Every wait is bounded. Exit status 0 means pass.
"""

import os
import selectors
import signal
import socket
import ssl
import sys
import threading
import time

from qeltest import check, dechunk, exchange, parse_answer as parse
from qelroot import Root, children, free_ports, kill_quietly, map_echo, run_tests, run_with, wait_for
import upstreams
from upstreams import Upstream, answer, read_request

TAG = "%d" % os.getpid()
SITE = "relay" + TAG
ASP_SITE = "relayasp" + TAG

# Lowered request time-outs: a head has 3 s (+1 s per 500 bytes, at most
# 5 s), a body must average 500 B/s after its first 3 s.
TIMEOUTS = "head=3000,headmax=5000,grace=3000,rate=500"


# ------------------------------------------------------------- HTTPS target

def tls_one_flight(context):
    """A script: TLS over memory BIOs, so the answer and the close_notify
    leave in one send, as a server that closes after its answer does."""
    def script(conn, upstream):
        conn.settimeout(5)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_side=True)

        def flush():
            out = outgoing.read()
            if out:
                conn.sendall(out)

        def pump_in():
            data = conn.recv(65536)
            if not data:
                raise OSError("peer closed")
            incoming.write(data)

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                pump_in()
        flush()
        request = b""
        while b"\r\n\r\n" not in request:
            try:
                request += tls.read(65536)
            except ssl.SSLWantReadError:
                flush()
                pump_in()
        upstream.record(request)
        tls.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        conn.sendall(outgoing.read())
        conn.settimeout(2)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
    return script


def test_https_last_answer(w):
    for path in ("/t12/", "/t13/"):
        counts = {}
        for _ in range(60):
            status, _, body = parse(exchange(w.port, b"GET %sok HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n"
                                                     % path.encode()))
            key = status if status != 200 or body == b"ok\n" else "200 with a wrong body"
            counts[key] = counts.get(key, 0) + 1
        check(counts.get(200, 0) == 60,
              "https target %s, answer and close_notify in one flight, Connection: close: %r (60 asked)"
              % (path.strip("/"), counts))


# ------------------------------------------------------- Connection: close

def test_budget_close(w):
    with socket.create_connection(("127.0.0.1", w.port), timeout=5) as s:
        buf = b""
        closes = []
        for i in range(128):
            s.sendall(b"GET /plain/%d HTTP/1.1\r\nHost: relay.test\r\n\r\n" % i)
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            head, _, buf = buf.partition(b"\r\n\r\n")
            _, headers, _ = parse(head + b"\r\n\r\n")
            length = int(headers.get("content-length", "0"))
            while len(buf) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            buf = buf[length:]
            closes.append(headers.get("connection", ""))
            if not head:
                break
        ended = False
        try:
            ended = s.recv(65536) == b""
        except OSError:
            ended = True
    check(len(closes) == 128 and closes[-1] == "close" and all(c == "" for c in closes[:-1]),
          "the 128th answer of a connection says Connection: close, the 127 before it nothing (%d answers, "
          "last %r)" % (len(closes), closes[-1] if closes else None))
    check(ended, "the connection ends after the 128th answer")


# ------------------------------------------------------------ killed worker

def classify(raw, data, reset=False):
    if not raw:
        return "no answer"
    status, headers, body = parse(raw)
    if status != 200:
        return "answered %d" % status
    if reset:
        return "cut, reset"
    whole_tail = b"body:\n" + data
    if headers.get("transfer-encoding", "").lower() == "chunked":
        got, complete = dechunk(body)
        if not complete:
            return "cut, chunked body unfinished"
        return "whole" if got.endswith(whole_tail) else "SHORT BODY THAT LOOKS WHOLE"
    if "content-length" in headers:
        if len(body) < int(headers["content-length"]):
            return "cut, shorter than its Content-Length"
        return "whole" if body.endswith(whole_tail) else "SHORT BODY THAT LOOKS WHOLE"
    return "whole" if body.endswith(whole_tail) else "SHORT BODY THAT LOOKS WHOLE"


def post_echo(port, data, version=b"HTTP/1.1"):
    """(what came back, whether the connection ended with a reset). A reset
    that comes while the body is still being sent is the send's to report,
    as any client that sends and receives in turn would see it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = b"POST /e.echo %s\r\nHost: asp.test\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % (
        version, len(data))

    upload_reset = []

    def send():
        # In pieces with pauses, so that a request is in flight most of the time.
        try:
            s.sendall(head)
            for at in range(0, len(data), 65536):
                s.sendall(data[at:at + 65536])
                time.sleep(0.02)
        except (ConnectionResetError, BrokenPipeError):
            upload_reset.append(True)
        except OSError:
            pass
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    got = b""
    reset = False
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline:
            chunk = s.recv(262144)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        reset = True
    except OSError:
        pass
    sender.join(timeout=5)
    s.close()
    return got, reset or bool(upload_reset)


def test_killed_worker(w, launcher):
    manager = int(launcher.wait_line("QelAspd %s pid " % ASP_SITE).split()[-1])
    data = bytes((i * 7 + i // 251) & 0xFF for i in range(1 << 20))

    def echo_works():
        raw, reset = post_echo(w.port, data[:1000])
        return classify(raw, data[:1000], reset) == "whole"
    wait_for(echo_works, "the worker echoes through the bridge")
    versions = (b"HTTP/1.1", b"HTTP/1.0")
    counts = {version: {} for version in versions}
    lock = threading.Lock()
    stop = threading.Event()

    def client(version):
        while not stop.is_set():
            raw, reset = post_echo(w.port, data, version)
            outcome = classify(raw, data, reset)
            with lock:
                counts[version][outcome] = counts[version].get(outcome, 0) + 1
    threads = [threading.Thread(target=client, args=(versions[i % 2],), daemon=True) for i in range(16)]
    for t in threads:
        t.start()
    kills = 0
    killed = []
    for _ in range(10):
        time.sleep(1)
        for pid in children(manager):
            kill_quietly(pid, signal.SIGKILL)
            killed.append(pid)
            kills += 1
        wait_for(lambda: children(manager), "a killed worker is replaced")
    stop.set()
    for t in threads:
        t.join(timeout=20)
    print("info killed worker: %d kills, outcomes %r" % (kills, counts), flush=True)
    old, new = counts[b"HTTP/1.0"], counts[b"HTTP/1.1"]
    check(kills >= 10 and new.get("whole", 0) > 0 and old.get("whole", 0) > 0,
          "posts are echoed whole while workers are killed (%r)" % counts)
    check(new.get("cut, chunked body unfinished", 0) > 0,
          "a worker killed after its body started leaves an HTTP/1.1 client an unfinished chunked body (%r)" % new)
    check(old.get("cut, reset", 0) > 0,
          "and an HTTP/1.0 client, whose body the close ends, a reset (%r)" % old)
    # A killed worker whose input was all read closes its unix socket just
    # as a clean close does: the cut shows because the worker frames its
    # bodies itself and the bridge passes the unfinished chunks on.
    check(worker_frames_bodies(data), "the worker frames an echo of unknown length itself (chunked)")
    check(not any(k.startswith("SHORT") for k in list(old) + list(new)),
          "no answer cut by a killed worker passes as whole (%r)" % counts)


def worker_frames_bodies(data):
    """Whether the worker, asked over HTTP/1.1 directly, frames an echo of
    unknown length with chunks rather than by its close."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect("/dev/shm/qel/%s.sock" % ASP_SITE)
        request = b"POST /e.echo HTTP/1.1\r\nHost: asp.test\r\nContent-Length: %d\r\n\r\n" % len(data) + data

        def send():
            try:
                s.sendall(request)
            except OSError:
                pass
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        s.shutdown(socket.SHUT_RDWR)
        sender.join(timeout=10)
    _, headers, _ = parse(got)
    return headers.get("transfer-encoding", "").lower() == "chunked"


def test_failed_handler(w):
    """A handler that fails after part of its body went out."""
    for version in (b"HTTP/1.0", b"HTTP/1.1"):
        with socket.create_connection(("127.0.0.1", w.port), timeout=10) as s:
            s.sendall(b"GET /s.status?500&sent %s\r\nHost: asp.test\r\nConnection: close\r\n\r\n" % version)
            got, reset = b"", False
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except ConnectionResetError:
                reset = True
        status, headers, body = parse(got)
        if version == b"HTTP/1.0":
            check(status == 200 and "transfer-encoding" not in headers and reset and body == b"partial body\n",
                  "a handler failing after part of its body: the HTTP/1.0 client's connection ends with a reset "
                  "(%d, %r, reset %s)" % (status, body, reset))
        else:
            check(status == 200 and dechunk(body) == (b"partial body\n", False) and not reset,
                  "a handler failing after part of its body: the HTTP/1.1 client's chunked body is left unfinished")


# ------------------------------------------------------------- slow clients

def test_slow_clients(w, body_target):
    heads, bodies = 200, 100
    sel = selectors.DefaultSelector()
    conns = {}
    start = time.monotonic()
    for i in range(heads + bodies):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x00" * 8)
        s.bind(("127.0.1.%d" % (1 + i % 200), 0))
        s.connect(("127.0.0.1", w.port))
        if i < heads:
            s.sendall(b"GET /ready HTTP/1.1\r\nHost: relay.test\r\nX-Slow: ")
        else:
            s.sendall(b"POST /slow/x HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 100000\r\n\r\n")
        s.setblocking(False)
        kind = "head" if i < heads else "body"
        conns[s] = {"kind": kind, "got": b"", "ended": None}
        sel.register(s, selectors.EVENT_READ)
    served = []
    failed = []

    def others():
        # Ordinary requests meanwhile, a fresh connection each.
        while time.monotonic() - start < 8:
            t0 = time.monotonic()
            status, _, body = parse(exchange(w.port, b"GET /ready HTTP/1.1\r\nHost: relay.test\r\n"
                                                     b"Connection: close\r\n\r\n"))
            status2, _, body2 = parse(exchange(w.port, b"POST /echo/p HTTP/1.1\r\nHost: relay.test\r\n"
                                                       b"Connection: close\r\nContent-Length: 4\r\n\r\nbody"))
            took = time.monotonic() - t0
            if status == 200 and body == b"ready" and status2 == 200 and took < 3:
                served.append(took)
            else:
                failed.append((status, status2, took))
            time.sleep(0.2)
    other = threading.Thread(target=others, daemon=True)
    other.start()
    next_byte = time.monotonic() + 1
    while time.monotonic() - start < 20 and any(c["ended"] is None for c in conns.values()):
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            c = conns[s]
            try:
                chunk = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if chunk:
                c["got"] += chunk
                continue
            c["ended"] = time.monotonic() - start
            sel.unregister(s)
        if time.monotonic() >= next_byte:
            next_byte += 1
            for s, c in conns.items():
                if c["ended"] is None:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
    other.join(timeout=30)
    for s in conns:
        s.close()
    for kind, grace in (("head", 3), ("body", 3)):
        group = [c for c in conns.values() if c["kind"] == kind]
        answered = sum(1 for c in group if c["got"].startswith(b"HTTP/1.1 408 ") and c["ended"] is not None)
        times = sorted(c["ended"] for c in group if c["ended"] is not None)
        check(answered == len(group) and times and times[0] >= grace - 0.5 and times[-1] <= grace + 6,
              "%d slow %ss a byte a second: %d answered 408 and closed, between %.1f and %.1f s"
              % (len(group), kind, answered, times[0] if times else -1, times[-1] if times else -1))
    check(served and not failed, "other requests are served meanwhile (%d served, slowest %.2f s; failed %r)"
          % (len(served), max(served) if served else -1, failed[:5]))
    check(len(body_target.requests) == 0, "no slow body reached its target whole")


# ------------------------------------------------------ the relay's own answers

def test_own_answers(w):
    status, _, _ = parse(exchange(w.port, b"POST /echo/gzip HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n"
                                          b"Transfer-Encoding: gzip\r\n\r\n"))
    check(status == 501, "a transfer coding the relay cannot frame: 501 (%d)" % status)
    status, _, _ = parse(exchange(w.port, b"GET /mute/x HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n"))
    check(status == 502, "a target that closes without an answer: 502 (%d)" % status)
    wait_for(lambda: w.root.log_has("Bridge: no response from the upstream: ") and
             w.root.log_has("(site '%s', target 127.0.0.1:%d, path /mute/x)" % (SITE, w.mute_port)),
             "the relay's 502 names its cause, the site, the target and the path in the system log")
    status, _, _ = parse(exchange(w.port, b"GET /down/x HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n"))
    check(status == 502, "a target that refuses the connection: 502 (%d)" % status)
    wait_for(lambda: w.root.log_has("Reproxy: "), "the proxy's connect failure is in the system log with its message")


def check_access_log(w):
    def seen_now():
        try:
            return {(r["PATH"], r["STATUS"]) for r in w.root.access_log(SITE)}
        except (OSError, ValueError):
            return set()
    # The log daemon writes what the server handed it at its end a moment later.
    wait_for(lambda: ("/down/x", 502) in seen_now(), "the access log is written out")
    seen = seen_now()
    for path, status in (("/echo/gzip", 501), ("/mute/x", 502), ("/down/x", 502), ("/slow/x", 408)):
        check((path, status) in seen, "access log: %s answered %d by the relay itself has its record (%r)"
              % (path, status, sorted(p for p in seen if not p[0].startswith(("/plain", "/t1")))[:20]))


# -------------------------------------------------------------------- main

def relay(tmp):
    os.environ["QEL_HTTPD_TIMEOUTS"] = TIMEOUTS
    root = Root(tmp, "relay")

    class World:
        pass
    w = World()
    w.port, = free_ports(1)
    www = os.path.join(root.path, "www")
    with open(os.path.join(www, "ready"), "w") as f:
        f.write("ready")
    asp_www = os.path.join(root.path, "aspwww")
    os.makedirs(asp_www)
    with open(os.path.join(asp_www, "web.config"), "w") as f:
        f.write('<configuration><system.web><httpHandlers><add path="*.echo" verb="*" type="EchoHandler" />'
                '<add path="*.status" verb="*" type="StatusHandler" /></httpHandlers></system.web></configuration>')
    map_echo(asp_www)
    certs = os.path.join(tmp, "certs")
    os.makedirs(certs)
    os.environ["SSL_CERT_FILE"] = upstreams.make_ca(certs)
    ctx12 = upstreams.server_context(certs, "localhost")
    ctx12.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx13 = upstreams.server_context(certs, "localhost")
    ctx13.minimum_version = ssl.TLSVersion.TLSv1_3
    ups = [Upstream(tls_one_flight(ctx12)), Upstream(tls_one_flight(ctx13)),
           Upstream(lambda conn, u: conn.sendall(answer(b"ok") if read_request(conn) else b"")),
           Upstream(upstreams.echo_path)]

    def hold_body(conn, upstream):
        # Reads what comes until the relay ends; records a body that came whole.
        conn.settimeout(30)
        got = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
            if len(got.partition(b"\r\n\r\n")[2]) >= 100000:
                upstream.record(got)
                conn.sendall(answer(b"whole"))
                break
    slow_target = Upstream(hold_body)
    ups.append(slow_target)
    mute = Upstream(lambda conn, u: read_request(conn))
    ups.append(mute)
    w.mute_port = mute.port
    down, = free_ports(1)
    w.root = root
    t12, t13, plain, echo = ups[:4]
    with open(os.path.join(root.siteconf, SITE), "w") as f:
        f.write("\n".join([
            "port = %d" % w.port, "root = /:%s" % www, "host = relay.test",
            "proxy = /t12/ https://localhost:%d/" % t12.port,
            "proxy = /t13/ https://localhost:%d/" % t13.port,
            "proxy = /plain/ http://127.0.0.1:%d/" % plain.port,
            "proxy = /echo/ http://127.0.0.1:%d/" % echo.port,
            "proxy = /slow/ http://127.0.0.1:%d/" % slow_target.port,
            "proxy = /mute/ http://127.0.0.1:%d/" % mute.port,
            "proxy = /down/ http://127.0.0.1:%d/" % down,
        ]) + "\n")
    with open(os.path.join(root.siteconf, ASP_SITE), "w") as f:
        f.write("port = %d\nroot = /:%s\nhost = asp.test\n" % (w.port, asp_www))

    def up():
        try:
            return parse(exchange(w.port, b"GET /ready HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n"))[0] == 200
        except OSError:
            return False

    def body(launcher):
        wait_for(up, "server up")
        test_https_last_answer(w)
        check(not root.log_has("Bridge: no response from the upstream"), "no relay 502 in the system log")
        test_budget_close(w)
        test_slow_clients(w, slow_target)
        test_failed_handler(w)
        test_killed_worker(w, launcher)
        test_own_answers(w)
        launcher.send("quit")
        launcher.wait_end("quit writes out the access logs")
        check_access_log(w)
    try:
        run_with(root, body)
    finally:
        for u in ups:
            u.close()


if __name__ == "__main__":
    sys.exit(run_tests("relay", [relay]))
