"""The dim line after an error line that says what to do: on a terminal only
(standard output in the interactive mode, standard error in the one-shot
mode), never into a pipe or a file, where scripts see the error line alone.
The answers: availability codes with the models to try, 401, 402, a
Retry-After too long to wait for on 429 and 503, an HTML page, a stream's
error event; chat and image requests. Then the model list that could not be
fetched, at start-up and in the loop, and the spinner while it is fetched.
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    IMAGE_MODELS, TEXT_MODELS, FakeService, chunk, error_reply, model_row, sse, stream_reply,
)
from harness import NuskCase, make_env, run, run_pty  # noqa: E402
from interactive_output import DIM, RESET, SPIN, normalize, prompt  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

RECORDINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recordings")
P = prompt()


def recorded(name: str) -> bytes:
    with open(os.path.join(RECORDINGS, name), "rb") as f:
        return f.read()


def body(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def hint(text: str) -> bytes:
    return DIM + text.encode() + RESET + b"\n"


UNAVAILABLE = body({"error": {"code": 404, "message": "No endpoints found matching your data policy",
                              "availability": {"code": "privacy_restricted",
                                               "fallback_models": ["vendor/a", "vendor/b"]}}})
NOT_FOUND = body({"error": {"code": "model_not_found", "message": "No such model"}})
NO_CREDIT = body({"error": {"code": 402, "message": "Insufficient credits"}})
BUSY = body({"error": {"code": 503, "message": "No instances available"}})
PAGE = b"<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>\n"
PLAIN = body({"error": {"code": 400, "message": "bad request"}})
CAPACITY = {"error": {"code": "capacity_exhausted", "message": "busy", "fallback_models": ["vendor/c"]}}

# (the answer, its error line, the hint line or None)
CASES = [
    (error_reply(401, recorded("124-ruby-llm-http401-missing-auth.json")),
     b"error: HTTP 401: " + recorded("124-ruby-llm-http401-missing-auth.json").strip(),
     "the service refused the key (NUSK_OPENROUTER_API_KEY)"),
    (error_reply(402, NO_CREDIT), b"error: HTTP 402: " + NO_CREDIT, "the account has no credit left"),
    (error_reply(429, recorded("128-pydantic-ai-http429-provider-rate-limit.json"), headers=[("Retry-After", "120")]),
     b"error: HTTP 429: " + recorded("128-pydantic-ai-http429-provider-rate-limit.json").strip(),
     "the service asks to wait 120s"),
    (error_reply(503, BUSY, headers=[("Retry-After", "45")]), b"error: HTTP 503: " + BUSY,
     "the service asks to wait 45s"),
    (error_reply(404, UNAVAILABLE), b"error: HTTP 404: " + UNAVAILABLE,
     "no endpoint of this model keeps to zero data retention, which nusk always asks for; try: vendor/a, vendor/b"),
    (error_reply(400, NOT_FOUND), b"error: HTTP 400: " + NOT_FOUND, "the service has no model by this name"),
    (error_reply(500, PAGE, "text/html"), b"error: HTTP 500: " + PAGE.strip(),
     "the service answered with a web page: 502 Bad Gateway"),
    (stream_reply(sse(CAPACITY, done=False)), b"error: stream error: busy",
     "every provider of this model is at capacity now; try: vendor/c"),
    (error_reply(400, PLAIN), b"error: HTTP 400: " + PLAIN, None),
]


class HintCase(NuskCase):
    def service(self, replies=(), text_list=None) -> FakeService:
        service = FakeService(replies).start()
        self.addCleanup(service.stop)
        service.lists[TEXT_MODELS] = text_list if text_list is not None else [model_row("vendor/new-model", "V: M")]
        service.lists[IMAGE_MODELS] = []
        return service

    def env(self, service, **extra):
        return make_env(self.home, service.base_url, extra={"XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
                                                            **extra})

    def terminal(self, service, args=(), **extra) -> PtySession:
        term = PtySession(list(args), env=session_env(self.env(service, **extra), self.home), cwd=self.work)
        self.addCleanup(term.close)
        return term

    def ask(self, term, line: bytes, next_prompt: bytes = P) -> bytes:
        term.send(line + b"\r")
        term.expect(line + b"\n")
        start = term.position
        term.expect(next_prompt)
        return normalize(term.since(start))

    def end(self, term):
        term.eof()
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.stderr, b"")


class AnswerHintTest(HintCase):
    def test_interactive_on_a_terminal_then_through_a_pipe(self):
        service = self.service([case[0] for case in CASES])
        term = self.terminal(service)
        term.expect(P)
        for answer, line, text in CASES:
            with self.subTest(line[:40]):
                self.assertEqual(self.ask(term, b"hi"), b"\n" + SPIN + line + b"\n" + (hint(text) if text else b"") + P)
        self.end(term)

        service = self.service([case[0] for case in CASES])
        result = run([], env=self.env(service), cwd=self.work, input=b"hi\n" * len(CASES))
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(normalize(result.stdout),
                         P + b"".join(b"\n" + SPIN + line + b"\n" + P for _, line, _ in CASES) + b"\n")

    def test_one_shot_standard_error_on_a_terminal_and_into_a_pipe(self):
        for answer, line, text in CASES:
            with self.subTest(line[:40]):
                service = self.service([answer])
                on_terminal = run_pty(["-p", "hi"], env=self.env(service), cwd=self.work, stderr_too=True)
                self.assertEqual((on_terminal.status, on_terminal.stdout),
                                 (1, b"\n" + line + b"\n" + (hint(text) if text else b"")), str(on_terminal))
                service = self.service([answer])
                piped = run(["-p", "hi"], env=self.env(service), cwd=self.work)
                self.assertEqual((piped.status, piped.stdout, piped.stderr), (1, b"\n", line + b"\n"), str(piped))

    def test_image_requests(self):
        image = "google/gemini-2.5-flash-image"
        line = b"error: HTTP 402: " + NO_CREDIT
        # One-shot: standard error on a terminal, then into a pipe.
        args = ["-m", image, "-p", "a cat", "-o", os.path.join(self.work, "cat.png")]
        on_terminal = run_pty(args, env=self.env(self.service([error_reply(402, NO_CREDIT)])), cwd=self.work,
                              stderr_too=True)
        self.assertEqual((on_terminal.status, on_terminal.stdout),
                         (1, line + b"\n" + hint("the account has no credit left")), str(on_terminal))
        piped = run(args, env=self.env(self.service([error_reply(402, NO_CREDIT)])), cwd=self.work)
        self.assertEqual((piped.status, piped.stdout, piped.stderr), (1, b"", line + b"\n"), str(piped))
        # In a session.
        term = self.terminal(self.service([error_reply(402, NO_CREDIT)]), ["-m", image], NUSK_FORCE_KITTY="1")
        mine = prompt(image)
        term.expect(mine)
        self.assertEqual(self.ask(term, b"a cat", mine),
                         b"\n" + SPIN + line + b"\n" + hint("the account has no credit left") + mine)
        self.end(term)


DOWN = error_reply(500, b"down", "text/plain")
FETCH_HINT = hint("the service's model list could not be fetched: HTTP 500: down")


class ListFetchHintTest(HintCase):
    def test_at_start_up(self):
        args = ["-m", "vendor/new-model", "-p", "hi"]
        # Standard error a terminal: the spinner while the lists are fetched, then the hint.
        service = self.service(text_list=DOWN)
        on_terminal = run_pty(args, env=self.env(service), cwd=self.work, stderr_too=True)
        self.assertEqual((on_terminal.status, normalize(on_terminal.stdout)),
                         (1, SPIN + b"unknown model: vendor/new-model\n" + FETCH_HINT), str(on_terminal))
        # Into a pipe: today's line alone.
        piped = run(args, env=self.env(self.service(text_list=DOWN)), cwd=self.work)
        self.assertEqual((piped.status, piped.stdout, piped.stderr),
                         (1, b"", b"unknown model: vendor/new-model\n"), str(piped))
        # A model the list was fetched for and does not have: no hint.
        on_terminal = run_pty(["-m", "vendor/other", "-p", "hi"], env=self.env(self.service()), cwd=self.work,
                              stderr_too=True)
        self.assertEqual((on_terminal.status, normalize(on_terminal.stdout)),
                         (1, SPIN + b"unknown model: vendor/other\n"), str(on_terminal))
        self.assertEqual(service.requests, [])

    def test_in_the_loop_which_goes_on(self):
        service = self.service(text_list=DOWN)
        term = self.terminal(service)
        term.expect(P)
        self.assertEqual(self.ask(term, b"/model vendor/new-model"),
                         SPIN + b"unknown model: vendor/new-model\n" + FETCH_HINT + P)
        self.assertEqual(self.ask(term, b"/model"), b"current model: openrouter/auto\n" + P)
        # A built-in model needs no list: no fetch, no spinner.
        self.assertEqual(self.ask(term, b"/model perplexity/sonar", prompt("perplexity/sonar")),
                         prompt("perplexity/sonar"))
        self.end(term)
        self.assertEqual(len(service.list_requests), 1)

        result = run([], env=self.env(self.service(text_list=DOWN)), cwd=self.work,
                     input=b"/model vendor/new-model\n/model\n")
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, P + b"unknown model: vendor/new-model\n" + P + b"current model: openrouter/auto\n" + P
                          + b"\n", b""), str(result))

    def test_the_spinner_of_models_all_on_a_terminal(self):
        service = self.service()
        term = self.terminal(service)
        term.expect(P)
        shown = self.ask(term, b"/models all")
        self.assertTrue(shown.startswith(SPIN + b"MODEL "), shown)
        self.assertIn(b"\nvendor/new-model ", shown)
        # Fresh now: nothing is fetched, and no spinner turns.
        self.assertTrue(self.ask(term, b"/models all").startswith(b"MODEL "))
        self.end(term)
        self.assertEqual(len(service.list_requests), 2)


if __name__ == "__main__":
    unittest.main()
