"""A misbehaving stand-in for the chat service, at the level of raw sockets.

fake_service.FakeService speaks proper HTTP; this one can do what a broken
network or server does: reset a connection (RST, not a clean close) before or
after the response head, drip the response one byte at a time, stall without
answering, or close in the middle of anything. It listens on 127.0.0.1, on an
ephemeral port or on a port the test names (to bring a service up where a
request was refused a moment ago).

Each connection reads one request (head and body, so it is recorded like
FakeService records it) and then plays the next queued script: a list of
actions, each

    bytes            sent at once
    float / int      a pause of that many seconds
    threading.Event  wait until it is set (at most GATE_TIMEOUT seconds)
    callable         called with the recorded Request; the bytes it returns are sent
    RESET            abort the connection with a TCP reset and end the script
    CLOSE            close the connection cleanly and end the script

A script that runs out closes the connection cleanly. With no script queued
the answer is a 599 status, so a test that sends more than it scripted fails
visibly.
"""

from __future__ import annotations

import collections
import socket
import struct
import threading
import time
from typing import Iterable

from fake_service import Request
from harness import accept_loop, listen_local

GATE_TIMEOUT = 20.0

RESET = object()
CLOSE = object()



def head(status: int = 200, content_type: str | None = "text/event-stream", extra=()) -> bytes:
    """A response head whose body ends when the connection closes."""
    reason = {200: "OK", 500: "Internal Server Error"}.get(status, "Status")
    lines = [f"HTTP/1.1 {status} {reason}"]
    if content_type is not None:
        lines.append(f"Content-Type: {content_type}")
    lines += [f"{name}: {value}" for name, value in extra]
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def drip(data: bytes, interval: float) -> list:
    """data as single bytes with a pause of interval seconds after each."""
    actions: list = []
    for i in range(len(data)):
        actions += [data[i:i + 1], interval]
    return actions


class RawService:
    def __init__(self, scripts: Iterable[list] = (), port: int = 0):
        self._lock = threading.Condition()
        self._scripts: collections.deque[list] = collections.deque(scripts)
        self._requests: list[Request] = []
        self._wanted_port = port
        self._listener: socket.socket | None = None
        self._threads: list[threading.Thread] = []
        self._stopping = threading.Event()
        self._gates: list[threading.Event] = []

    # -- scripting -------------------------------------------------------
    def add(self, *scripts: list) -> "RawService":
        with self._lock:
            self._scripts.extend(scripts)
        return self

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    def wait_requests(self, count: int, timeout: float = 10.0) -> list[Request]:
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._requests) >= count, timeout):
                raise AssertionError(
                    f"the service received {len(self._requests)} requests within {timeout}s, expected {count}")
            return list(self._requests)

    @property
    def port(self) -> int:
        assert self._listener is not None, "service not started"
        return self._listener.getsockname()[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # -- lifecycle -------------------------------------------------------
    def start(self) -> "RawService":
        self._listener = listen_local(self._wanted_port, reuse=True)
        thread = threading.Thread(target=accept_loop, args=(self._listener, self._stopping, self._accepted), daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self):
        self._stopping.set()
        for gate in self._gates:
            gate.set()
        for thread in list(self._threads):
            thread.join(5)
        if self._listener is not None:
            self._listener.close()
            self._listener = None

    def __enter__(self) -> "RawService":
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- serving ---------------------------------------------------------
    def _accepted(self, conn: socket.socket):
        conn.settimeout(None)
        thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
        thread.start()
        self._threads.append(thread)

    def _serve(self, conn: socket.socket):
        try:
            request = self._read_request(conn)
            if request is None:
                conn.close()
                return
            request.time = time.monotonic()
            if request.method == "GET" and request.path.startswith("/api/v1/generation?"):
                # The cost of a cancelled reply, asked in the background: not counted yet, and not
                # one of the requests a script answers.
                conn.sendall(head(404, "application/json") + b"{}")
                conn.close()
                return
            with self._lock:
                self._requests.append(request)
                script = self._scripts.popleft() if self._scripts else [
                    head(599, "application/json"), b'{"error":"fault service: no script for this request"}']
                self._lock.notify_all()
            self._play(conn, script, request)
        except OSError:
            conn.close()

    def _play(self, conn: socket.socket, script: list, request: Request):
        for action in script:
            if action is RESET:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
            if action is CLOSE:
                break
            if isinstance(action, threading.Event):
                self._gates.append(action)
                action.wait(GATE_TIMEOUT)
            elif isinstance(action, (int, float)):
                self._stopping.wait(action)
            elif callable(action):
                conn.sendall(action(request))
            else:
                conn.sendall(action)
        try:
            conn.shutdown(socket.SHUT_WR)
            # let the client read to the end before the socket goes away
            conn.settimeout(2)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()

    @staticmethod
    def _read_request(conn: socket.socket) -> Request | None:
        data = b""
        deadline = time.monotonic() + 10
        while b"\r\n\r\n" not in data:
            if time.monotonic() > deadline:
                return None
            more = conn.recv(65536)
            if not more:
                return None
            data += more
        head_bytes, rest = data.split(b"\r\n\r\n", 1)
        lines = head_bytes.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line]
        values = {k.lower(): v for k, v in headers}
        if values.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if "chunked" in values.get("transfer-encoding", "").lower():
            while not rest.endswith(b"0\r\n\r\n"):
                more = conn.recv(65536)
                if not more:
                    break
                rest += more
            body = bytearray()
            while rest:
                size_line, rest = rest.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0] or b"0", 16)
                if size == 0:
                    break
                body += rest[:size]
                rest = rest[size + 2:]
            return Request(method, path, headers, bytes(body))
        length = int(values.get("content-length", "0") or 0)
        while len(rest) < length:
            more = conn.recv(65536)
            if not more:
                break
            rest += more
        return Request(method, path, headers, rest[:length])
