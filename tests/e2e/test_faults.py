"""A misbehaving service: refused and reset connections, stalls, drips,
over-long and malformed event lines, odd status answers and content types,
broken image answers, and replies that try to steer the terminal.

Every fault is tried in the one-shot mode (status 1, the text so far on
standard output, one error line on standard error) and in the interactive
mode through a pipe, where the error is printed, the loop goes on and the
failed turn leaves no trace in the next request. Ctrl-C and terminal output
are checked on a pseudo-terminal.
"""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, citation, sse, stream_reply, usage_chunk  # noqa: E402
from fault_service import CLOSE, RESET, RawService, drip, head  # noqa: E402
from harness import NuskCase, PipedProgram, binary, free_port, make_env, run_pty  # noqa: E402
from interactive_output import (  # noqa: E402
    DIM, RESET as UNDIM, SPIN, assistant, normalize, prompt, request_body, stats, user,
)
from pty_session import PtySession, session_env  # noqa: E402

P = prompt()
CHAT = "/api/v1/chat/completions"
IMAGE_MODEL = "google/gemini-2.5-flash-image"
P_IMAGE = prompt(IMAGE_MODEL)
FINE = [head(), sse(chunk("Fine."))]
MIB = 1024 * 1024


def event(content) -> bytes:
    """One raw event line carrying content as a JSON string written by hand."""
    return b'data: {"choices":[{"delta":{"content":"' + content + b'"}}]}\n\n'


def padded_line(length: int) -> bytes:
    """An event line of exactly length bytes (without its "\\n") whose text is "big"."""
    head_, tail = b'data: {"pad":"', b'","choices":[{"delta":{"content":"big"}}]}'
    return head_ + b"p" * (length - len(head_) - len(tail)) + tail


def error_line(pattern: bytes) -> "re.Pattern[bytes]":
    return re.compile(b"error: " + pattern + b"\n")


class Exactly:
    """An expected error line given literally (a pattern compiled from a
    message of megabytes would take the regular expression engine ages)."""

    def __init__(self, message: bytes):
        self.line = b"error: " + message + b"\n"

    def fullmatch(self, text: bytes):
        return True if text == self.line else None


NO_RETRIES = {"NUSK_RETRIES": "0"}
ANY_ERROR = rb"\S[^\n]*"
POST_ERROR = rb'Post "http://127\.0\.0\.1:\d+' + re.escape(CHAT.encode()) + rb'": \S[^\n]*'


class FaultCase(NuskCase):
    def oneshot(self, service, args=("-p", "hello"), **kw):
        result = self.nusk(list(args), base_url=service.base_url, **kw)
        self.assertNoKeyLeak(result)
        return result

    def talk(self, service, lines, args=(), extra_env=None):
        data = b"".join(line.encode() + b"\n" for line in lines)
        result = self.nusk(list(args), base_url=service.base_url, extra_env=extra_env, input=data)
        self.assertNoKeyLeak(result)
        result.stdout = normalize(result.stdout)
        return result

    def assertOneShotFailure(self, result, partial: bytes, error):
        self.assertEqual((result.status, result.stdout), (1, partial + b"\n"), str(result))
        self.assertIsNotNone(error.fullmatch(result.stderr), str(result))

    def assertInteractiveFailure(self, result, before: bytes, error, after: bytes):
        """Standard output is before, one error line, then after."""
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        out = result.stdout
        self.assertTrue(out.startswith(before) and out.endswith(after), str(result))
        self.assertIsNotNone(error.fullmatch(out[len(before):len(out) - len(after)]), str(result))


