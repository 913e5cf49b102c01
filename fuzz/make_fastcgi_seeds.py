#!/usr/bin/env python3
"""Writes the seed corpus of the fastcgi_stream fuzz target: the fake
responder's answers of the black-box test, and the shapes php-cgi writes.
Each file is a flags byte (1: HEAD, 2: HTTP/1.0), two bytes that choose how
the stream is cut, then the stream for request id 1. Run from anywhere;
the files land in fuzz/corpus/fastcgi_stream/."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from fcgi_responder import end, record, scenarios, stdout  # noqa: E402

OUT = os.path.join(HERE, "corpus", "fastcgi_stream")


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {}
    for script, steps in scenarios(1).items():
        seeds[script.strip("/").replace(".fcgi", "")] = b"".join(s for s in steps if isinstance(s, bytes))
    seeds["php_chunked"] = (stdout(1, b"X-Powered-By: PHP/8.2\r\nContent-type: text/html; charset=UTF-8\r\n\r\n")
                            + stdout(1, b"hello world") + end(1))
    seeds["php_status"] = stdout(1, b"Status: 404 Not Found\r\nContent-type: text/html\r\n\r\nmissing") + end(1)
    seeds["php_length"] = stdout(1, b"Content-Length: 5\r\n\r\nhello") + end(1)
    seeds["empty_stdout"] = stdout(1, b"") + stdout(1, b"\r\n\r\nbody") + end(1)
    seeds["own_coding"] = stdout(1, b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n") + end(1)
    seeds["no_content"] = stdout(1, b"Status: 204 No Content\r\n\r\nbody") + end(1)
    seeds["bad_status"] = stdout(1, b"Status: 1000 Odd\r\n\r\n") + end(1)
    seeds["two_lengths"] = stdout(1, b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab") + end(1)
    seeds["short_end"] = stdout(1, b"A: b\r\n\r\n") + record(3, 1, b"\0\0")
    seeds["abort"] = stdout(1, b"A: b\r\n\r\nx") + record(2, 1)
    for name, stream in seeds.items():
        for flags, tag in ((0, ""), (1, "_head"), (2, "_http10")):
            if tag and name not in ("php_chunked", "php_length", "no_content", "closemid"):
                continue
            with open(os.path.join(OUT, name + tag), "wb") as f:
                f.write(bytes([flags, 0x5A, 0xA5]) + stream)


if __name__ == "__main__":
    main()
