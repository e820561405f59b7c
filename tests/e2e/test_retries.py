"""Requests the service turns away before answering are tried again.

A chat request is retried on 408, 429, 502, 503, 504, 524 and 529 and on a
connection reset or closed before the answer head; an image request on 429
and 503 only. The wait is the answer's Retry-After (seconds or an HTTP date),
else about 1 s and then 3 s; a Retry-After above 30 s is not waited for.
NUSK_RETRIES sets the number of further tries (default 2). The waits here are
kept at about a second, and checked from the times the requests arrived.
"""

import email.utils
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, error_reply, sse, stream_reply, usage_chunk  # noqa: E402
from fault_service import CLOSE, RESET, RawService, head  # noqa: E402
from harness import NuskCase, PipedProgram, binary, free_port  # noqa: E402
from interactive_output import (  # noqa: E402
    DIM, RESET as UNDIM, SPIN, normalize, prompt, request_body, stats, user,
)

P = prompt()
CHAT = "/api/v1/chat/completions"
IMAGE_MODEL = "google/gemini-2.5-flash-image"
P_IMAGE = prompt(IMAGE_MODEL)
BUSY = b'{"error":{"code":503,"message":"busy"}}'
RATE = b'{"error":{"code":429,"message":"Rate limit exceeded"}}'
RETRIED = (408, 429, 502, 503, 504, 524, 529)


def busy(status=503, body=BUSY, retry_after="1") -> Reply:
    headers = [("Retry-After", retry_after)] if retry_after is not None else []
    return error_reply(status, body, headers=headers)


def fine(text="Fine.") -> Reply:
    return stream_reply(sse(chunk(text)))


def notice(cause: bytes, seconds: int, attempt: int, tries: int = 3) -> bytes:
    return cause + b": retrying in %ds (try %d of %d)\n" % (seconds, attempt, tries)


def gaps(requests) -> list:
    return [later.time - earlier.time for earlier, later in zip(requests, requests[1:])]


def image_answer(data: str = "QUJD") -> Reply:
    body = b'{"created":1,"data":[{"b64_json":"' + data.encode() + b'","media_type":"image/png"}]}'
    return Reply(headers=[("Content-Type", "application/json")], pieces=[body], framing="length")


class RetryCase(NuskCase):
    def oneshot(self, *replies, args=("-p", "hello"), env=None, timeout=20):
        with FakeService(replies) as service:
            result = self.nusk(list(args), base_url=service.base_url, extra_env=env, timeout=timeout)
            requests = service.requests
        return result, requests

    def assertWaits(self, requests, waits):
        """The pauses between the requests, each within (low, high) seconds:
        generous bounds, for a busy machine."""
        measured = gaps(requests)
        self.assertEqual(len(measured), len(waits), measured)
        for got, (low, high) in zip(measured, waits):
            self.assertTrue(low <= got <= high, f"waits {measured}, expected {waits}")