class ConnectionFaultTest(FaultCase):
    FAULTS = [
        # name, script, text printed before the failure, error message
        ("reset before the response head", [RESET], b"", POST_ERROR),
        ("closed before the response head", [CLOSE], b"", POST_ERROR),
        ("not an HTTP answer", [b"SSH-2.0-OpenSSH_9.2\r\n\r\n"], b"", POST_ERROR),
        ("reset right after the head", [head(), 0.05, RESET], b"", ANY_ERROR),
        ("reset in the middle of the stream",
         [head(), sse(chunk("partial "), chunk("text"), done=False), 0.05, RESET], b"partial text", ANY_ERROR),
        ("reset inside an event line",
         [head(), sse(chunk("partial"), done=False) + b'data: {"choices":[{"del', 0.05, RESET], b"partial",
         ANY_ERROR),
        ("chunked body cut inside a chunk",
         [head(extra=[("Transfer-Encoding", "chunked")]).replace(b"Connection: close\r\n", b""),
          b"%x\r\n%s\r\n" % (len(event(b"partial")), event(b"partial")), b"400\r\ndata: {", 0.05, CLOSE],
         b"partial", ANY_ERROR),
    ]

    def test_failures_print_the_error_and_keep_the_conversation(self):
        for name, script, partial, error in self.FAULTS:
            # a connection lost before the head would be tried again (see test_retries.py)
            env = NO_RETRIES if script[0] in (RESET, CLOSE) else None
            with self.subTest(name, mode="one-shot"):
                with RawService([script]) as service:
                    result = self.oneshot(service, extra_env=env)
                self.assertOneShotFailure(result, partial, error_line(error))
            with self.subTest(name, mode="interactive"):
                with RawService([script, FINE]) as service:
                    result = self.talk(service, ["first", "second", "/exit"], extra_env=env)
                    bodies = [r.body for r in service.requests]
                self.assertInteractiveFailure(result, P + b"\n" + SPIN + (partial + b"\n" if partial else b""),
                                              error_line(error), P + b"\n" + SPIN + b"Fine.\n" + P)
                self.assertEqual(bodies, [request_body([user("first")]), request_body([user("second")])])

    def test_refused_then_the_service_comes_up(self):
        port = free_port()
        program = PipedProgram([binary()], env=self.env(f"http://127.0.0.1:{port}"), cwd=self.work)
        self.addCleanup(program.kill)
        program.expect(P)
        started = time.monotonic()
        program.send(b"first\n")
        program.expect(P)
        # a refused connection is reported at once, not after the connect time-out
        self.assertLess(time.monotonic() - started, 10)
        with RawService([FINE], port=port) as service:
            program.send(b"second\n/exit\n")
            program.expect(P)
            status = program.finish()
            bodies = [r.body for r in service.requests]
        out = normalize(program.output)
        self.assertEqual((status, program.stderr), (0, b""))
        prefix = P + b"\n" + SPIN
        self.assertTrue(out.startswith(prefix), out)
        after = P + b"\n" + SPIN + b"Fine.\n" + P
        self.assertIsNotNone(re.fullmatch(rb'error: Post "http://127\.0\.0\.1:%d%s": \S[^\n]*\n'
                                          % (port, CHAT.encode()), out[len(prefix):-len(after)]), out)
        self.assertTrue(out.endswith(after), out)
        self.assertEqual(bodies, [request_body([user("second")])])


