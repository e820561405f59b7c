"""Spending limits: max_cost for one run, max_cost_day for the day across runs.

A request whose worst case (the prompt at one token per byte and the model's
input price, plus the output allowance at its output price) could pass what a
limit leaves is not sent: the refusal is one line, status 1 in the one-shot
mode; the interactive loop goes on. The day's spending is kept in a ledger in
the state folder, reserved and checked under one lock. A model whose price is
not known is refused while a limit is set. The context meter and the question
before a prompt the model cannot hold are shown without any setting.
"""

import math
import os
import re
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    GENERATION, KEY, FakeService, Reply, chunk, error_reply, generation_reply, key_reply, model_row, sse,
    stream_reply, usage_chunk,
)
from harness import NuskCase, binary, make_env  # noqa: E402
from interactive_output import (  # noqa: E402
    DIM, RESET, SPIN, assistant, normalize, prompt, request_body, stats, user,
)

# $0.10 and $0.20 per million tokens, a context of 1,048,576.
CHEAP = "deepseek/deepseek-v4-flash-0731"
IN_PRICE, OUT_PRICE = 0.1, 0.2
TEXT_MODELS = "/api/v1/models"


def reply(text: str, cost: float, prompt_tokens=12, completion_tokens=3) -> Reply:
    return stream_reply(sse(chunk(text, model=CHEAP), usage_chunk(prompt_tokens, completion_tokens, cost)))


def dollars_up(value: float) -> str:
    return "%.4f" % (math.ceil(value * 1e4 - 1e-6) / 1e4)


def dollars_down(value: float) -> str:
    return "%.4f" % max(0.0, math.floor(value * 1e4 + 1e-6) / 1e4)


def worst_case(body: bytes, completion_tokens: int = 1) -> float:
    """The bound of a body refused for want of money: its bytes at the input
    price, and the least allowance at the output price."""
    return (len(body) * IN_PRICE + completion_tokens * OUT_PRICE) / 1e6


class SpendingCase(NuskCase):
    def ledger_dir(self) -> str:
        return os.path.join(self.home, "state", "nusk", "spending")

    def ledger_text(self) -> bytes:
        names = os.listdir(self.ledger_dir())
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(self.ledger_dir(), names[0]), "rb") as f:
            return f.read()


class SessionLimitTest(SpendingCase):
    def test_the_third_turn_is_refused_and_nothing_goes_out(self):
        # $0.004 and then $0.00599 of a $0.01 limit leave $0.00001: less than the third prompt's bytes.
        script = b"one\ntwo\nthree\n"
        with FakeService([reply("A.", 0.004), reply("B.", 0.00599)]) as service:
            result = self.nusk(["-m", CHEAP], base_url=service.base_url, input=script,
                               extra_env={"NUSK_MAX_COST": "0.01"})
            requests = service.requests
        self.assertEqual(result.status, 0, str(result))
        self.assertEqual(len(requests), 2)
        third = request_body([user("one"), assistant("A."), user("two"), assistant("B."), user("three")], CHEAP)
        refusal = ("not sent: this request could cost up to $" + dollars_up(worst_case(third))
                   + "; the session limit leaves $0.0000 (max_cost $0.01)\n").encode()
        P = prompt(CHEAP)
        expected = (P + b"\n" + SPIN + b"A.\n"
                    + stats("last:    in 12  out 3  $0.0040  {secs}s",
                            "session: in 12  out 3  $0.0040  1 reqs  ctx 15/1,048,576 (0%)")
                    + P + b"\n" + SPIN + b"B.\n"
                    + stats("last:    in 12  out 3  $0.0060  {secs}s",
                            "session: in 24  out 6  $0.0100  2 reqs  ctx 30/1,048,576 (0%)")
                    + P + refusal + P + b"\n")
        self.assertEqual(normalize(result.stdout), expected)
        # No day limit: no ledger.
        self.assertFalse(os.path.exists(self.ledger_dir()))

    def test_without_a_limit_the_same_turns_go_out(self):
        with FakeService([reply("A.", 0.004), reply("B.", 0.00599), reply("C.", 0.1)]) as service:
            result = self.nusk(["-m", CHEAP], base_url=service.base_url, input=b"one\ntwo\nthree\n")
            self.assertEqual(len(service.requests), 3, str(result))
        self.assertFalse(os.path.exists(self.ledger_dir()))

    def test_a_model_whose_price_varies_is_refused_at_the_first_request(self):
        with FakeService([]) as service:
            result = self.nusk([], base_url=service.base_url, input=b"hello\n/model\n",
                               extra_env={"NUSK_MAX_COST": "1"})
            self.assertEqual(service.requests, [])
        P = prompt()
        self.assertEqual(result.stdout,
                         P + b"not sent: the price of openrouter/auto is not known, so a spending limit cannot hold; "
                         b"choose a model with a listed price\n" + P + b"current model: openrouter/auto\n" + P + b"\n")
        self.assertEqual(result.status, 0)