class OneShotRetryTest(RetryCase):
    def test_retry_after_in_seconds_then_success(self):
        result, requests = self.oneshot(busy(retry_after="1"), fine())
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, b"Fine.\n", notice(b"HTTP 503", 1, 2)), str(result))
        self.assertEqual(len({r.body for r in requests}), 1)  # the same request again
        self.assertWaits(requests, [(0.95, 4)])

    def test_retry_after_as_an_http_date(self):
        # A date two seconds ahead: the notice rounds the wait to the nearest second, and the wait
        # ends at that moment.
        when = email.utils.formatdate(time.time() + 2, usegmt=True)
        result, requests = self.oneshot(busy(429, RATE, retry_after=when), fine())
        self.assertEqual(result.status, 0, str(result))
        self.assertIsNotNone(re.fullmatch(rb"HTTP 429: retrying in [1-3]s \(try 2 of 3\)\n", result.stderr),
                             str(result))
        self.assertWaits(requests, [(0.5, 4)])

    def test_without_retry_after_the_first_wait_is_about_a_second(self):
        result, requests = self.oneshot(busy(502, b"bad gateway", retry_after=None), fine())
        self.assertEqual((result.status, result.stdout), (0, b"Fine.\n"), str(result))
        # 1 s with up to 20% either way, rounded to the nearest second
        self.assertIsNotNone(re.fullmatch(rb"HTTP 502: retrying in [12]s \(try 2 of 3\)\n", result.stderr),
                             str(result))
        self.assertWaits(requests, [(0.75, 4)])

    def test_every_retried_status(self):
        for status in RETRIED:
            with self.subTest(status=status):
                result, requests = self.oneshot(busy(status, b"no", retry_after="0"), fine())
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (0, b"Fine.\n", notice(b"HTTP %d" % status, 0, 2)), str(result))
                self.assertEqual(len(requests), 2)

    def test_three_failures_print_the_last_error(self):
        result, requests = self.oneshot(busy(body=b"first"), busy(body=b"second"), busy(body=b"third"))
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"\n", notice(b"HTTP 503", 1, 2) + notice(b"HTTP 503", 1, 3) + b"error: HTTP 503: third\n"),
                         str(result))
        self.assertWaits(requests, [(0.95, 4), (0.95, 4)])

    def test_retry_after_beyond_thirty_seconds_is_not_waited_for(self):
        for value in ("31", "3600", email.utils.formatdate(time.time() + 120, usegmt=True)):
            with self.subTest(retry_after=value):
                started = time.monotonic()
                result, requests = self.oneshot(busy(429, RATE, retry_after=value), fine())
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"\n", b"error: HTTP 429: " + RATE + b"\n"), str(result))
                self.assertEqual(len(requests), 1)
                self.assertLess(time.monotonic() - started, 10)

    def test_statuses_that_are_not_retried(self):
        for status in (400, 401, 402, 404, 500):
            with self.subTest(status=status):
                result, requests = self.oneshot(busy(status, b"nope"), fine())
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"\n", b"error: HTTP %d: nope\n" % status), str(result))
                self.assertEqual(len(requests), 1)

    def test_retries_can_be_turned_off_or_raised(self):
        result, requests = self.oneshot(busy(), fine(), env={"NUSK_RETRIES": "0"})
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"\n", b"error: HTTP 503: " + BUSY + b"\n"), str(result))
        self.assertEqual(len(requests), 1)

        replies = [busy(retry_after="0") for _ in range(4)] + [fine()]
        result, requests = self.oneshot(*replies, env={"NUSK_RETRIES": "4"})
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, b"Fine.\n", b"".join(notice(b"HTTP 503", 0, k, 5) for k in range(2, 6))), str(result))
        self.assertEqual(len(requests), 5)

    def test_no_retry_once_a_200_head_has_arrived(self):
        cut = Reply(headers=[("Content-Type", "text/event-stream")], pieces=[sse(chunk("partial"), done=False), 0.05],
                    cut=True)
        result, requests = self.oneshot(cut, fine())
        self.assertEqual((result.status, result.stdout), (1, b"partial\n"), str(result))
        self.assertTrue(result.stderr.startswith(b"error: ") and b"retrying" not in result.stderr, str(result))
        self.assertEqual(len(requests), 1)
        # reset right after the head, before any body byte
        with RawService([[head(), 0.05, RESET], [head(), sse(chunk("Fine."))]]) as service:
            result = self.nusk(["-p", "hello"], base_url=service.base_url)
            count = len(service.requests)
        self.assertEqual((result.status, result.stdout), (1, b"\n"), str(result))
        self.assertNotIn(b"retrying", result.stderr)
        self.assertEqual(count, 1)

    def test_connection_lost_before_the_head_is_retried(self):
        post = rb'Post "http://127\.0\.0\.1:\d+' + re.escape(CHAT.encode()) + rb'": [^\n]*'
        for name, script in (("reset", [RESET]), ("closed", [CLOSE])):
            with self.subTest(name):
                with RawService([script, [head(), sse(chunk("Fine."))]]) as service:
                    result = self.nusk(["-p", "hello"], base_url=service.base_url)
                    requests = service.requests
                self.assertEqual((result.status, result.stdout), (0, b"Fine.\n"), str(result))
                self.assertIsNotNone(re.fullmatch(post + rb": retrying in [12]s \(try 2 of 3\)\n", result.stderr),
                                     str(result))
                self.assertWaits(requests, [(0.75, 4)])
        # lost on the last try too: that error as it reads without retries
        with RawService([[RESET], [CLOSE]]) as service:
            result = self.nusk(["-p", "hello"], base_url=service.base_url, extra_env={"NUSK_RETRIES": "1"})
        lines = result.stderr.splitlines(keepends=True)
        self.assertEqual((result.status, result.stdout, len(lines)), (1, b"\n", 2), str(result))
        self.assertIsNotNone(re.fullmatch(post + rb": retrying in [12]s \(try 2 of 2\)\n", lines[0]), str(result))
        self.assertIsNotNone(re.fullmatch(rb"error: " + post + rb"\n", lines[1]), str(result))

    def test_a_password_in_the_address_is_never_shown(self):
        with RawService([[RESET], [RESET], [RESET]]) as service:
            base = service.base_url.replace("http://", "http://someone:hunter2@")
            masked = re.escape(service.base_url.replace("http://", "http://***@").encode())
            result = self.nusk(["-p", "hello"], base_url=base)
        post = rb'Post "' + masked + re.escape(CHAT.encode()) + rb'": [^\n]*'
        self.assertIsNotNone(re.fullmatch(post + rb": retrying in [12]s \(try 2 of 3\)\n"
                                          + post + rb": retrying in [2-4]s \(try 3 of 3\)\n"
                                          + rb"error: " + post + rb"\n", result.stderr), str(result))
        self.assertNotIn(b"hunter2", result.stdout + result.stderr)
        # a connection refused, and a model list that cannot be fetched
        base = f"http://someone:hunter2@127.0.0.1:{free_port()}"
        for args, lines, status in ((["-p", "hello"], None, 1), ([], b"/models all\n/exit\n", 0)):
            with self.subTest(args=args):
                result = self.nusk(args, base_url=base, input=lines)
                self.assertEqual(result.status, status, str(result))
                self.assertIn(b'"http://***@127.0.0.1:', result.stdout + result.stderr)
                self.assertNotIn(b"hunter2", result.stdout + result.stderr)

    def test_refused_connection_is_not_retried(self):
        port = free_port()
        started = time.monotonic()
        result = self.nusk(["-p", "hello"], base_url=f"http://127.0.0.1:{port}")
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual((result.status, result.stdout), (1, b"\n"), str(result))
        self.assertIsNotNone(re.fullmatch(rb'error: Post "[^\n]*"[^\n]*\n', result.stderr), str(result))

    def test_ctrl_c_during_the_wait_ends_the_program(self):
        with FakeService([busy(retry_after="20"), fine()]) as service:
            program = PipedProgram([binary(), "-p", "hello"], env=self.env(service.base_url), cwd=self.work)
            self.addCleanup(program.kill)
            service.wait_requests(1)
            deadline = time.monotonic() + 10
            while b"\n" not in program.stderr and time.monotonic() < deadline:
                time.sleep(0.02)
            pressed = time.monotonic()
            program.proc.send_signal(signal.SIGINT)
            status = program.finish(timeout=5)
            self.assertLess(time.monotonic() - pressed, 2.0)
            count = len(service.requests)
        self.assertEqual((status, program.output, program.stderr),
                         (-signal.SIGINT, b"", notice(b"HTTP 503", 20, 2)))
        self.assertEqual(count, 1)