class AnswerFaultTest(FaultCase):
    def test_error_statuses(self):
        big = b"x" * (5 * 1000 * 1000)
        cases = [
            ("empty body", [head(500, "application/json")], b"HTTP 500: "),
            ("JSON body", [head(402, "application/json"), b'\n {"error":{"code":402,"message":"Out of credits"}}\r\n'],
             b'HTTP 402: {"error":{"code":402,"message":"Out of credits"}}'),
            # at most a mebibyte of an error body is read
            ("5 MB body", [head(503, "text/plain"), big[:MIB], 0.01, big[MIB:]],
             b"HTTP 503: " + big[:MIB] + " \u2026 (more not read)".encode()),
            ("no content type", [head(404, None), b"not here"], b"HTTP 404: not here"),
            # a failure while the body is read keeps the status and what arrived
            ("reset right after the head", [head(500, "application/json"), 0.05, RESET], b"HTTP 500: "),
            ("closed before the announced body",
             [head(502, "text/plain", extra=[("Content-Length", "100")]), 0.05, CLOSE], b"HTTP 502: "),
            ("closed inside the announced body",
             [head(503, "text/plain", extra=[("Content-Length", "100")]), b" busy, try ", 0.05, CLOSE],
             b"HTTP 503: busy, try"),
            ("chunked body cut before its first chunk",
             [head(500, "text/plain", extra=[("Transfer-Encoding", "chunked")]), 0.05, CLOSE], b"HTTP 500: "),
        ]
        for name, script, message in cases:
            error = Exactly(message)
            # 502 and 503 would be tried again (see test_retries.py)
            env = NO_RETRIES if message.startswith((b"HTTP 502", b"HTTP 503")) else None
            with self.subTest(name, mode="one-shot"):
                with RawService([script]) as service:
                    result = self.oneshot(service, extra_env=env)
                self.assertOneShotFailure(result, b"", error)
            with self.subTest(name, mode="interactive"):
                with RawService([script, FINE]) as service:
                    result = self.talk(service, ["first", "second", "/exit"], extra_env=env)
                    bodies = [r.body for r in service.requests]
                self.assertInteractiveFailure(result, P + b"\n" + SPIN, error, P + b"\n" + SPIN + b"Fine.\n" + P)
                self.assertEqual(bodies[1], request_body([user("second")]))

    def test_error_bodies_are_read_up_to_a_mebibyte(self):
        def length(n):
            return [("Content-Length", str(n))]
        text = "é".encode() * (MIB // 2)  # two bytes a character, so a cut could fall inside one
        cases = [
            ("a mebibyte, read whole", [head(500, "text/plain", length(MIB)), b"a" * MIB], b"a" * MIB),
            ("one byte more, length given", [head(500, "text/plain", length(MIB + 1)), b"a" * (MIB + 1)],
             b"a" * MIB + " \u2026 (1 more bytes)".encode()),
            ("one byte more, no length", [head(500, "text/plain"), b"a" * (MIB + 1)],
             b"a" * MIB + " \u2026 (more not read)".encode()),
            ("chunked", [head(500, "text/plain", [("Transfer-Encoding", "chunked")]),
                         b"%x\r\n%s\r\n0\r\n\r\n" % (3 * MIB, b"b" * 3 * MIB)],
             b"b" * MIB + " \u2026 (more not read)".encode()),
            ("cut at a character", [head(500, "text/plain", length(len(text) + 1)), b"x" + text],
             b"x" + text[:MIB - 2] + " \u2026 (%d more bytes)".encode() % (len(text) + 1 - (MIB - 1))),
            # nothing after the first mebibyte is waited for
            ("a stall after the first mebibyte", [head(500, "text/plain", length(3 * MIB)), b"c" * (MIB + 5), 30],
             b"c" * MIB + " \u2026 (%d more bytes)".encode() % (2 * MIB)),
        ]
        for name, script, message in cases:
            with self.subTest(name):
                with RawService([script]) as service:
                    started = time.monotonic()
                    result = self.oneshot(service)
                    took = time.monotonic() - started
                self.assertOneShotFailure(result, b"", Exactly(b"HTTP 500: " + message))
                self.assertLess(took, 10)
        # the image answer says it the same way
        with RawService([[head(500, "text/plain", length(2 * MIB)), b"d" * 2 * MIB]]) as service:
            result = self.oneshot(service, args=["-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"])
        self.assertEqual((result.status, result.stdout), (1, b""), str(result))
        self.assertTrue(Exactly(b"HTTP 500: " + b"d" * MIB + " \u2026 (%d more bytes)".encode() % MIB).fullmatch(
            result.stderr), str(result))

    def test_odd_answers_that_still_succeed(self):
        nested = b'data: {"x":' + b"[" * 500_000 + b"]" * 500_000 + b',"choices":[]}\n\n'
        cases = [
            # name, script, reply text
            ("no [DONE], the body ends at close", [head(), sse(chunk("Hel"), chunk("lo"), done=False)], "Hello"),
            ("no [DONE], last line without its newline",
             [head(), sse(chunk("Hel"), done=False) + event(b"lo").rstrip(b"\n")], "Hello"),
            ("content type text/html", [head(content_type="text/html; charset=utf-8"), sse(chunk("Hello"))],
             "Hello"),
            ("content type application/json", [head(content_type="application/json"), sse(chunk("Hello"))],
             "Hello"),
            ("no content type", [head(content_type=None), sse(chunk("Hello"))], "Hello"),
            ("one byte every 10 ms, head included",
             drip(head() + event(b"Hi") + event(b" there") + b"data: [DONE]\n", 0.01), "Hi there"),
            ("an event line of 3 MiB, as one holding a generated picture",
             [head(), event(b"before "), padded_line(3 * MIB) + b"\n", event(b" after")], "before big after"),
            ("undecodable lines and values of the wrong type are skipped", [head(), sse(
                "data: {not json", 'data: {"choices":[{"delta":{"content":5}}]}',
                {"choices": {"delta": {"content": "X"}}},
                {"choices": [{"delta": {"content": "X"}}], "usage": {"prompt_tokens": "12", "completion_tokens": "3",
                                                                     "total_tokens": "15", "cost": "0.1"}},
                'data: {"choices":[{"delta":{"content":"X"}}],"usage":{"prompt_tokens":18446744073709551616,'
                '"completion_tokens":1,"total_tokens":1,"cost":0}}',
                chunk("A"), {"choices": [{"delta": {"content": ["X"]}}]}, chunk("B"))], "AB"),
            ("a line nested 500,000 deep", [head(), nested, sse(chunk("ok"))], "ok"),
            ("invalid UTF-8 and NUL characters",
             [head(), event(b"a\xffb\xe2\x82\\u0000c"), event(b"\\u0000")], "a\ufffdb\ufffd\ufffd\0c\0"),
        ]
        for name, script, text in cases:
            expected = text.encode()
            with self.subTest(name, mode="one-shot"):
                with RawService([script]) as service:
                    result = self.oneshot(service)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, expected + b"\n", b""),
                                 str(result))
            with self.subTest(name, mode="interactive"):
                with RawService([script, FINE]) as service:
                    result = self.talk(service, ["first", "second", "/exit"])
                    bodies = [r.body for r in service.requests]
                # no statistics: no usage event was well formed
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (0, P + b"\n" + SPIN + expected + b"\n" + P + b"\n" + SPIN + b"Fine.\n" + P, b""),
                                 str(result))
                self.assertEqual(bodies[1], request_body([user("first"), assistant(text), user("second")]))

    def test_event_line_over_256_mib(self):
        hold = 10.0  # the service keeps the connection open this long
        cases = [
            ("one byte over, then more events", [head(), event(b"before "), padded_line(256 * MIB) + b"\n",
                                                 event(b" after"), hold]),
            ("257 MiB without a line end", [head(), event(b"before "), b"data: " + b"x" * (257 * MIB), hold]),
        ]
        error = Exactly(b"line too long")
        for name, script in cases:
            with self.subTest(name, mode="one-shot"):
                with RawService([script]) as service:
                    started = time.monotonic()
                    result = self.oneshot(service)
                    elapsed = time.monotonic() - started
                self.assertOneShotFailure(result, b"before ", error)
                self.assertLess(elapsed, hold - 2, "the program waited for the end of the over-long line")
            with self.subTest(name, mode="interactive"):
                with RawService([script, FINE]) as service:
                    started = time.monotonic()
                    result = self.talk(service, ["first", "second", "/exit"])
                    elapsed = time.monotonic() - started
                    bodies = [r.body for r in service.requests]
                self.assertInteractiveFailure(result, P + b"\n" + SPIN + b"before \n", error,
                                              P + b"\n" + SPIN + b"Fine.\n" + P)
                self.assertEqual(bodies[1], request_body([user("second")]))
                self.assertLess(elapsed, hold - 2, "the program waited for the end of the over-long line")


