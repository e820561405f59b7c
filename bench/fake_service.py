"""A fast stand-in for the chat service, for the benchmarks (loopback only).

    python3 bench/fake_service.py --stream big:10000000 --stream small:1000000 --paced paced:2000 \\
        --discard upload

Every mode listens on its own ephemeral port of 127.0.0.1 and answers any request on it the same
way, whatever the path:

  stream NAME:BYTES   the reply of BYTES of text as an event stream, one HTTP chunk per event;
                      the whole response is built at start and sent with one sendall()
  paced NAME:COUNT    COUNT text events, one per millisecond, each stamped with the monotonic
                      clock (ns) at the moment it is written: its text starts "~T<ns>~"; after every
                      500th event the stream pauses 100 ms, so that an event held back by the
                      client's buffering shows up as a delay of about that much
  discard NAME        reads the request body and throws it away, then sends a short reply; a GET
                      answers with the size of the last body as JSON {"last_body_bytes": N}

When every port listens, one JSON line goes to standard output: {"ports": {NAME: PORT},
"streams": {NAME: {"body_bytes", "events", "content_bytes"}}}. The service stops when its
standard input closes.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402

STREAM_HEADERS = (
    b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n"
)
PACE_NS = 1_000_000
GAP_EVERY = 500
GAP_NS = 100_000_000
CONNECTION_TIMEOUT = 120  # seconds a connection may stay silent
MAX_REQUESTS_PER_CONNECTION = 1000


class Request:
    def __init__(self, method: str, path: str, headers: dict[str, str]):
        self.method = method
        self.path = path
        self.headers = headers


def read_head(conn: socket.socket, buf: bytearray) -> Request | None:
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None
        buf += data
    end = buf.index(b"\r\n\r\n")
    lines = bytes(buf[:end]).decode("latin-1").split("\r\n")
    del buf[: end + 4]
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Request(method, path, headers)


def recv_some(conn: socket.socket) -> bytes:
    data = conn.recv(65536)
    if not data:
        raise ConnectionError("connection closed inside a body")
    return data


def read_body(conn: socket.socket, buf: bytearray, req: Request, keep: bool) -> tuple[int, bytes]:
    """Reads the body (Content-Length or chunked); returns its size and, when keep, the bytes."""
    if req.headers.get("expect", "").lower() == "100-continue":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    kept = bytearray()
    if "chunked" in req.headers.get("transfer-encoding", "").lower():
        total = 0
        while True:
            while b"\r\n" not in buf:
                buf += recv_some(conn)
            line_end = buf.index(b"\r\n")
            size = int(bytes(buf[:line_end]).split(b";")[0] or b"0", 16)
            del buf[: line_end + 2]
            if size == 0:
                while b"\r\n" not in buf:
                    buf += recv_some(conn)
                del buf[: buf.index(b"\r\n") + 2]
                return total, bytes(kept)
            while len(buf) < size + 2:
                data = conn.recv(1 << 20)
                if not data:
                    raise ConnectionError("body cut")
                buf += data
            if keep:
                kept += buf[:size]
            total += size
            del buf[: size + 2]
    length = int(req.headers.get("content-length", "0") or 0)
    take = min(length, len(buf))
    if keep:
        kept += buf[:take]
    del buf[:take]
    left = length - take
    scratch = bytearray(1 << 20)
    view = memoryview(scratch)
    while left > 0:
        n = conn.recv_into(view, min(left, len(scratch)))
        if n == 0:
            raise ConnectionError("body cut")
        if keep:
            kept += view[:n]
        left -= n
    return length, bytes(kept)


def paced_events(conn: socket.socket, count: int, filler: list[str]):
    conn.sendall(STREAM_HEADERS)
    start = time.monotonic_ns()
    target = start
    for i in range(count):
        if i and i % GAP_EVERY == 0:
            target += GAP_NS
        now = time.monotonic_ns()
        if target > now:
            time.sleep((target - now) / 1e9)
        stamp = time.monotonic_ns()
        event = fixtures.text_event(f"~T{stamp}~ {filler[i % len(filler)]}")
        conn.sendall(b"%x\r\n%s\r\n" % (len(event), event))
        target += PACE_NS
    conn.sendall(fixtures.chunked([part + b"\n\n" for part in fixtures.STREAM_TAIL.split(b"\n\n") if part]))


SMALL_REPLY = STREAM_HEADERS + fixtures.chunked(
    [fixtures.text_event("Received."), *[p + b"\n\n" for p in fixtures.STREAM_TAIL.split(b"\n\n") if p]])


class Mode:
    def __init__(self, kind: str, name: str, arg: int = 0):
        self.kind = kind
        self.name = name
        self.arg = arg
        self.response = b""
        self.info: dict = {}
        self.last_body = 0
        self.filler: list[str] = []
        if kind == "stream":
            fx = fixtures.event_stream(arg, seed=arg)
            self.response = STREAM_HEADERS + fixtures.chunked(fx.chunks)
            self.info = {"body_bytes": len(fx.body), "events": fx.events, "content_bytes": fx.content_bytes,
                         "response_bytes": len(self.response)}
        elif kind == "paced":
            text = fixtures.prose(200_000, seed=7)
            self.filler = [text[i : i + 20 + i % 41].replace("~", "-") for i in range(0, 190_000, 61)]


def make_handler(mode: Mode):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            conn: socket.socket = self.request
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.settimeout(CONNECTION_TIMEOUT)
            buf = bytearray()
            try:
                for _ in range(MAX_REQUESTS_PER_CONNECTION):
                    req = read_head(conn, buf)
                    if req is None:
                        return
                    if mode.kind == "discard" and req.method == "GET":
                        body = json.dumps({"last_body_bytes": mode.last_body}).encode()
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                                     % (len(body), body))
                        continue
                    size, _ = read_body(conn, buf, req, keep=False)
                    if mode.kind == "stream":
                        conn.sendall(mode.response)
                    elif mode.kind == "paced":
                        paced_events(conn, mode.arg, mode.filler)
                    else:
                        mode.last_body = size
                        conn.sendall(SMALL_REPLY)
                    if req.headers.get("connection", "").lower() == "close":
                        return
            except (ConnectionError, OSError):
                return

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stream", action="append", default=[], metavar="NAME:BYTES")
    ap.add_argument("--paced", action="append", default=[], metavar="NAME:COUNT")
    ap.add_argument("--discard", action="append", default=[], metavar="NAME")
    args = ap.parse_args()

    modes = [Mode("stream", n, int(b)) for n, b in (s.split(":") for s in args.stream)]
    modes += [Mode("paced", n, int(c)) for n, c in (s.split(":") for s in args.paced)]
    modes += [Mode("discard", n) for n in args.discard]
    ports, streams = {}, {}
    for mode in modes:
        server = Server(("127.0.0.1", 0), make_handler(mode))
        threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
        ports[mode.name] = server.server_address[1]
        if mode.info:
            streams[mode.name] = mode.info
    print(json.dumps({"ports": ports, "streams": streams}), flush=True)
    sys.stdin.read()  # until the driver closes our standard input
    return 0


if __name__ == "__main__":
    sys.exit(main())