class OneShotLimitTest(SpendingCase):
    def test_a_day_limit_is_shared_by_two_runs(self):
        env = {"NUSK_MAX_COST_DAY": "0.01"}
        with FakeService([reply("A.", 0.00999)]) as service:
            first = self.nusk(["-m", CHEAP, "-p", "one"], base_url=service.base_url, extra_env=env)
            second = self.nusk(["-m", CHEAP, "-p", "two"], base_url=service.base_url, extra_env=env)
            self.assertEqual(len(service.requests), 1)
        self.assertEqual((first.status, first.stdout, first.stderr), (0, b"A.\n", b""), str(first))
        body = request_body([user("two")], CHEAP)
        self.assertEqual((second.status, second.stdout), (1, b""))
        self.assertEqual(second.stderr, ("not sent: this request could cost up to $" + dollars_up(worst_case(body))
                                         + "; today's limit leaves $0.0000 (max_cost_day $0.01)\n").encode())
        # The reservation, then the cost that replaced it; private.
        lines = self.ledger_text().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith(b"reserve "), lines)
        self.assertEqual(lines[1], b"cost " + lines[0].split(b" ")[1] + b" 0.00999")
        names = os.listdir(self.ledger_dir())
        mode = os.stat(os.path.join(self.ledger_dir(), names[0])).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)

    def test_two_processes_racing_for_the_last_dollars_only_one_is_sent(self):
        gate = threading.Event()
        held = Reply(headers=[("Content-Type", "text/event-stream")],
                     pieces=[gate, sse(chunk("A.", model=CHEAP), usage_chunk(12, 3, 0.001))], framing="chunked")
        env = self.env(NUSK_MAX_COST_DAY="0.1")
        with FakeService([held, reply("B.", 0.001)]) as service:
            env["NUSK_OPENROUTER_BASE_URL"] = service.base_url
            procs = [subprocess.Popen([binary(), "-m", CHEAP, "-p", "go"], env=env, cwd=self.work,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for _ in range(2)]
            # The output of the first to reserve could cost all the $0.10: the other cannot pass.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and sum(p.poll() is not None for p in procs) < 1:
                time.sleep(0.02)
            gate.set()
            outputs = [p.communicate(timeout=20) for p in procs]
            self.assertEqual(len(service.requests), 1)
        statuses = sorted(p.returncode for p in procs)
        self.assertEqual(statuses, [0, 1], outputs)
        refused = [err for (out, err), p in zip(outputs, procs) if p.returncode == 1][0]
        self.assertRegex(refused, rb"^not sent: this request could cost up to \$0\.0001; today's limit leaves "
                                  rb"\$0\.0000 \(max_cost_day \$0\.1\)\n$")

    def test_a_model_whose_price_varies_is_refused_at_start_up(self):
        self.write_file("big.txt", "x" * 100)
        with FakeService([]) as service:
            result = self.nusk(["-p", "@big.txt"], base_url=service.base_url, extra_env={"NUSK_MAX_COST": "2"})
            self.assertEqual(service.requests, [])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", b"not sent: the price of openrouter/auto is not known, so a spending limit "
                                  b"cannot hold; choose a model with a listed price\n"))

    def test_a_damaged_ledger_line_is_skipped_with_a_note(self):
        os.makedirs(self.ledger_dir(), mode=0o700)
        today = time.strftime("%Y-%m-%d")
        path = os.path.join(self.ledger_dir(), today)
        with open(path, "wb") as f:
            f.write(b"reserve a 0.25\nre\x00serve b 9\ncost a 0.125\n")
        with FakeService([reply("A.", 0.001)]) as service:
            result = self.nusk(["-m", CHEAP, "-p", "hi"], base_url=service.base_url,
                               extra_env={"NUSK_MAX_COST_DAY": "1"})
            self.assertEqual(len(service.requests), 1)
        self.assertEqual((result.status, result.stdout), (0, b"A.\n"), str(result))
        self.assertEqual(result.stderr, f"[line 2 of {path} is damaged; it is left out]\n".encode())

    def test_the_prompt_alone_can_pass_the_limit(self):
        # 13 kB at $0.10 per million bytes-as-tokens is more than a $0.001 limit leaves.
        self.write_file("log.txt", "y" * 13000)
        with FakeService([]) as service:
            result = self.nusk(["-m", CHEAP, "-p", "@log.txt"], base_url=service.base_url,
                               extra_env={"NUSK_MAX_COST": "0.001"})
            self.assertEqual(service.requests, [])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"not sent: this request could cost up to $0.0014; the session limit "
                                        b"leaves $0.0010 (max_cost $0.001)\n")


