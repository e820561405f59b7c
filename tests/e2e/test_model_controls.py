"""How hard a reasoning model thinks ("/effort", NUSK_EFFORT) and whether it
may search the web ("/web", NUSK_WEB, a model chosen with ":online"): the
request bodies they make, byte for byte today's with both unset; the
citations and the "searches N" ending of a reply that searched; the one line
for a model whose list row takes no tools.
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    IMAGE_MODELS, TEXT_MODELS, FakeService, chunk, model_row, sse, stream_reply, usage_chunk,
)
from harness import NuskCase  # noqa: E402
from interactive_output import DIM, RESET, SPIN, normalize, prompt, request_body, stats, user  # noqa: E402

RECORDINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recordings")
# A reply that searched: url_citation annotations, and the searches as "server_tool_use_details".
SEARCHED = "002-pydantic-ai-web-search-annotations-older.sse"
SEARCHED_TEXT = b"The URL for Pydantic AI's GitHub repository is:  \n\nhttps://github.com/pydantic/pydantic-ai\n"
WEB_TOOL = {"type": "openrouter:web_search", "parameters": {"max_results": 5, "max_uses": 3}}
P = prompt()
EFFORT_USAGE = b"usage: /effort [none|minimal|low|medium|high|xhigh|max|default]\n"


def reply(text="ok"):
    return stream_reply(sse(chunk(text), usage_chunk(12, 3)))


def recording(name):
    with open(os.path.join(RECORDINGS, name), "rb") as f:
        return stream_reply(f.read(), piece_size=4096)


def body_with(messages, model="openrouter/auto", **extra) -> bytes:
    """The request body with the options a setting adds, each in its place."""
    body = {"messages": messages, "model": model, "provider": {"zdr": True}}
    if "effort" in extra:
        body["reasoning"] = {"effort": extra["effort"]}
    body["stream"] = True
    if extra.get("web"):
        body["tools"] = [WEB_TOOL]
    body["usage"] = {"include": True}
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()


class ControlsCase(NuskCase):
    def talk(self, lines, replies=(), args=(), extra_env=None, rows=None):
        data = b"".join(line.encode() + b"\n" for line in lines)
        with FakeService(replies) as service:
            if rows is not None:
                service.lists[TEXT_MODELS] = rows
                service.lists[IMAGE_MODELS] = []
            env = {"XDG_CACHE_HOME": os.path.join(self.tmp, "cache"), **(extra_env or {})}
            result = self.nusk(list(args), base_url=service.base_url, extra_env=env, input=data)
            requests = service.requests
        self.assertNoKeyLeak(result)
        result.stdout = normalize(result.stdout)
        return result, [r.body for r in requests]

    def oneshot(self, args, replies, extra_env=None):
        with FakeService(replies) as service:
            result = self.nusk(args, base_url=service.base_url, extra_env=extra_env)
            requests = service.requests
        self.assertNoKeyLeak(result)
        return result, [r.body for r in requests]


class EffortTest(ControlsCase):
    def test_a_level_goes_in_the_body_and_default_sends_nothing(self):
        result, bodies = self.talk(["/effort", "/effort high", "hi", "/effort default", "again", "/effort hard",
                                    "/effort", "/exit"], [reply("one"), reply("two")])
        line = stats("last:    in 12  out 3  $0.0004  {secs}s  via openai/gpt-4o",
                     "session: in {n}  out {o}  $0.{c}  {r} reqs  ctx {t}/1,000,000 (0%)")
        first = line.replace(b"{n}", b"12").replace(b"{o}", b"3").replace(b"{c}", b"0004").replace(b"{r}", b"1") \
            .replace(b"{t}", b"15")
        second = line.replace(b"{n}", b"24").replace(b"{o}", b"6").replace(b"{c}", b"0008").replace(b"{r}", b"2") \
            .replace(b"{t}", b"30")
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(result.stdout,
                         P + b"effort: default\n" + P + b"effort: high\n"
                         + P + b"\n" + SPIN + b"one\n" + first
                         + P + b"effort: default\n"
                         + P + b"\n" + SPIN + b"two\n" + second
                         + P + EFFORT_USAGE + P + b"effort: default\n" + P)
        self.assertEqual(bodies[0], body_with([user("hi")], effort="high"))
        # "default" is today's body, byte for byte.
        self.assertEqual(bodies[1], request_body([user("hi"), {"role": "assistant", "content": "one"},
                                                  user("again")]))

    def test_every_documented_level_from_the_variable_and_the_config_file(self):
        for level in ["none", "minimal", "low", "medium", "high", "xhigh", "max"]:
            with self.subTest(level=level):
                result, bodies = self.oneshot(["-p", "hi"], [reply()], {"NUSK_EFFORT": level})
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"ok\n", b""), str(result))
                self.assertEqual(bodies, [body_with([user("hi")], effort=level)])
        config = self.write_file("config.toml", 'effort = "minimal"\n', base=self.tmp)
        result, bodies = self.oneshot(["-p", "hi"], [reply()], {"NUSK_CONFIG": config})
        self.assertEqual(bodies, [body_with([user("hi")], effort="minimal")])
        result, bodies = self.oneshot(["-p", "hi"], [reply()], {"NUSK_CONFIG": config, "NUSK_EFFORT": "default"})
        self.assertEqual(bodies, [request_body([user("hi")])])

    def test_a_bad_level_is_refused_at_start_up(self):
        result, bodies = self.oneshot(["-p", "hi"], [], {"NUSK_EFFORT": "hard"})
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", b'NUSK_EFFORT must be none, minimal, low, medium, high, xhigh, max or default, '
                                  b'not "hard"\n'), str(result))
        config = self.write_file("config.toml", 'effort = "HIGH"\n', base=self.tmp)
        result, _ = self.oneshot(["-p", "hi"], [], {"NUSK_CONFIG": config})
        self.assertEqual((result.status, result.stderr),
                         (1, config.encode() + b':1: effort: must be "none", "minimal", "low", "medium", "high", '
                                               b'"xhigh", "max" or "default", not "HIGH"\n'), str(result))
        self.assertEqual(bodies, [])

    def test_config_shows_the_command_as_the_source(self):
        result, _ = self.talk(["/effort low", "/web on", "/config", "/exit"])
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        rows = [line.split() for line in result.stdout.split(b"\n")]
        self.assertIn([b"effort", b'"low"', b"command"], rows)
        self.assertIn([b"web", b"true", b"command"], rows)


class WebSearchTest(ControlsCase):
    def test_web_on_sends_the_tool_and_shows_citations_and_searches(self):
        result, bodies = self.talk(["/web", "/web on", "hi", "/web off", "again", "/web maybe", "/exit"],
                                   [recording(SEARCHED), reply("two")])
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        searched = (P + b"\n" + SPIN + SEARCHED_TEXT
                    + b"\n[1] AI Agent Framework, the Pydantic way - GitHub - https://github.com/pydantic/pydantic-ai\n")
        self.assertTrue(result.stdout.startswith(P + b"web: off\n" + P + b"web: on\n" + searched), str(result))
        self.assertIn(b"\n[2] https://pydantic.dev/pydantic-ai\n", result.stdout)
        self.assertIn(stats("last:    in 2,317  out 53  $0.0077  {secs}s  via deepseek/deepseek-chat  searches 1",
                            "session: in 2,317  out 53  $0.0077  1 reqs  ctx 2,370/1,000,000 (0%)")
                      + P + b"web: off\n" + P + b"\n" + SPIN + b"two\n"
                      + stats("last:    in 12  out 3  $0.0004  {secs}s  via openai/gpt-4o",
                              "session: in 2,329  out 56  $0.0081  2 reqs  ctx 2,385/1,000,000 (0%)")
                      + P + b"usage: /web [on|off]\n" + P, result.stdout)
        self.assertEqual(bodies[0], body_with([user("hi")], web=True))
        self.assertEqual(json.loads(bodies[1])["tools"] if b'"tools"' in bodies[1] else None, None)
        self.assertTrue(bodies[1].endswith(b'"model":"openrouter/auto","provider":{"zdr":true},"stream":true,'
                                           b'"usage":{"include":true}}'))

    def test_a_model_that_searches_by_itself_keeps_its_line(self):
        result, bodies = self.talk(["hi", "/exit"], [recording(SEARCHED)])
        self.assertIn(stats("last:    in 2,317  out 53  $0.0077  {secs}s  via deepseek/deepseek-chat",
                            "session: in 2,317  out 53  $0.0077  1 reqs  ctx 2,370/1,000,000 (0%)"), result.stdout)
        self.assertEqual(bodies, [request_body([user("hi")])])

    def test_online_is_the_base_identifier_with_the_tool_whatever_web_says(self):
        result, bodies = self.talk(["/model openai/gpt-5.5:online", "hi", "/web off", "again", "/exit"],
                                   [reply(), reply()])
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(bodies[0], body_with([user("hi")], model="openai/gpt-5.5", web=True))
        self.assertEqual(json.loads(bodies[1])["tools"], [WEB_TOOL])
        result, bodies = self.oneshot(["-m", "openai/gpt-5.5:online", "-p", "hi"], [reply()])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"ok\n", b""), str(result))
        self.assertEqual(bodies, [body_with([user("hi")], model="openai/gpt-5.5", web=True)])

    def test_the_variable_in_the_one_shot_mode(self):
        result, bodies = self.oneshot(["-p", "hi"], [reply()], {"NUSK_WEB": "on"})
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"ok\n", b""), str(result))
        self.assertEqual(bodies, [body_with([user("hi")], web=True)])
        result, bodies = self.oneshot(["-p", "hi"], [reply()], {"NUSK_WEB": "off"})
        self.assertEqual(bodies, [request_body([user("hi")])])
        result, bodies = self.oneshot(["-p", "hi"], [], {"NUSK_WEB": "yes"})
        self.assertEqual((result.status, result.stderr), (1, b'NUSK_WEB must be on or off, not "yes"\n'), str(result))

    def test_a_model_whose_row_takes_no_tools_goes_without_the_tool(self):
        rows = [model_row("vendor/plain", "Vendor: Plain", context_length=8192,
                          supported_parameters=["temperature", "max_tokens"]),
                model_row("vendor/tooled", "Vendor: Tooled", context_length=8192,
                          supported_parameters=["tools", "tool_choice"])]
        note = DIM + b"[vendor/plain takes no tools: sent without web search]" + RESET + b"\n"
        result, bodies = self.talk(["/web on", "/model vendor/plain", "hi", "/model vendor/tooled", "again", "/exit"],
                                   [reply("one"), reply("two")], rows=rows)
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertIn(prompt("vendor/plain") + note + b"\n" + SPIN + b"one\n", result.stdout)
        self.assertEqual(result.stdout.count(b"takes no tools"), 1)
        self.assertEqual(bodies[0], body_with([user("hi")], model="vendor/plain"))
        self.assertEqual(json.loads(bodies[1])["tools"], [WEB_TOOL])
        # The one-shot mode says it on standard error.
        with FakeService([reply()]) as service:
            service.lists[TEXT_MODELS] = rows
            service.lists[IMAGE_MODELS] = []
            result = self.nusk(["-m", "vendor/plain:online", "-p", "hi"], base_url=service.base_url,
                               extra_env={"XDG_CACHE_HOME": os.path.join(self.tmp, "cache2")})
            sent = [r.body for r in service.requests]
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, b"ok\n", b"[vendor/plain:online takes no tools: sent without web search]\n"), str(result))
        self.assertEqual(sent, [body_with([user("hi")], model="vendor/plain")])


if __name__ == "__main__":
    unittest.main()
