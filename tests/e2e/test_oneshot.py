"""One-shot mode (-p) with output on pipes, against the fake service.

Covers the request the program sends, how the event stream becomes standard
output, citations, and every way a request can fail.
"""

import os
import select
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    FakeService, Reply, chunk, citation, error_reply, split, sse, stream_reply, usage_chunk,
)
from harness import TEST_KEY, NuskCase, binary, free_port  # noqa: E402

PATH = "/api/v1/chat/completions"


def body(messages: bytes, model: bytes = b"openrouter/auto") -> bytes:
    return (b'{"messages":' + messages + b',"model":"' + model
            + b'","provider":{"zdr":true},"stream":true,"usage":{"include":true}}')


def hello_stream(*texts) -> Reply:
    return stream_reply(sse(*(chunk(t) for t in texts), usage_chunk()))


class OneShotCase(NuskCase):
    def oneshot(self, *replies, args=("-p", "hello"), **kw):
        """Runs one prompt against a fake service scripted with replies;
        returns the result and the requests the service received."""
        with FakeService(replies) as service:
            result = self.nusk(list(args), base_url=service.base_url, **kw)
            requests = service.requests
        self.assertNoKeyLeak(result)
        return result, requests

    def assertSuccess(self, result, stdout: bytes):
        self.assertEqual((result.status, result.stdout, result.stderr), (0, stdout, b""), str(result))

    def assertFailure(self, result, stdout: bytes, stderr: bytes):
        self.assertEqual((result.status, result.stdout, result.stderr), (1, stdout, stderr), str(result))

    def assertFailurePrefix(self, result, stdout: bytes, stderr_prefix: bytes):
        """A failure whose message text depends on the system: one line on
        standard error that starts with the given prefix."""
        self.assertEqual((result.status, result.stdout), (1, stdout), str(result))
        self.assertTrue(result.stderr.startswith(stderr_prefix), str(result))
        self.assertTrue(result.stderr.endswith(b"\n"), str(result))
        self.assertEqual(result.stderr.count(b"\n"), 1, str(result))
        self.assertGreater(len(result.stderr), len(stderr_prefix) + 1, str(result))