def with_limits(body: bytes, max_tokens: int, prompt_price: float, completion_price: float) -> bytes:
    """body with the members a spending limit adds, in their places."""
    def number(value: float) -> bytes:
        return (b"%d" % value) if value == int(value) else repr(value).encode()
    body = body.replace(b'{"messages":', b'{"max_completion_tokens":%d,"messages":' % max_tokens, 1)
    at = body.rindex(b',"provider":{') + len(b',"provider":{')
    return (body[:at] + b'"max_price":{"completion":' + number(completion_price) + b',"prompt":'
            + number(prompt_price) + b"}," + body[at:])


class LimitedBodyTest(SpendingCase):
    def test_the_allowance_and_the_prices_go_with_the_request_only_under_a_limit(self):
        plain = request_body([user("hi")], CHEAP)
        # What $0.01 pays for after the prompt's bound (the body and the members added to it).
        allowance = math.floor((0.01 - (len(plain) + 256) * IN_PRICE / 1e6) * 1e6 / OUT_PRICE)
        for env, expected in (({}, plain), ({"NUSK_MAX_COST": "0.01"}, with_limits(plain, allowance, 0.1, 0.2)),
                              ({"NUSK_MAX_COST_DAY": "0.01"}, with_limits(plain, allowance, 0.1, 0.2))):
            with self.subTest(env=env):
                with FakeService([reply("A.", 0.001)]) as service:
                    result = self.nusk(["-m", CHEAP, "-p", "hi"], base_url=service.base_url, extra_env=env)
                    bodies = [r.body for r in service.requests]
                self.assertEqual((result.status, result.stdout), (0, b"A.\n"), str(result))
                self.assertEqual(bodies, [expected])

    def test_the_models_own_output_limit_and_the_top_providers_context(self):
        service = FakeService([reply("A.", 0.001), reply("B.", 0.001)])
        service.lists[TEXT_MODELS] = [model_row("listed/model", context_length=500000, prompt="0.000002",
                                                completion="0.000008",
                                                top_provider={"context_length": 100000,
                                                              "max_completion_tokens": 4000})]
        with service:
            # $5 pays for far more than the model writes: its own limit.
            result = self.nusk(["-m", "listed/model", "-p", "hi"], base_url=service.base_url,
                               extra_env={"NUSK_MAX_COST": "5"})
            # $0.02 does not: 0.02 less the prompt at $2/M, at $8/M.
            cut = self.nusk(["-m", "listed/model", "-p", "hi"], base_url=service.base_url,
                            extra_env={"NUSK_MAX_COST": "0.02"})
            bodies = [r.body for r in service.requests]
        self.assertEqual((result.status, cut.status), (0, 0), str(result) + str(cut))
        plain = request_body([user("hi")], "listed/model")
        allowance = math.floor((0.02 - (len(plain) + 256) * 2 / 1e6) * 1e6 / 8)
        self.assertLess(allowance, 4000)
        self.assertEqual(bodies, [with_limits(plain, 4000, 2, 8), with_limits(plain, allowance, 2, 8)])

    def test_the_highest_tier_of_the_prices_makes_the_bound(self):
        service = FakeService([reply("A.", 0.001)])
        service.lists[TEXT_MODELS] = [model_row(
            "tiered/model", context_length=1000000,
            pricing={"prompt": "0.000003", "completion": "0.000015",
                     "overrides": [{"min_prompt_tokens": 200000, "prompt": "0.000006", "completion": "0.0000225"}]})]
        with service:
            result = self.nusk(["-m", "tiered/model", "-p", "hi"], base_url=service.base_url,
                               extra_env={"NUSK_MAX_COST": "0.5"})
            bodies = [r.body for r in service.requests]
        self.assertEqual(result.status, 0, str(result))
        plain = request_body([user("hi")], "tiered/model")
        allowance = math.floor((0.5 - (len(plain) + 256) * 6 / 1e6) * 1e6 / 22.5)
        self.assertEqual(bodies, [with_limits(plain, allowance, 6, 22.5)])

    def test_a_model_that_reasons_gets_1024_tokens_or_is_refused(self):
        rows = [model_row(name, context_length=200000, prompt="0.000001", completion="0.00001",
                          supported_parameters=parameters)
                for name, parameters in (("thinks/model", ["reasoning", "max_tokens"]), ("plain/model", ["max_tokens"]))]
        service = FakeService([reply("A.", 0.001)])
        service.lists[TEXT_MODELS] = rows
        env = {"NUSK_MAX_COST": "0.005"}
        with service:
            thinks = self.nusk(["-m", "thinks/model", "-p", "hi"], base_url=service.base_url, extra_env=env)
            plain = self.nusk(["-m", "plain/model", "-p", "hi"], base_url=service.base_url, extra_env=env)
            bodies = [r.body for r in service.requests]
        # $0.005 less the prompt buys fewer than 1,024 tokens at $10/M.
        body = request_body([user("hi")], "thinks/model")
        worst = ((len(body) + 256) * 1 + 1024 * 10) / 1e6
        self.assertEqual((thinks.status, thinks.stderr),
                         (1, ("not sent: this request could cost up to $" + dollars_up(worst)
                              + "; the session limit leaves $0.0050 (max_cost $0.005)\n").encode()))
        plain_body = request_body([user("hi")], "plain/model")
        allowance = math.floor((0.005 - (len(plain_body) + 256) * 1 / 1e6) * 1e6 / 10)
        self.assertLess(allowance, 1024)
        self.assertEqual(plain.status, 0, str(plain))
        self.assertEqual(bodies, [with_limits(plain_body, allowance, 1, 10)])

    def test_a_pdf_engine_billed_by_the_page_is_refused_under_a_limit(self):
        from test_documents import PDF
        self.write_file("paper.pdf", PDF)
        for engine, sent in (("mistral-ocr", 0), ("native", 1)):
            with self.subTest(engine=engine):
                with FakeService([reply("A.", 0.001)]) as service:
                    result = self.nusk(["-m", CHEAP, "-p", "read @paper.pdf"], base_url=service.base_url,
                                       extra_env={"NUSK_MAX_COST": "1", "NUSK_PDF_ENGINE": engine})
                    self.assertEqual(len(service.requests), sent, str(result))
                if not sent:
                    self.assertEqual(result.status, 1)
                    self.assertTrue(result.stderr.endswith(
                        b"not sent: the mistral-ocr PDF engine is billed by the page, and the pages are not counted, "
                        b"so a spending limit cannot hold; choose another pdf_engine\n"), result.stderr)

    def test_web_search_is_in_the_bound_or_refused_under_a_limit(self):
        # Three searches at $0.02 (five results at $4 per 1,000) for a model the service's engine
        # searches for; a listed price per search for any model; a native search whose price is
        # not listed is refused.
        listed = [model_row("anthropic/listed", context_length=1000000, prompt="0.0000001", completion="0.0000002",
                            pricing={"prompt": "0.0000001", "completion": "0.0000002", "web_search": "0.01"}),
                  # "0", as most rows give it: the engine's price.
                  model_row("vendor/zero", context_length=1000000, prompt="0.0000001", completion="0.0000002",
                            pricing={"prompt": "0.0000001", "completion": "0.0000002", "web_search": "0"})]
        online_refusal = ("not sent: {m}:online asks for web search, whose price is not known before it is made, "
                          "so a spending limit cannot hold; choose the model without :online\n")
        cases = [  # model, max_cost, what stderr ends with (sent when None), what the searches cost
            (CHEAP, "0.06", "not sent: this request could cost up to $0.0601; the session limit leaves $0.0600 "
                            "(max_cost $0.06)\n", 0.06),
            (CHEAP, "0.07", None, 0.06),
            ("vendor/zero", "0.06", "not sent: this request could cost up to $0.0601; the session limit leaves "
                                    "$0.0600 (max_cost $0.06)\n", 0.06),
            ("anthropic/listed", "0.03", "not sent: this request could cost up to $0.0301; the session limit "
                                         "leaves $0.0300 (max_cost $0.03)\n", 0.03),
            ("anthropic/listed", "0.04", None, 0.03),
            (SONNET, "1", online_refusal.format(m=SONNET), None),
        ]
        for model, limit, refusal, searches in cases:
            with self.subTest(model=model, limit=limit):
                service = FakeService([reply("A.", 0.001)])
                service.lists[TEXT_MODELS] = listed
                with service:
                    result = self.nusk(["-m", model + ":online", "-p", "hi"], base_url=service.base_url,
                                       extra_env={"NUSK_MAX_COST": limit})
                    bodies = [r.body for r in service.requests if r.path.startswith("/api/v1/chat")]
                if refusal is not None:
                    self.assertEqual((result.status, result.stdout, bodies), (1, b"", []), str(result))
                    self.assertTrue(result.stderr.endswith(refusal.encode()), result.stderr)
                    continue
                self.assertEqual(result.status, 0, str(result))
                self.assertEqual(len(bodies), 1)
                self.assertIn(b'"tools":[{"type":"openrouter:web_search"', bodies[0])
                # What the limit leaves after the three searches pays the allowance.
                allowance = int(re.search(rb'"max_completion_tokens":(\d+)', bodies[0]).group(1))
                left = float(limit) - searches
                self.assertTrue((left - 0.0002) / 0.2e-6 < allowance < left / 0.2e-6, allowance)

    def test_web_on_follows_the_same_rule_in_the_interactive_mode(self):
        for model, sent in ((CHEAP, 1), (SONNET, 0)):
            with self.subTest(model=model):
                with FakeService([reply("A.", 0.001)]) as service:
                    result = self.nusk(["-m", model], base_url=service.base_url, input=b"/web on\nhi\n",
                                       extra_env={"NUSK_MAX_COST": "1"})
                    bodies = [r.body for r in service.requests if r.path.startswith("/api/v1/chat")]
                self.assertEqual(result.status, 0, str(result))
                self.assertEqual(len(bodies), sent)
                if sent:
                    self.assertIn(b'"tools":[{"type":"openrouter:web_search"', bodies[0])
                else:
                    self.assertIn(b"> not sent: the price of web search with " + model.encode()
                                  + b" is not known, so a spending limit cannot hold; turn web search off\n",
                                  result.stdout)