class StallTest(FaultCase):
    """A service that stops sending: Ctrl-C gives the prompt back at once."""

    STALL = 10.0

    def test_ctrl_c_during_a_stall(self):
        service = RawService([
            [self.STALL],                                        # accepted, never answered
            [head(), self.STALL],                                # head, then nothing
            [head(), sse(chunk("Partial line\nmore "), done=False), self.STALL],   # some text, then nothing
            FINE,
        ]).start()
        self.addCleanup(service.stop)
        env = session_env(make_env(self.home, service.base_url), self.home)
        term = PtySession([], env=env, cwd=self.work)
        self.addCleanup(term.close)
        term.expect(P)
        for i, (line, partial) in enumerate([(b"one", b""), (b"two", b""), (b"three", b"Partial line\nmore\n\n")]):
            with self.subTest(line=line):
                term.send(line + b"\r")
                term.expect(line + b"\n")
                start = term.position
                service.wait_requests(i + 1)
                if partial:
                    term.expect(b"Partial line\n")
                time.sleep(0.2)  # well into the stall
                pressed = time.monotonic()
                term.interrupt()
                term.expect(b"[cancelled]\n", timeout=2)
                self.assertLess(time.monotonic() - pressed, 2.0)
                term.expect(P, timeout=2)
                self.assertEqual(normalize(term.since(start)).replace(b"^C", b""),
                                 b"\n" + SPIN + partial + b"[cancelled]\n" + P)
        term.send(b"four\r")
        term.expect(b"Fine.\n")
        term.expect(P)
        term.eof()
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.stderr, b"")
        # the cancelled turns are kept, the partial reply with its text
        self.assertEqual(service.requests[3].body, request_body(
            [user("one"), user("two"), user("three"), assistant("Partial line\nmore "), user("four")]))

    def test_one_shot_ends_at_once_on_interrupt(self):
        with RawService([[head(), sse(chunk("Partial "), done=False), self.STALL]]) as service:
            program = PipedProgram([binary(), "-p", "hello"], env=self.env(service.base_url), cwd=self.work)
            self.addCleanup(program.kill)
            program.expect(b"Partial ")
            pressed = time.monotonic()
            program.proc.send_signal(signal.SIGINT)
            status = program.finish(timeout=5)
            self.assertLess(time.monotonic() - pressed, 2.0)
        self.assertEqual((status, program.output, program.stderr), (-signal.SIGINT, b"Partial ", b""))


