"""A scriptable stand-in for the chat service, for end-to-end tests.

The service listens on 127.0.0.1 on an ephemeral port in a background thread.
Each test queues the replies it wants (status, headers, body pieces) and reads
back every request the program made, byte for byte.

    with FakeService() as service:
        service.add(Reply(pieces=[sse({"choices": [...]})]))
        ... run nusk with NUSK_OPENROUTER_BASE_URL=service.base_url ...
        request = service.requests[0]

Replies are used in the order they were queued, one per request, so a test can
script a sequence (a 503 with Retry-After: 1, then a 200) and check the waits
from the time each request arrived (Request.time).

The two model lists (GET /api/v1/models and /api/v1/images/models) are not
part of that queue: they are answered from service.lists, empty lists unless a
test sets rows (or a Reply, sent for every fetch), and their requests are
recorded apart, in service.list_requests:

    service.lists[TEXT_MODELS] = [model_row("vendor/new-model", context_length=8192)]

Body pieces are written one by one and flushed, so with chunked framing each
piece really reaches the client as a separate chunk. A piece may also be a
number (pause that many seconds) or a threading.Event (wait until it is set),
which lets a test interleave its own checks with the stream.
"""

from __future__ import annotations

import collections
import http.server
import json
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Iterable, Union

Piece = Union[bytes, float, int, threading.Event]

# How long a reply waits on a threading.Event piece before giving up, so that a
# broken test cannot hang the suite.
GATE_TIMEOUT = 20.0


@dataclass
class Reply:
    """One scripted response.

    framing: "chunked" (Transfer-Encoding: chunked), "length" (Content-Length
    of the whole body) or "close" (no length; the body ends when the
    connection closes).
    cut: after the last piece, close the connection without finishing the
    body (no terminating chunk; for "length", fewer bytes than announced).
    hold: before the status line, pause that many seconds or wait until the
    threading.Event is set, so that the client waits for its first byte.
    """

    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    pieces: list[Piece] = field(default_factory=list)
    framing: str = "chunked"
    cut: bool = False
    hold: Union[None, float, int, threading.Event] = None

    def body(self) -> bytes:
        return b"".join(p for p in self.pieces if isinstance(p, bytes))