SONNET = "anthropic/claude-sonnet-4.6"
CACHE_CONTROL = b'{"cache_control":{"type":"ephemeral"},'


def cached_usage(text: str, model: str, cached: int) -> Reply:
    usage = usage_chunk(12000, 300, 0.0121)
    usage["usage"]["prompt_tokens_details"]["cached_tokens"] = cached
    return stream_reply(sse(chunk(text, model=model), usage))


def with_session(body: bytes, session_id: bytes) -> bytes:
    return body.replace(b',"stream":true,', b',"session_id":"' + session_id + b'","stream":true,', 1)


class CachingTest(SpendingCase):
    def talk(self, model, prompts, env, lists=None):
        replies = [cached_usage(f"R{i}.", model, 11500) for i in range(len(prompts))]
        service = FakeService(replies)
        if lists:
            service.lists[TEXT_MODELS] = lists
        with service:
            script = "".join(p + "\n" for p in prompts).encode()
            result = self.nusk(["-m", model], base_url=service.base_url, input=script, extra_env=env)
            bodies = [r.body for r in service.requests]
        self.assertEqual(result.status, 0, str(result))
        return normalize(result.stdout), bodies

    def test_caching_off_sends_todays_bodies_and_shows_no_cached_tokens(self):
        for env in ({}, {"NUSK_CACHE": "off"}):
            with self.subTest(env=env):
                out, bodies = self.talk(SONNET, ["hi"], env)
                self.assertEqual(bodies, [request_body([user("hi")], SONNET)])
                self.assertIn(stats("last:    in 12,000  out 300  $0.0121  {secs}s",
                                    "session: in 12,000  out 300  $0.0121  1 reqs  ctx 12,300/1,000,000 (1%)"), out)

    def test_caching_on_a_session_id_and_cached_tokens_on_the_last_line(self):
        out, bodies = self.talk(SONNET, ["hi", "again", "/clear", "new"], {"NUSK_CACHE": "auto"})
        self.assertEqual(len(bodies), 3)
        ids = [re.search(rb'"session_id":"([0-9a-f]{32})"', b).group(1) for b in bodies]
        # One id a conversation: the same for its turns, a new one after /clear.
        self.assertEqual(ids[0], ids[1])
        self.assertNotEqual(ids[1], ids[2])
        self.assertEqual(bodies[0], with_session(request_body([user("hi")], SONNET), ids[0]))
        self.assertEqual(bodies[1], with_session(request_body([user("hi"), assistant("R0."), user("again")], SONNET),
                                                 ids[0]))
        self.assertIn(stats("last:    in 12,000  out 300  $0.0121  {secs}s  cached 11,500",
                            "session: in 12,000  out 300  $0.0121  1 reqs  ctx 12,300/1,000,000 (1%)"), out)

    def test_cache_control_only_for_a_long_prompt_to_a_provider_that_is_asked(self):
        long_prompt = "w" * 17000  # about 4,250 tokens at four bytes a token
        listed = [model_row("writes/cache", context_length=1000000, prompt="0.000001", completion="0.000002",
                            pricing={"prompt": "0.000001", "completion": "0.000002",
                                     "input_cache_write": "0.00000125"}),
                  model_row("caches/itself", context_length=1000000, prompt="0.000001", completion="0.000002",
                            pricing={"prompt": "0.000001", "completion": "0.000002", "input_cache_read": "1e-7"})]
        cases = [(SONNET, "hi", False), (SONNET, long_prompt, True), (CHEAP, long_prompt, False),
                 ("writes/cache", long_prompt, True), ("caches/itself", long_prompt, False)]
        for model, text, marked in cases:
            with self.subTest(model=model, long=len(text) > 100):
                _, bodies = self.talk(model, [text], {"NUSK_CACHE": "auto"}, lists=listed)
                session_id = re.search(rb'"session_id":"([0-9a-f]{32})"', bodies[0]).group(1)
                expected = with_session(request_body([user(text)], model), session_id)
                if marked:
                    expected = CACHE_CONTROL + expected[1:]
                self.assertEqual(bodies, [expected])


