"""A keep-alive load in which every request carries an id of its own in its
query ("?id=..."), so that each answer can be matched with its access-log
record.

start() runs the load in child processes (each a few dozen connections on
asyncio, so that the load is not bound to one interpreter) until the given
time is up or the server takes no more connections, and returns once each
has had an answer; finish() collects what they saw: one Result per request
sent. A request whose connection ended before its answer came has status 0.
"""

import asyncio
import json
import os
import select
import subprocess
import sys
import time
from collections import namedtuple

Result = namedtuple("Result", "id status body_ok answered_at")

PROCESSES = 4
CONNECTIONS = 16


async def _connection(port, target, body, prefix, seconds, rate, out):
    deadline = time.monotonic() + seconds
    seq = 0
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
        except (OSError, asyncio.TimeoutError):
            return  # the server is gone
        try:
            while time.monotonic() < deadline:
                rid = "%s-%d" % (prefix, seq)
                seq += 1
                writer.write(("GET %s?id=%s HTTP/1.1\r\nHost: x\r\n\r\n" % (target, rid)).encode())
                try:
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                    lines = head.decode("latin-1").lower().split("\r\n")
                    status = int(lines[0].split()[1])
                    length = 0
                    for line in lines[1:]:
                        if line.startswith("content-length:"):
                            length = int(line.split(":")[1])
                    got = await asyncio.wait_for(reader.readexactly(length), 10)
                except (OSError, EOFError, ValueError, IndexError, asyncio.IncompleteReadError,
                        asyncio.LimitOverrunError, asyncio.TimeoutError):
                    out.append((rid, 0, False, time.monotonic()))
                    break
                if not out:
                    sys.stdout.write("running\n")
                    sys.stdout.flush()
                out.append((rid, status, got == body, time.monotonic()))
                if "connection: close" in lines:
                    break
                if rate:
                    await asyncio.sleep(1 / rate)
        finally:
            writer.close()


async def _run(port, target, body, prefix, seconds, rate):
    out = []
    await asyncio.gather(*(_connection(port, target, body, "%s.%d" % (prefix, n), seconds, rate, out)
                           for n in range(CONNECTIONS)))
    return out


def start(port, target, body, seconds, rate=0, processes=PROCESSES):
    """Starts the load against 127.0.0.1:port and waits (at most 20 s) until
    every process has had an answer; body is the answer a 200 must carry.
    rate: at most that many requests a second on each connection (0: as
    fast as they are answered)."""
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), str(port), target, body.hex(),
                               "p%d" % n, str(seconds), str(rate)], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
             for n in range(processes)]
    deadline = time.monotonic() + 20
    for proc in procs:
        ready, _, _ = select.select([proc.stdout], [], [], max(deadline - time.monotonic(), 0))
        if ready:
            # Byte by byte: a buffered read could take in the start of the
            # results written meanwhile, which finish() then never sees.
            while os.read(proc.stdout.fileno(), 1) not in (b"\n", b""):
                pass
    return procs


def finish(procs, timeout=60):
    """Every Result of the load; waits at most timeout for its end."""
    results = []
    deadline = time.monotonic() + timeout
    for proc in procs:
        try:
            out, _ = proc.communicate(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        # A process that never had an answer has not written the first line.
        out = out.split(b"\n")[-1] if out else b""
        results += [Result(*row) for row in json.loads(out or b"[]")]
    return results


if __name__ == "__main__":
    port, target, body, prefix, seconds, rate = sys.argv[1:7]
    rows = asyncio.run(_run(int(port), target, bytes.fromhex(body), prefix, float(seconds), float(rate)))
    sys.stdout.write(json.dumps(rows))