@dataclass
class Request:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes
    time: float = 0.0  # time.monotonic() when the request had arrived whole

    def header_values(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


def sse(*events: Union[dict, list, str, bytes], done: bool = True) -> bytes:
    """Builds an event-stream body.

    A dict or list becomes "data: <compact JSON>" followed by a blank line; a
    str or bytes is a raw line, written as given plus "\\n". With done, the
    body ends with "data: [DONE]" and a blank line.
    """
    out = bytearray()
    for event in events:
        if isinstance(event, (dict, list)):
            text = json.dumps(event, separators=(",", ":"), ensure_ascii=False)
            out += b"data: " + text.encode("utf-8") + b"\n\n"
        elif isinstance(event, str):
            out += event.encode("utf-8") + b"\n"
        else:
            out += bytes(event) + b"\n"
    if done:
        out += b"data: [DONE]\n\n"
    return bytes(out)


def chunk(content=None, *, model: str = "openai/gpt-4o", annotations=None, **extra) -> dict:
    """A text event shaped like the service's chat.completion.chunk."""
    delta: dict = {"role": "assistant", "content": content}
    if annotations is not None:
        delta["annotations"] = annotations
    event = {
        "id": "gen-1700000000-abc123",
        "provider": "OpenAI",
        "model": model,
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "choices": [{"index": 0, "delta": delta, "finish_reason": None, "logprobs": None}],
    }
    event.update(extra)
    return event


def usage_chunk(prompt_tokens=12, completion_tokens=3, cost=0.00042) -> dict:
    """The final event of a stream: no choices, only the usage report."""
    return {
        "id": "gen-1700000000-abc123",
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": "openai/gpt-4o",
        "choices": [],
        "usage": {
            "prompt_tokens": prompt_tokens,
            "completion_tokens": completion_tokens,
            "total_tokens": prompt_tokens + completion_tokens,
            "cost": cost,
            "prompt_tokens_details": {"cached_tokens": 0},
            "completion_tokens_details": {"reasoning_tokens": 0},
        },
    }


def citation(url: str, title: str | None = None, kind: str = "url_citation") -> dict:
    inner = {"url": url, "start_index": 0, "end_index": 10}
    if title is not None:
        inner["title"] = title
    return {"type": kind, "url_citation": inner}


def split(data: bytes, size: int) -> list[bytes]:
    """Cuts data into pieces of size bytes (the last may be shorter)."""
    return [data[i : i + size] for i in range(0, len(data), size)]


def stream_reply(body: bytes, piece_size: int | None = None, delay: float = 0.0, **kw) -> Reply:
    """A 200 event-stream reply whose body is sent in pieces of piece_size
    bytes (whole when None), with delay seconds between pieces."""
    pieces: list[Piece] = []
    for i, p in enumerate(split(body, piece_size) if piece_size else [body]):
        if i and delay:
            pieces.append(delay)
        pieces.append(p)
    headers = kw.pop("headers", [("Content-Type", "text/event-stream")])
    return Reply(status=kw.pop("status", 200), headers=headers, pieces=pieces, **kw)


def error_reply(status: int, body: bytes, content_type: str = "application/json", headers=()) -> Reply:
    return Reply(status=status, headers=[("Content-Type", content_type), *headers], pieces=[body], framing="length")


# The paths of the two model lists.
# The fields of a row the model list cache keeps, as its first line names them.
KEPT_FIELDS = ["name", "context_length", "supported_parameters", "pricing.prompt", "pricing.completion",
               "pricing.input_cache_write", "pricing.overrides", "pricing.web_search", "top_provider.context_length",
               "top_provider.max_completion_tokens", "architecture.input_modalities",
               "architecture.output_modalities"]

TEXT_MODELS = "/api/v1/models"
IMAGE_MODELS = "/api/v1/images/models"


def model_row(model_id: str, name: str | None = None, context_length=None, prompt=None, completion=None,
              **extra) -> dict:
    """A row of a model list shaped like the service's: the fields left out
    when None, plus fields the program does not read."""
    row: dict = {"id": model_id, "created": 1692901234, "description": "A model.",
                 "architecture": {"input_modalities": ["text"], "output_modalities": ["text"]}}
    if name is not None:
        row["name"] = name
    if context_length is not None:
        row["context_length"] = context_length
    if prompt is not None or completion is not None:
        row["pricing"] = {k: v for k, v in (("prompt", prompt), ("completion", completion), ("request", "0"))
                          if v is not None}
    row.update(extra)
    return row


def json_reply(value, status: int = 200) -> Reply:
    """An answer holding one JSON value."""
    body = json.dumps(value, separators=(",", ":")).encode("utf-8")
    return Reply(status=status, headers=[("Content-Type", "application/json")], pieces=[body], framing="length")


KEY = "/api/v1/key"
GENERATION = "/api/v1/generation"


def key_reply(limit=None, limit_remaining=None, usage_daily=0.0) -> Reply:
    """The key's status, shaped like the service's (null where no limit is set)."""
    return json_reply({"data": {"label": "sk-or-v1-e2e...", "limit": limit, "limit_remaining": limit_remaining,
                                "limit_reset": None, "usage": 12.5, "usage_daily": usage_daily,
                                "usage_weekly": 3.0, "usage_monthly": 9.0, "is_free_tier": False}})


def generation_reply(total_cost: float, tokens_prompt: int, tokens_completion: int,
                     generation_id: str = "gen-1700000000-abc123") -> Reply:
    """A generation's record, shaped like the service's."""
    return json_reply({"data": {"id": generation_id, "total_cost": total_cost, "tokens_prompt": tokens_prompt,
                                "tokens_completion": tokens_completion, "native_tokens_prompt": tokens_prompt,
                                "native_tokens_completion": tokens_completion, "cancelled": True,
                                "model": "openai/gpt-4o", "streamed": True}})


def list_reply(rows: list) -> Reply:
    """A 200 answer holding a model list."""
    body = json.dumps({"data": rows}, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return Reply(headers=[("Content-Type", "application/json")], pieces=[body], framing="length")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def log_message(self, format, *args):  # noqa: A002 - keep test output quiet
        pass

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                size_line = self.rfile.readline()
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        body = self._read_body()
        request = Request(self.command, self.path, list(self.headers.items()), body)
        owner = self.server.owner
        if self.command == "GET" and self.path in owner.lists:
            self._send(owner._list_reply(request))
            return
        if self.command == "GET" and self.path.split("?")[0] in owner.gets:
            self._send(owner._get_reply(request))
            return
        if self.command == "GET" and self.path.split("?")[0] == GENERATION:
            # The cost of a cancelled reply, asked in the background: not counted yet, unless a
            # test scripts it; never one of the requests a test counts.
            self._send(error_reply(404, b'{"error":{"code":404,"message":"Generation not found"}}'))
            return
        owner._record(request)
        reply = owner._next_reply()
        self._send(reply)

    do_POST = do_GET = do_PUT = do_DELETE = _handle

    def _send(self, reply: Reply):
        if isinstance(reply.hold, threading.Event):
            reply.hold.wait(GATE_TIMEOUT)
        elif reply.hold is not None:
            threading.Event().wait(reply.hold)
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif reply.framing == "length":
            extra = 4096 if reply.cut else 0
            self.send_header("Content-Length", str(len(reply.body()) + extra))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        try:
            for piece in reply.pieces:
                if isinstance(piece, threading.Event):
                    piece.wait(GATE_TIMEOUT)
                elif isinstance(piece, (int, float)):
                    threading.Event().wait(piece)
                elif reply.framing == "chunked":
                    if piece:  # an empty chunk would end the body
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
            if reply.cut:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if reply.framing == "chunked":
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    owner: "FakeService"

    def handle_error(self, request, client_address):
        # A client that exits while its kept-alive connection waits for the
        # next request resets it; that is normal, not worth a traceback.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class FakeService:
    """The fake service; use as a context manager."""

    def __init__(self, replies: Iterable[Reply] = ()):
        self._lock = threading.Condition()
        self._replies: collections.deque[Reply] = collections.deque(replies)
        self._requests: list[Request] = []
        self._list_requests: list[Request] = []
        # Rows (or a Reply) per model list path; see the module's description.
        self.lists: dict[str, Union[list, Reply]] = {TEXT_MODELS: [], IMAGE_MODELS: []}
        # Answers to other GETs (the key's status, a generation's cost) per path without its query,
        # given in turn, the last one again and again; their requests go to get_requests.
        self.gets: dict[str, list[Reply]] = {}
        self._get_requests: list[Request] = []
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    # -- scripting -------------------------------------------------------
    def add(self, *replies: Reply) -> "FakeService":
        with self._lock:
            self._replies.extend(replies)
        return self

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    @property
    def list_requests(self) -> list[Request]:
        """The fetches of the model lists, in order."""
        with self._lock:
            return list(self._list_requests)

    @property
    def get_requests(self) -> list[Request]:
        """The GETs answered from `gets`, in order."""
        with self._lock:
            return list(self._get_requests)

    def wait_get_requests(self, count: int, timeout: float = 10.0) -> list[Request]:
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._get_requests) >= count, timeout):
                raise AssertionError(f"the service received {len(self._get_requests)} GETs within {timeout}s, "
                                     f"expected {count}")
            return list(self._get_requests)

    def wait_list_requests(self, count: int, timeout: float = 10.0) -> list[Request]:
        """Waits until at least count fetches of the model lists have arrived."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._list_requests) >= count, timeout):
                raise AssertionError(
                    f"the service received {len(self._list_requests)} list fetches within {timeout}s, "
                    f"expected {count}")
            return list(self._list_requests)

    def wait_requests(self, count: int, timeout: float = 10.0) -> list[Request]:
        """Waits until at least count requests have arrived (their bodies read,
        the reply not necessarily begun); returns them all."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._requests) >= count, timeout):
                raise AssertionError(
                    f"the service received {len(self._requests)} requests within {timeout}s, expected {count}")
            return list(self._requests)

    @property
    def port(self) -> int:
        assert self._server is not None, "service not started"
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # -- lifecycle -------------------------------------------------------
    def start(self) -> "FakeService":
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- used by the handler ---------------------------------------------
    def _record(self, request: Request):
        request.time = time.monotonic()
        with self._lock:
            self._requests.append(request)
            self._lock.notify_all()

    def _list_reply(self, request: Request) -> Reply:
        with self._lock:
            self._list_requests.append(request)
            self._lock.notify_all()
            answer = self.lists[request.path]
        return answer if isinstance(answer, Reply) else list_reply(answer)

    def _get_reply(self, request: Request) -> Reply:
        request.time = time.monotonic()
        with self._lock:
            self._get_requests.append(request)
            self._lock.notify_all()
            answers = self.gets[request.path.split("?")[0]]
            return answers.pop(0) if len(answers) > 1 else answers[0]

    def _next_reply(self) -> Reply:
        with self._lock:
            if self._replies:
                return self._replies.popleft()
        return error_reply(599, b'{"error":"fake service: no reply scripted for this request"}')