class ContextTest(SpendingCase):
    SMALL = "small/model"

    def service(self, *replies) -> FakeService:
        service = FakeService(replies)
        service.lists[TEXT_MODELS] = [model_row(self.SMALL, context_length=1000, prompt="0.000001",
                                                completion="0.000002")]
        return service

    def test_a_line_when_the_last_request_filled_most_of_the_context(self):
        answer = stream_reply(sse(chunk("A.", model=self.SMALL), usage_chunk(800, 50, 0.001)))
        small = stream_reply(sse(chunk("B.", model=self.SMALL), usage_chunk(700, 100, 0.001)))
        with self.service(answer, small) as service:
            result = self.nusk(["-m", self.SMALL], base_url=service.base_url, input=b"one\ntwo\n")
        P = prompt(self.SMALL)
        self.assertEqual(normalize(result.stdout),
                         P + b"\n" + SPIN + b"A.\n"
                         + stats("last:    in 800  out 50  $0.0010  {secs}s",
                                 "session: in 800  out 50  $0.0010  1 reqs  ctx 850/1,000 (85%)")
                         + DIM + b"[context 85% full: 850 of 1,000 tokens]" + RESET + b"\n"
                         + P + b"\n" + SPIN + b"B.\n"
                         + stats("last:    in 700  out 100  $0.0010  {secs}s",
                                 "session: in 1,500  out 150  $0.0020  2 reqs  ctx 1,650/1,000 (165%)")
                         + P + b"\n")

    def test_the_top_providers_context_is_the_one_that_counts(self):
        service = FakeService([stream_reply(sse(chunk("A.", model="wide/model"), usage_chunk(800, 50, 0.001)))])
        service.lists[TEXT_MODELS] = [model_row("wide/model", context_length=1000000, prompt="0.000001",
                                                completion="0.000002", top_provider={"context_length": 1000})]
        with service:
            result = self.nusk(["-m", "wide/model"], base_url=service.base_url, input=b"one\n")
        P = prompt("wide/model")
        # The "ctx" figure of the session line stays the model's own context.
        self.assertEqual(normalize(result.stdout),
                         P + b"\n" + SPIN + b"A.\n"
                         + stats("last:    in 800  out 50  $0.0010  {secs}s",
                                 "session: in 800  out 50  $0.0010  1 reqs  ctx 850/1,000,000 (0%)")
                         + DIM + b"[context 85% full: 850 of 1,000 tokens]" + RESET + b"\n" + P + b"\n")

    def test_a_prompt_the_model_cannot_hold_asks_first(self):
        long_prompt = b"z" * 4200
        question = (b"This prompt is about 1,0%02d tokens; small/model holds 1,000. Send anyway? (y/n): ")
        for answer, sent in ((b"n\n", 0), (b"y\n", 1)):
            with self.subTest(answer=answer):
                with self.service(reply("A.", 0.001)) as service:
                    result = self.nusk(["-m", self.SMALL], base_url=service.base_url,
                                       input=long_prompt + b"\n" + answer)
                    self.assertEqual(len(service.requests), sent)
                body = request_body([user(long_prompt.decode())], self.SMALL)
                P = prompt(self.SMALL)
                self.assertTrue(normalize(result.stdout).startswith(P + question % (len(body) // 4 - 1000)),
                                result.stdout[:200])
                if not sent:
                    self.assertEqual(result.stdout, P + question % (len(body) // 4 - 1000) + P + b"\n")

    def test_the_one_shot_mode_sends_a_long_prompt_as_it_is(self):
        with self.service(reply("A.", 0.001)) as service:
            result = self.nusk(["-m", self.SMALL, "-p", "z" * 4200], base_url=service.base_url)
            self.assertEqual(len(service.requests), 1)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"A.\n", b""))


class CancelledBeforeAnyEventTest(SpendingCase):
    def test_its_worst_case_stays_in_the_ledger_and_nothing_in_the_statistics(self):
        from pty_session import PtySession, session_env
        gate = threading.Event()
        self.addCleanup(gate.set)
        held = Reply(headers=[("Content-Type", "text/event-stream")], hold=gate, pieces=[sse(chunk("late"))])
        with FakeService([held, reply("Next.", 0.001)]) as service:
            env = session_env(make_env(self.home, service.base_url, extra={"NUSK_MAX_COST_DAY": "1"}), self.home)
            P = prompt(CHEAP)
            with PtySession(["-m", CHEAP], env=env, cwd=self.work) as term:
                term.expect(P)
                term.send(b"first\r")
                service.wait_requests(1)
                term.expect(b"|")
                term.interrupt()
                term.expect(b"[cancelled]\n")
                term.expect(P)
                start = term.position
                term.send(b"next\r")
                term.expect(b"Next.\n")
                term.expect(P)
                shown = normalize(term.since(start))
                term.eof()
                self.assertEqual(term.wait(), 0)
            self.assertEqual(service.get_requests, [])
        # Only the second request counts in the statistics.
        self.assertTrue(shown.endswith(stats("last:    in 12  out 3  $0.0010  {secs}s",
                                             "session: in 12  out 3  $0.0010  1 reqs  ctx 15/1,048,576 (0%)") + P),
                        shown)
        lines = self.ledger_text().splitlines()
        # The first reservation stands: nothing replaced it.
        self.assertEqual([line.split(b" ")[0] for line in lines], [b"reserve", b"reserve", b"cost"])
        self.assertEqual(lines[2].split(b" ")[1], lines[1].split(b" ")[1])


class UsageTest(SpendingCase):
    def usage(self, key_answer, env=None, script=b"hi\n/stats off\n/usage\n"):
        with FakeService([reply("A.", 0.004)]) as service:
            service.gets[KEY] = [key_answer]
            result = self.nusk(["-m", CHEAP], base_url=service.base_url, input=script, extra_env=env)
            gets = service.get_requests
        self.assertEqual(result.status, 0, str(result))
        P = prompt(CHEAP)
        head = (P + b"\n" + SPIN + b"A.\n"
                + stats("last:    in 12  out 3  $0.0040  {secs}s",
                        "session: in 12  out 3  $0.0040  1 reqs  ctx 15/1,048,576 (0%)")
                + P + P)
        out = normalize(result.stdout)
        self.assertTrue(out.startswith(head), out)
        self.assertTrue(out.endswith(P + b"\n"), out)
        return out[len(head):-len(P) - 1], gets

    STATS = stats("last:    in 12  out 3  $0.0040  {secs}s",
                  "session: in 12  out 3  $0.0040  1 reqs  ctx 15/1,048,576 (0%)")

    def test_a_key_with_a_limit_and_both_limits_of_nusk(self):
        shown, gets = self.usage(key_reply(limit=100, limit_remaining=74.5, usage_daily=25.5),
                                 env={"NUSK_MAX_COST": "1", "NUSK_MAX_COST_DAY": "5"})
        self.assertEqual(shown, self.STATS
                         + b"cached:  0 prompt tokens this session\n"
                         + b"today:   $0.0040 spent on this machine\n"
                         + b"limit:   max_cost $1, $0.9960 left\n"
                         + b"limit:   max_cost_day $5, $4.9960 left\n"
                         + b"key:     limit $100, $74.5000 left; $25.5000 used today (UTC)\n")
        self.assertEqual([(g.method, g.path) for g in gets], [("GET", KEY)])
        self.assertEqual(dict(gets[0].headers)["Authorization"], "Bearer sk-or-v1-e2e-0c9f7a1b3d5e7f9a2468ace0")

    def test_a_key_without_a_limit(self):
        shown, _ = self.usage(key_reply(limit=None, limit_remaining=None, usage_daily=0.125))
        self.assertEqual(shown, self.STATS + b"cached:  0 prompt tokens this session\n"
                         + b"key:     no limit set on this key; $0.1250 used today (UTC)\n")

    def test_a_failed_fetch_is_one_line_and_the_rest_still_shows(self):
        shown, _ = self.usage(error_reply(401, b'{"error":{"message":"No auth\ncredentials"}}'),
                              env={"NUSK_MAX_COST": "2"})
        self.assertEqual(shown, self.STATS + b"cached:  0 prompt tokens this session\n"
                         + b"limit:   max_cost $2, $1.9960 left\n"
                         + b'error fetching the key\'s status: HTTP 401: {"error":{"message":"No auth credentials"}}\n')

    def test_ctrl_c_cancels_the_fetch(self):
        from pty_session import PtySession, session_env
        gate = threading.Event()
        with FakeService([]) as service:
            service.gets[KEY] = [Reply(hold=gate, pieces=[b"{}"], framing="length")]
            env = session_env(make_env(self.home, service.base_url), self.home)
            with PtySession([], env=env, cwd=self.work) as term:
                term.expect(prompt())
                term.send(b"/usage\r")
                service.wait_get_requests(1)
                term.expect(b"cached:  0 prompt tokens this session\n|")
                term.interrupt()
                term.expect(b"[cancelled]\n")
                term.expect(prompt())
                gate.set()
                term.eof()
                self.assertEqual(term.wait(), 0)


class CancelledReplyTest(SpendingCase):
    def test_the_cost_of_a_cancelled_reply_comes_later_and_counts(self):
        from pty_session import PtySession, session_env
        gate = threading.Event()
        self.addCleanup(gate.set)
        partial = Reply(headers=[("Content-Type", "text/event-stream")],
                        pieces=[sse(chunk("Partial answer.\n", model=CHEAP), done=False), gate])
        with FakeService([partial, reply("Next.", 0.001)]) as service:
            # Not counted yet twice, then the record.
            service.gets[GENERATION] = [error_reply(404, b'{"error":{"message":"not found"}}')] * 2 + [
                generation_reply(0.003, 100, 20)]
            env = session_env(make_env(self.home, service.base_url, extra={"NUSK_MAX_COST_DAY": "1"}), self.home)
            P = prompt(CHEAP)
            with PtySession(["-m", CHEAP], env=env, cwd=self.work) as term:
                term.expect(P)
                term.send(b"tell me\r")
                term.expect(b"Partial answer.\n")
                term.interrupt()
                cancelled = time.monotonic()
                term.expect(b"[cancelled]\n")
                term.expect(P)
                # The prompt came back without waiting for the cost.
                self.assertLess(time.monotonic() - cancelled, 1.0)
                gets = service.wait_get_requests(3)
                self.assertEqual([g.path for g in gets], [GENERATION + "?id=gen-1700000000-abc123"] * 3)
                time.sleep(0.3)  # the answer reaches the main flow
                start = term.position
                term.send(b"next\r")
                term.expect(b"Next.\n")
                term.expect(P)
                shown = normalize(term.since(start))
                term.eof()
                self.assertEqual(term.wait(), 0)
        # The next statistics include the cancelled reply's tokens and cost.
        self.assertTrue(shown.endswith(stats("last:    in 12  out 3  $0.0010  {secs}s",
                                             "session: in 112  out 23  $0.0040  2 reqs  ctx 135/1,048,576 (0%)")
                                       + P), shown)
        # In the ledger the reported cost took the place of the worst case.
        lines = self.ledger_text().splitlines()
        self.assertEqual(len(lines), 4, lines)
        first = lines[0].split(b" ")[1]
        self.assertIn(b"cost " + first + b" 0.003", lines)
        # The kept conversation's data holds it, and a resumed conversation counts it again.
        folder = os.path.join(self.home, "state", "nusk", "conversations")
        [data] = [n for n in os.listdir(folder) if n.endswith(".data")]
        with open(os.path.join(folder, data), "rb") as f:
            self.assertRegex(f.read(), rb'^\{"late":\{"completion_tokens":20,"cost":0\.003,"prompt_tokens":100,'
                                       rb'"requests":1\},"model":"' + CHEAP.encode() + rb'","terminal":"[0-9:]+"\}\n$')
        with FakeService([reply("More.", 0.001)]) as service:
            result = self.nusk(["-c"], base_url=service.base_url, input=b"more\n")
        self.assertEqual(result.status, 0, str(result))
        self.assertIn(stats("last:    in 12  out 3  $0.0010  {secs}s",
                            "session: in 124  out 26  $0.0050  3 reqs  ctx 150/1,048,576 (0%)"),
                      normalize(result.stdout))


if __name__ == "__main__":
    unittest.main()