# ---------------------------------------------------------------------------
# Replies that try to steer the terminal.

HOSTILE = "T\x1b]0;pwned\x07 C\x1b[2J K\x1b]52;c;ZXZpbA==\x07 N\x00 D\x7f S\u009b31m B\x08 E\x1b"
SHOWN = "T^[]0;pwned^G C^[[2J K^[]52;c;ZXZpbA==^G N^@ D^? SM-^[31m B^H E^["
HOSTILE_REPLY = [HOSTILE + "\n", "```sh\n" + HOSTILE + "\n```\n", "tail " + HOSTILE]
SHOWN_REPLY = SHOWN + "\n```sh\n" + SHOWN + "\n```\ntail " + SHOWN + "\n"
HOSTILE_CITE = citation("https://e.example/\x1b[2J", "News \x1b]0;pwned\x07")
SHOWN_CITE = "\n[1] News ^[]0;pwned^G - https://e.example/^[[2J\n"
RAW_CITE = "\n[1] News \x1b]0;pwned\x07 - https://e.example/\x1b[2J\n"


def hostile_stream(usage_model=None) -> Reply:
    events = [chunk(t) for t in HOSTILE_REPLY] + [chunk(None, annotations=[HOSTILE_CITE])]
    if usage_model:
        event_ = usage_chunk(10, 2, 0.0001)
        event_["model"] = usage_model
        events.append(event_)
    return stream_reply(sse(*events), 17)


