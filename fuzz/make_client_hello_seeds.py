#!/usr/bin/env python3
"""Writes the seed corpus of the client_hello fuzz target: ClientHello
records captured from `openssl s_client` on loopback, and hand-made
records for the parser's edge cases. Run from anywhere; the files land in
fuzz/corpus/client_hello/."""
import os
import socket
import struct
import subprocess

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "client_hello")


def capture(options):
    """The first TLS record s_client sends with the given options."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        port = listener.getsockname()[1]
        client = subprocess.Popen(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}"] + options,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                data = b""
                while len(data) < 5 or len(data) < 5 + struct.unpack(">H", data[3:5])[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                return data[:5 + struct.unpack(">H", data[3:5])[0]]
        finally:
            client.kill()
            client.wait()


def ext(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


def sni(*entries):
    listed = b"".join(struct.pack(">BH", t, len(n)) + n for t, n in entries)
    return ext(0, struct.pack(">H", len(listed)) + listed)


def hello(extensions, with_block=True):
    body = b"\x03\x03" + b"\xab" * 32 + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00"
    if with_block:
        body += struct.pack(">H", len(extensions)) + extensions
    handshake = b"\x01\x00" + struct.pack(">H", len(body)) + body
    return b"\x16\x03\x01" + struct.pack(">H", len(handshake)) + handshake


def main():
    os.makedirs(OUT, exist_ok=True)
    groups = ext(0x000a, b"\x00\x04\x00\x17\x00\x1d")
    seeds = {
        "s_client_servername": capture(["-servername", "alpha.example.test"]),
        "s_client_noservername": capture(["-noservername"]),
        "s_client_tls12": capture(["-servername", "www.example.test", "-tls1_2"]),
        "sni_only": hello(sni((0, b"a.test"))),
        "sni_after_other": hello(groups + sni((0, b"b.example.test"))),
        "sni_other_entry_first": hello(sni((7, b"xyz"), (0, b"c.test"))),
        "sni_short_entry": hello(sni((0, b"ab"), (0, b"later.test"))),
        "sni_spaces_and_high_bytes": hello(sni((0, b" \t\xc3\xa9x.test \r\n"))),
        "no_extensions_block": hello(b"", with_block=False),
        "short_extensions_block": hello(ext(0x0017, b"\x01\x02")),
        "entry_past_extension": hello(groups + ext(0, b"\x00\x09\x00\x00\x14abc")),
        "extension_past_block": hello(groups + b"\x00\x00\x00\x28\x00\x03\x00\x00\x01x"),
        "not_handshake": b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "old_hello_form": b"\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10",
        "header_only": b"\x16\x03\x01\x02\x00\x01",
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