class RequestTest(OneShotCase):
    def test_request_line_and_headers(self):
        result, requests = self.oneshot(hello_stream("ok"))
        self.assertSuccess(result, b"ok\n")
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual((request.method, request.path), ("POST", PATH))
        for name, value in [("Authorization", "Bearer " + TEST_KEY),
                            ("Content-Type", "application/json"),
                            ("Accept", "text/event-stream")]:
            self.assertEqual(request.header_values(name), [value], name)

    def test_base_address_with_trailing_slash(self):
        with FakeService([hello_stream("ok")]) as service:
            result = self.nusk(["-p", "hi"], base_url=service.base_url + "/")
            requests = service.requests
        self.assertSuccess(result, b"ok\n")
        self.assertEqual([r.path for r in requests], [PATH])

    def test_body(self):
        cases = [
            (["-p", "hello"], body(b'[{"role":"user","content":"hello"}]')),
            (["-p", "hello", "-s", "Be brief."],
             body(b'[{"role":"system","content":"Be brief."},{"role":"user","content":"hello"}]')),
            (["--system=Be brief.", "--prompt=hello", "-m", "perplexity/sonar"],
             body(b'[{"role":"system","content":"Be brief."},{"role":"user","content":"hello"}]',
                  b"perplexity/sonar")),
            (["-p", "hi", "-s", ""], body(b'[{"role":"user","content":"hi"}]')),
            (["-m", "x", "--model", "anthropic/claude-sonnet-4.6", "-p", "hi", "extra", "words"],
             body(b'[{"role":"user","content":"hi"}]', b"anthropic/claude-sonnet-4.6")),
            (["--model", "", "-m", "perplexity/sonar", "-p", "hi"],
             body(b'[{"role":"user","content":"hi"}]', b"perplexity/sonar")),
            (["-p", "first", "-p", "second"], body(b'[{"role":"user","content":"second"}]')),
            (["-p", "-v"], body(b'[{"role":"user","content":"-v"}]')),
            # a text model ignores an image output path
            (["-o", "out.png", "-p", "hi"], body(b'[{"role":"user","content":"hi"}]')),
            # escaping: quote, backslash, short escapes, other controls, HTML
            # characters, line and paragraph separators; non-ASCII and "/" as is
            (["-p", 'a<b>&"q"\\ \n\r\t\x08\x0c\x01\x1b\x7f é€😀 \u2028\u2029 /'],
             body('[{"role":"user","content":"a\\u003cb\\u003e\\u0026\\"q\\"\\\\ \\n\\r\\t\\b\\f'
                  '\\u0001\\u001b\x7f é€😀 \\u2028\\u2029 /"}]'.encode())),
            # every byte that is not valid UTF-8 becomes \ufffd
            ([b"-p", b"x\xffy\xe2\x82!\xc3"],
             body(b'[{"role":"user","content":"x\\ufffdy\\ufffd\\ufffd!\\ufffd"}]')),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result, requests = self.oneshot(hello_stream("ok"), args=args)
                self.assertSuccess(result, b"ok\n")
                self.assertEqual([r.body for r in requests], [expected])
                self.assertFalse(os.path.exists(os.path.join(self.work, "out.png")))


class StreamOutputTest(OneShotCase):
    def test_reply_is_printed_byte_for_byte(self):
        multi = sse(chunk("Hel"), chunk("lo wö"), chunk("rld 😀"), chunk(""), usage_chunk())
        long_line = "x" * 250
        cases = [
            ("whole body at once", stream_reply(multi), b"Hello w\xc3\xb6rld \xf0\x9f\x98\x80\n"),
            ("pieces of 1 byte", stream_reply(multi, 1), "Hello wörld 😀\n".encode()),
            ("pieces of 7 bytes with pauses", stream_reply(multi, 7, delay=0.002),
             "Hello wörld 😀\n".encode()),
            ("lines and code are not wrapped on a pipe",
             stream_reply(sse(chunk("line one\n  " + long_line + "\n```\n"), chunk("co"),
                              chunk("de\n```\ntail  "))),
             ("line one\n  " + long_line + "\n```\ncode\n```\ntail  \n").encode()),
            ("JSON escapes", stream_reply(sse(r'data: {"choices":[{"delta":{"content":'
                                              r'"caf\u00e9 \ud83d\ude00\t\"q\"\\\n"}}]}')),
             'café 😀\t"q"\\\n\n'.encode()),
            ("NUL characters", stream_reply(sse(r'data: {"choices":[{"delta":{"content":"a\u0000b"}}]}',
                                                chunk("\0c"))), b"a\x00b\x00c\n"),
            ("choices in list order", stream_reply(sse(
                {"choices": [{"index": 1, "delta": {"content": "A"}},
                             {"index": 0, "delta": {"content": "B"}}]}, chunk("C"))), b"ABC\n"),
            ("null and missing content", stream_reply(sse(
                {"id": "gen-x", "provider": "Anthropic", "model": "anthropic/claude-haiku-4.5",
                 "object": "chat.completion.chunk", "created": 1234567890, "choices": [],
                 "debug": {"echo_upstream_body": {"messages": [{"role": "user", "content": "Hello!"}]}}},
                chunk(None), {"choices": [{"delta": {"role": "assistant"}}]},
                {"choices": [{"delta": None}]}, {"choices": None}, chunk("ok"), usage_chunk())),
             b"ok\n"),
            ("invalid UTF-8 inside a JSON string", stream_reply(sse(
                b'data: {"choices":[{"delta":{"content":"a\xffb\xc3c"}}]}', chunk("!"))),
             b"a\xef\xbf\xbdb\xef\xbf\xbdc!\n"),
            ("empty reply", stream_reply(sse(chunk(None), usage_chunk())), b"\n"),
        ]
        for name, reply, expected in cases:
            with self.subTest(name):
                result, _ = self.oneshot(reply)
                self.assertSuccess(result, expected)

    def test_lines_that_are_not_events_are_skipped(self):
        cases = [
            ("comments and other fields", [
                ": OPENROUTER PROCESSING", ":", "event: message", "id: 7", "retry: 1000", "",
                chunk("A"), 'data:{"choices":[{"delta":{"content":"X"}}]}',
                'data  {"choices":[{"delta":{"content":"X"}}]}', "DATA: [DONE]", "data: [DONE] ",
                " data: [DONE]", chunk("B")], b"AB\n"),
            ("payloads that are not events", [
                "data: not json", "data: ", "data: 42", "data: []", 'data: "text"', "data: null",
                'data: {"choices":[{"delta":{"content":"X"}}]', 'data: {"choices":[{"delta":',
                'data: {"content":"X"}}]}', chunk("A")], b"A\n"),
            ("values of the wrong type skip the whole line", [
                {"choices": [{"delta": {"content": "X"}}, {"delta": {"content": 5}}]},
                {"model": 5, "choices": [{"delta": {"content": "X"}}]},
                {"choices": {"delta": {"content": "X"}}},
                {"choices": [{"delta": {"content": "X", "annotations": "none"}}]},
                {"choices": [{"delta": {"content": "X"}}], "usage": "many"},
                {"choices": [{"delta": {"content": "X"}}], "usage": {"prompt_tokens": 1.5}},
                {"choices": [{"delta": {"content": "X", "annotations": [
                    {"type": "url_citation", "url_citation": {"url": 5}}]}}]},
                chunk("A")], b"A\n"),
            ("unknown keys are ignored", [
                {"choices": [{"delta": {"content": "A", "reasoning": "hm", "extra": [1, {"b": None}]},
                              "finish_reason": "stop", "native_finish_reason": 7}],
                 "system_fingerprint": None, "provider": "OpenAI", "x": {"y": [True, 1.5e300]}}],
             b"A\n"),
            ("carriage returns before line ends", [b'data: {"choices":[{"delta":{"content":"A\\r"}}]}\r',
                                                   b": ping\r", b"data: [DONE]\r",
                                                   b'data: {"choices":[{"delta":{"content":"X"}}]}'],
             b"A\r\n"),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                result, _ = self.oneshot(stream_reply(sse(*lines)))
                self.assertSuccess(result, expected)

    def test_stream_may_end_without_done(self):
        events = sse(chunk("Hel"), chunk("lo"), usage_chunk(), done=False)
        cases = [
            ("chunked", stream_reply(events, 16)),
            ("content length", stream_reply(events, 16, framing="length")),
            ("connection close", stream_reply(events, 16, framing="close")),
            ("last line without newline",
             stream_reply(sse(chunk("Hel"), done=False) + b'data: {"choices":[{"delta":{"content":"lo"}}]}')),
            ("connection close inside an event line",
             Reply(framing="close", pieces=[events, b'data: {"choices":[{"delta":{"con'])),
            ("done ends reading", stream_reply(sse(chunk("Hel"), chunk("lo")) + sse(chunk("X"), done=False))),
        ]
        for name, reply in cases:
            with self.subTest(name):
                result, _ = self.oneshot(reply)
                self.assertSuccess(result, b"Hello\n")

    def test_text_is_printed_while_the_stream_is_open(self):
        gate = threading.Event()
        reply = Reply(headers=[("Content-Type", "text/event-stream")],
                      pieces=[sse(chunk("Hel"), done=False), gate, sse(chunk("lo"))])
        with FakeService([reply]) as service:
            proc = subprocess.Popen(
                [binary(), "-p", "hi"], env=self.env(service.base_url), cwd=self.work,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            seen = b""
            deadline = time.monotonic() + 10
            try:
                while b"Hel" not in seen and time.monotonic() < deadline:
                    ready, _, _ = select.select([proc.stdout], [], [], 0.2)
                    if ready:
                        data = os.read(proc.stdout.fileno(), 4096)
                        if not data:
                            break
                        seen += data
            finally:
                gate.set()
                out, err = proc.communicate(timeout=20)
        self.assertEqual(seen, b"Hel", "the first piece was not printed before the stream went on")
        self.assertEqual((proc.returncode, seen + out, err), (0, b"Hello\n", b""))


class CitationTest(OneShotCase):
    def test_citations_follow_the_reply(self):
        a1 = citation("https://a.example/1", "Alpha")
        cases = [
            ("numbered, duplicates and non-URL citations dropped", [
                chunk("See", annotations=[a1]),
                chunk(" this.", annotations=[citation("https://b.example/2"),
                                             citation("https://a.example/1", "Alpha again")]),
                chunk(None, annotations=[citation("", "no address"),
                                         citation("https://c.example/3", "File", kind="file_citation"),
                                         citation("https://d.example/4", "")]),
             ], b"See this.\n\n[1] Alpha - https://a.example/1\n[2] https://b.example/2\n"
                b"[3] https://d.example/4\n"),
            ("title with non-ASCII text", [
                chunk("x", annotations=[citation("https://e.example/ü?q=1&r=2", "Zürich – news")])],
             "x\n\n[1] Zürich – news - https://e.example/ü?q=1&r=2\n".encode()),
            ("annotations without any text", [
                chunk(None, annotations=[a1])], b"\n\n[1] Alpha - https://a.example/1\n"),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                result, _ = self.oneshot(stream_reply(sse(*events, usage_chunk())))
                self.assertSuccess(result, expected)


# Errors that arrive inside a stream after it has started, as the service sends them.
ERROR_EVENT_STRING_CODE = (
    b'data: {"id":"cmpl-abc123","object":"chat.completion.chunk","created":1234567890,'
    b'"model":"openai/gpt-4o","provider":"openai","error":{"code":"server_error","message":'
    b'"Provider disconnected unexpectedly"},"choices":[{"index":0,"delta":{"content":""},'
    b'"finish_reason":"error"}]}')
ERROR_EVENT_NUMERIC_CODE = (
    b'data: {"id":"gen-abc123","object":"chat.completion.chunk","created":1234567890,'
    b'"model":"openai/gpt-4o","provider":"OpenAI","error":{"code":429,"message":"Rate limit exceeded",'
    b'"metadata":{"error_type":"rate_limit_exceeded"}},"choices":[{"index":0,"delta":{"content":""},'
    b'"finish_reason":"error"}]}')
RATE_LIMIT_BODY = b"""{
  "error": {
    "code": 429,
    "message": "Rate limit exceeded",
    "metadata": {
      "error_type": "rate_limit_exceeded"
    }
  }
}
"""


class FailureTest(OneShotCase):
    def test_status_other_than_200(self):
        cases = [
            (error_reply(401, b'  {"error":"unauthorized"} \n'), b'error: HTTP 401: {"error":"unauthorized"}\n'),
            (error_reply(429, RATE_LIMIT_BODY), b"error: HTTP 429: " + RATE_LIMIT_BODY.strip() + b"\n"),
            (error_reply(500, b""), b"error: HTTP 500: \n"),
            (error_reply(400, "\u00a0\u2003\x0b\x0c Invalid model specified\r\n\u0085".encode()),
             b"error: HTTP 400: Invalid model specified\n"),
            (Reply(status=503, pieces=[b'{"error":', 0.05, b'{"code":503,', 0.05, b'"message":"busy"}}']),
             b'error: HTTP 503: {"error":{"code":503,"message":"busy"}}\n'),
            # the first mebibyte of an error body, and how much more its Content-Length gives
            (error_reply(502, b"e" * 1_500_000),
             b"error: HTTP 502: " + b"e" * (1 << 20) + " \u2026 (451424 more bytes)\n".encode()),
            (stream_reply(sse(chunk("X")), status=201),
             b"error: HTTP 201: " + sse(chunk("X")).strip() + b"\n"),
        ]
        for reply, stderr in cases:
            with self.subTest(status=reply.status):
                # 429, 502 and 503 would be tried again (see test_retries.py): here they are answered once
                result, requests = self.oneshot(reply, extra_env={"NUSK_RETRIES": "0"})
                self.assertFailure(result, b"\n", stderr)
                self.assertEqual(len(requests), 1)

    def test_connection_refused(self):
        port = free_port()
        result = self.nusk(["-p", "hello"], base_url=f"http://127.0.0.1:{port}")
        self.assertNoKeyLeak(result)
        self.assertFailurePrefix(
            result, b"\n", f'error: Post "http://127.0.0.1:{port}{PATH}": '.encode())

    def test_connection_cut_mid_stream(self):
        events = sse(chunk("partial ", annotations=[citation("https://a.example/")]), chunk("text"), done=False)
        for framing in ("chunked", "length"):
            with self.subTest(framing=framing):
                reply = Reply(headers=[("Content-Type", "text/event-stream")],
                              pieces=[*split(events, 40), 0.05], framing=framing, cut=True)
                result, _ = self.oneshot(reply)
                # the text so far stays, the citations are not printed
                self.assertFailurePrefix(result, b"partial text\n", b"error: ")

    def test_error_event_in_the_stream(self):
        cases = [
            ("string code", ERROR_EVENT_STRING_CODE, b"error: stream error: Provider disconnected unexpectedly\n"),
            ("numeric code", ERROR_EVENT_NUMERIC_CODE, b"error: stream error: Rate limit exceeded\n"),
            ("no message", {"error": {"code": 502, "metadata": {"b": 1, "a": [2]}},
                            "choices": [{"delta": {"content": ""}, "finish_reason": "error"}]},
             b'error: stream error: {"code":502,"metadata":{"a":[2],"b":1}}\n'),
            ("message not a string", {"error": {"message": 5, "code": "x"}, "choices": []},
             b'error: stream error: {"code":"x","message":5}\n'),
        ]
        for name, event, stderr in cases:
            with self.subTest(name):
                reply = stream_reply(sse(chunk("Hello", annotations=[citation("https://a.example/")]),
                                         chunk(" there"), event), 64)
                result, _ = self.oneshot(reply)
                self.assertFailure(result, b"Hello there\n", stderr)

    def test_event_line_length_limit(self):
        limit = 256 * 1024 * 1024 - 1  # bytes a line may hold before its "\n": as a record line

        def line_of(length: int) -> bytes:
            head, tail = b'data: {"pad":"', b'","choices":[{"delta":{"content":"big"}}]}'
            return head + b"p" * (length - len(head) - len(tail)) + tail

        fits = sse(chunk("before "), line_of(limit), chunk(" after"))
        too_long = sse(chunk("before "), line_of(limit + 1), chunk(" after"))
        self.assertEqual(len(line_of(limit)), limit)

        result, _ = self.oneshot(stream_reply(fits, 65536))
        self.assertSuccess(result, b"before big after\n")

        result, _ = self.oneshot(stream_reply(too_long, 65536))
        self.assertFailurePrefix(result, b"before \n", b"error: ")


if __name__ == "__main__":
    unittest.main()