class TerminalSafetyTest(FaultCase):
    def test_one_shot_reply_on_a_terminal_is_inert(self):
        cases = [
            ("reply, code block and citation", hostile_stream(), (SHOWN_REPLY + "\n" + SHOWN_CITE).encode()),
            ("invalid UTF-8 and NUL", stream_reply(event(b"a\xffb\\u0000c")), "a\ufffdb^@c\n\n".encode()),
        ]
        for name, reply, shown in cases:
            with self.subTest(name):
                with FakeService([reply]) as service:
                    result = self.nusk_pty(["-p", "hi"], base_url=service.base_url)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, shown, b""), str(result))

    def test_pipes_get_the_bytes_unchanged(self):
        raw = "".join(HOSTILE_REPLY).encode() + b"\n" + RAW_CITE.encode()
        with FakeService([hostile_stream()]) as service:
            result = self.oneshot(service)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, raw, b""), str(result))
        with FakeService([hostile_stream()]) as service:
            result = self.talk(service, ["hi", "/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, P + b"\n" + SPIN + raw + P, b""),
                         str(result))

    def test_one_shot_error_on_a_terminal(self):
        body = b"bad \x1b]0;pwned\x07 \x1b[2J \xc2\x9b"
        # standard error on the terminal: shown inert
        with FakeService([Reply(status=500, pieces=[body], framing="length")]) as service:
            result = run_pty(["-p", "hi"], env=self.env(service.base_url), cwd=self.work, stderr_too=True)
        self.assertEqual((result.status, result.stdout), (1, b"\nerror: HTTP 500: bad ^[]0;pwned^G ^[[2J M-^[\n"))
        # standard error on a pipe: as it came, though standard output is a terminal
        with FakeService([Reply(status=500, pieces=[body], framing="length")]) as service:
            result = self.nusk_pty(["-p", "hi"], base_url=service.base_url)
        self.assertEqual((result.status, result.stdout, result.stderr), (1, b"\n", b"error: HTTP 500: " + body + b"\n"))

    def test_interactive_reply_error_and_statistics_on_a_terminal(self):
        evil_model = "x-ai/grok\x1b]0;pwned\x07"
        service = FakeService([hostile_stream(evil_model),
                               Reply(status=500, pieces=[b"\x1b[2J\x1b]52;c;ZXZpbA==\x07gone"], framing="length")])
        service.start()
        self.addCleanup(service.stop)
        env = session_env(make_env(self.home, service.base_url), self.home)
        term = PtySession([], env=env, cwd=self.work)
        self.addCleanup(term.close)
        term.expect(P)
        shown_stats = stats("last:    in 10  out 2  $0.0001  {secs}s  via x-ai/grok^[]0;pwned^G",
                            "session: in 10  out 2  $0.0001  1 reqs  ctx 12/1,000,000 (0%)")
        for line, shown in [(b"hi", SHOWN_REPLY.encode() + b"\n" + SHOWN_CITE.encode() + shown_stats),
                            (b"again", b"error: HTTP 500: ^[[2J^[]52;c;ZXZpbA==^Ggone\n")]:
            with self.subTest(line=line):
                term.send(line + b"\r")
                term.expect(line + b"\n")
                start = term.position
                term.expect(P)
                printed = term.since(start)
                self.assertEqual(normalize(printed), b"\n" + SPIN + shown + P)
                # the only escape sequences are the program's own dimming
                self.assertNotIn(b"\x1b", printed.replace(DIM, b"").replace(UNDIM, b""))
                self.assertNotIn(b"\x07", printed)
        term.eof()
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.stderr, b"")


# ---------------------------------------------------------------------------
# The image endpoint.


def image_doc(data: str) -> bytes:
    return b'{"created":1,"data":[{"b64_json":"' + data.encode() + b'","media_type":"image/png"}]}'