class ImageRetryTest(RetryCase):
    ARGS = ("-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png")

    def test_only_429_and_503_are_retried(self):
        for status, wait in ((429, 1), (503, 0)):
            with self.subTest(status=status):
                result, requests = self.oneshot(busy(status, b"later", str(wait)), image_answer(), args=self.ARGS)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (0, b"saved out.png\n", notice(b"HTTP %d" % status, wait, 2)), str(result))
                self.assertEqual([r.path for r in requests], ["/api/v1/images"] * 2)
                self.assertWaits(requests, [(wait * 0.95, wait + 3)])
                os.remove(os.path.join(self.work, "out.png"))
        for status in (408, 500, 502, 504, 529):
            with self.subTest(status=status):
                result, requests = self.oneshot(busy(status, b"gone"), image_answer(), args=self.ARGS)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"", b"error: HTTP %d: gone\n" % status), str(result))
                self.assertEqual(len(requests), 1)
        with RawService([[RESET], [head(content_type="application/json"), b'{"created":1,"data":[]}']]) as service:
            result = self.nusk(list(self.ARGS), base_url=service.base_url)
            count = len(service.requests)
        self.assertEqual(result.status, 1, str(result))
        self.assertNotIn(b"retrying", result.stderr)
        self.assertEqual(count, 1)

    def test_interactive_image_retry_between_spinners(self):
        with FakeService([busy(429, b"later"), image_answer()]) as service:
            result = self.nusk(["-m", IMAGE_MODEL], base_url=service.base_url, input=b"a cat\n/exit\n",
                               extra_env={"NUSK_FORCE_KITTY": "1"})
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(normalize(result.stdout),
                         P_IMAGE + b"\n" + SPIN + DIM + b"HTTP 429: retrying in 1s (try 2 of 3)" + UNDIM + b"\n" + SPIN
                         + b"\x1b_Ga=T,f=100,m=0;QUJD\x1b\\\n" + P_IMAGE)


class InteractiveRetryTest(RetryCase):
    def talk(self, replies, lines, env=None):
        with FakeService(replies) as service:
            result = self.nusk([], base_url=service.base_url, extra_env=env,
                               input=b"".join(line.encode() + b"\n" for line in lines))
            requests = service.requests
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        return normalize(result.stdout), requests

    def test_the_notice_stands_dim_between_two_spinners(self):
        usage = stream_reply(sse(chunk("Fine."), usage_chunk(12, 3, 0.00042)))
        out, requests = self.talk([busy(), usage], ["hello", "/exit"])
        self.assertEqual(out, P + b"\n" + SPIN + DIM + b"HTTP 503: retrying in 1s (try 2 of 3)" + UNDIM + b"\n"
                         + SPIN + b"Fine.\n"
                         + stats("last:    in 12  out 3  $0.0004  {secs}s  via openai/gpt-4o",
                                 "session: in 12  out 3  $0.0004  1 reqs  ctx 15/1,000,000 (0%)") + P)
        self.assertWaits(requests, [(0.95, 4)])

    def test_last_failure_is_reported_and_nothing_recorded(self):
        out, requests = self.talk([busy(retry_after="0"), busy(retry_after="0"), busy(body=b"third"), fine("ok")],
                                  ["first", "second", "/exit"])
        retry = [DIM + b"HTTP 503: retrying in 0s (try %d of 3)" % k + UNDIM + b"\n" + SPIN for k in (2, 3)]
        self.assertEqual(out, P + b"\n" + SPIN + b"".join(retry) + b"error: HTTP 503: third\n"
                         + P + b"\n" + SPIN + b"ok\n" + P)
        self.assertEqual(requests[3].body, request_body([user("second")]))

    def test_retries_off(self):
        out, requests = self.talk([busy(), fine("ok")], ["first", "/exit"], env={"NUSK_RETRIES": "0"})
        self.assertEqual(out, P + b"\n" + SPIN + b"error: HTTP 503: " + BUSY + b"\n" + P)
        self.assertEqual(len(requests), 1)

    def test_ctrl_c_during_the_wait_cancels_like_before_the_first_text(self):
        with FakeService([busy(retry_after="20"), fine("ok")]) as service:
            program = PipedProgram([binary()], env=self.env(service.base_url), cwd=self.work)
            self.addCleanup(program.kill)
            program.expect(P)
            program.send(b"first\n")
            program.expect(b"(try 2 of 3)" + UNDIM + b"\n")
            pressed = time.monotonic()
            program.proc.send_signal(signal.SIGINT)
            program.expect(b"[cancelled]\n", timeout=5)
            self.assertLess(time.monotonic() - pressed, 2.0)
            program.expect(P)
            program.send(b"second\n/exit\n")
            status = program.finish()
            requests = service.requests
        self.assertEqual((status, program.stderr), (0, b""))
        self.assertEqual(normalize(program.output),
                         P + b"\n" + SPIN + DIM + b"HTTP 503: retrying in 20s (try 2 of 3)" + UNDIM + b"\n" + SPIN
                         + b"[cancelled]\n" + P + b"\n" + SPIN + b"ok\n" + P)
        # the cancelled prompt stays in the conversation without a reply, as when cancelled before any text
        self.assertEqual([r.body for r in requests],
                         [request_body([user("first")]), request_body([user("first"), user("second")])])


class RetrySettingTest(RetryCase):
    def test_bad_values_are_refused_at_start_up(self):
        cases = [("11", ["-p", "hello"]), ("-1", ["-p", "hello"]), ("1.5", ["-p", "hello"]), (" 2", []), ("two", [])]
        for value, args in cases:
            with self.subTest(value=value, args=args):
                with FakeService([fine()]) as service:
                    result = self.nusk(args, base_url=service.base_url, extra_env={"NUSK_RETRIES": value},
                                       input=b"hello\n")
                    count = len(service.requests)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"", b'NUSK_RETRIES must be a whole number from 0 to 10, not "%s"\n'
                                  % value.encode()), str(result))
                self.assertEqual(count, 0)

    def test_the_key_is_checked_first(self):
        from harness import UNSET
        result = self.nusk(["-p", "hello"], key=UNSET, extra_env={"NUSK_RETRIES": "x"})
        self.assertEqual((result.status, result.stderr),
                         (1, b"NUSK_OPENROUTER_API_KEY environment variable is required\n"), str(result))


if __name__ == "__main__":
    unittest.main()