class ImageFaultTest(FaultCase):
    def test_broken_image_answers(self):
        json_head = head(content_type="application/json")
        cases = [
            # name, script, error message
            ("reset before the head", [RESET],
             rb'Post "http://127\.0\.0\.1:\d+/api/v1/images": \S[^\n]*'),
            ("reset inside the body", [json_head, image_doc("QUJD")[:30], 0.05, RESET], ANY_ERROR),
            ("body ends inside the document", [json_head, image_doc("QUJD")[:30]], ANY_ERROR),
            ("empty body", [json_head], ANY_ERROR),
            ("error status with a 5 MB body", [head(500, "text/plain"), b"y" * 5_000_000],
             Exactly(b"HTTP 500: " + b"y" * MIB + " \u2026 (more not read)".encode())),
            ("no picture", [json_head, b'{"created":1,"data":[]}'], Exactly(b"no images returned")),
            ("error status, reset right after the head", [head(500, "text/plain"), 0.05, RESET],
             Exactly(b"HTTP 500: ")),
            ("error status, closed inside the announced body",
             [head(429, "text/plain", extra=[("Content-Length", "100")]), b"slow down ", 0.05, CLOSE],
             Exactly(b"HTTP 429: slow down")),
            ("reset after a number that may be cut short", [json_head, b"12", 0.05, RESET], ANY_ERROR),
            ("closed inside the announced document",
             [head(content_type="application/json", extra=[("Content-Length", "500")]), image_doc("QUJD")[:30],
              0.05, CLOSE], ANY_ERROR),
        ]
        good = [json_head, image_doc("QUJD")]
        for name, script, error in cases:
            # an image request refused with 429 would be tried again (see test_retries.py)
            env = NO_RETRIES if isinstance(error, Exactly) and error.line.startswith(b"error: HTTP 429") else {}
            if isinstance(error, bytes):
                error = error_line(error)
            with self.subTest(name, mode="one-shot"):
                with RawService([script]) as service:
                    result = self.oneshot(service, args=["-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"],
                                          extra_env=env)
                self.assertEqual((result.status, result.stdout), (1, b""), str(result))
                self.assertIsNotNone(error.fullmatch(result.stderr), str(result))
                self.assertEqual(os.listdir(self.work), [])
            with self.subTest(name, mode="interactive"):
                with RawService([script, good]) as service:
                    result = self.talk(service, ["a cat", "again", "/exit"], args=["-m", IMAGE_MODEL],
                                       extra_env={"NUSK_FORCE_KITTY": "1", **env})
                    bodies = [r.body for r in service.requests]
                self.assertInteractiveFailure(result, P_IMAGE + b"\n" + SPIN, error,
                                              P_IMAGE + b"\n" + SPIN + b"\x1b_Ga=T,f=100,m=0;QUJD\x1b\\\n" + P_IMAGE)
                # nothing was recorded: the second prompt has no previous picture
                self.assertEqual(bodies[1], b'{"model":"google/gemini-2.5-flash-image","prompt":"again",'
                                            b'"output_format":"png"}')
                self.assertEqual(os.listdir(self.work), [])

    def test_complete_answer_then_a_dropped_connection(self):
        cases = [
            ("reset after the document", [head(content_type="application/json"), image_doc("QUJD"), 0.05, RESET]),
            ("closed before the announced length",
             [head(content_type="application/json", extra=[("Content-Length", "500")]), image_doc("QUJD"), 0.05,
              CLOSE]),
            ("reset after the document and the start of another",
             [head(content_type="application/json"), image_doc("QUJD") + b'\n{"created":2,"da', 0.05, RESET]),
            ("chunked body cut after the document",
             [head(content_type="application/json", extra=[("Transfer-Encoding", "chunked")]),
              b"%x\r\n%s\r\n" % (len(image_doc("QUJD")), image_doc("QUJD")), 0.05, CLOSE]),
        ]
        for name, script in cases:
            with self.subTest(name, mode="one-shot"):
                with RawService([script]) as service:
                    result = self.oneshot(service, args=["-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"])
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"saved out.png\n", b""),
                                 str(result))
                with open(os.path.join(self.work, "out.png"), "rb") as f:
                    self.assertEqual(f.read(), b"ABC")
                os.remove(os.path.join(self.work, "out.png"))
            with self.subTest(name, mode="interactive"):
                with RawService([script]) as service:
                    result = self.talk(service, ["a cat", "/exit"], args=["-m", IMAGE_MODEL],
                                       extra_env={"NUSK_FORCE_KITTY": "1"})
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))
                self.assertEqual(result.stdout, P_IMAGE + b"\n" + SPIN + b"\x1b_Ga=T,f=100,m=0;QUJD\x1b\\\n" + P_IMAGE,
                                 str(result))

    def test_answers_up_to_255_mebibytes(self):
        # The largest answer read whole (white space after its document counts), and one byte more,
        # which is not read to its end.
        largest = image_doc("QUJD")
        largest += b" " * (255 * MIB - len(largest))
        json_head = head(content_type="application/json")
        for name, body, expected in [
            ("255 MiB", largest, (0, b"saved out.png\n", b"")),
            ("one byte more", largest + b" ", (1, b"", b"error: decoding the answer: more than 255 MiB\n")),
        ]:
            with self.subTest(name):
                with RawService([[json_head, body]]) as service:
                    result = self.oneshot(service, args=["-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"])
                self.assertEqual((result.status, result.stdout, result.stderr), expected)
                if result.status == 0:
                    os.remove(os.path.join(self.work, "out.png"))
                self.assertEqual(os.listdir(self.work), [])

    def test_bad_base64_writes_no_file(self):
        json_head = head(content_type="application/json")
        error = error_line(rb"decoding base64: illegal base64 data at input byte \d+")
        for data in ("QUJ", "QUJDRA=", "QUJD\\u00e9QUJD", "QUJD\\u0000QUJD", "data:image/png;base64,QUJD"):
            with self.subTest(data=data):
                with RawService([[json_head, image_doc(data)]]) as service:
                    result = self.oneshot(service, args=["-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"])
                self.assertEqual((result.status, result.stdout), (1, b""), str(result))
                self.assertIsNotNone(error.fullmatch(result.stderr), str(result))
                self.assertEqual(os.listdir(self.work), [])


if __name__ == "__main__":
    unittest.main()
