"""The interactive loop driven through pipes: commands, conversations, failures.

Standard input is a pipe holding the whole script of lines, so the line
editor reads them one after the other and the loop ends at "/exit" or at the
end of the input. On a pipe the prompt is still written but the typed lines
are not echoed, which makes standard output exact: the spinner runs and the
durations are the only parts that vary, and interactive_output.normalize()
replaces them by marks after checking their form.
"""

import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    FakeService, Reply, chunk, citation, error_reply, split, sse, stream_reply, usage_chunk,
)
from harness import NuskCase, binary  # noqa: E402
from interactive_output import (  # noqa: E402
    DIM, RESET, SPIN, assistant, attached, durations, normalize, not_found, prompt, request_body, stats, text_part,
    user,
)

P = prompt()
SONAR = "perplexity/sonar"
IMAGE_MODEL = "google/gemini-2.5-flash-image"
QUESTION = b"Continue anyway? (y/n): "
# What may follow the last prompt when the input ends: at most the editor's
# end-of-input mark and a line end.
END_OF_INPUT_TAIL = re.compile(rb"(\^D)?\r?\n?")


def reply(*texts, usage=None, annotations=None, **kw) -> Reply:
    events = [chunk(t) for t in texts]
    if annotations:
        events.append(chunk(None, annotations=annotations))
    if usage:
        events.append(usage_chunk(*usage))
    return stream_reply(sse(*events), **kw)


class PipeCase(NuskCase):
    def talk(self, lines, replies=(), args=(), extra_env=None):
        """Runs the interactive mode with lines on standard input; returns the
        result (stdout normalized) and the requests the service received."""
        data = b"".join((line.encode() if isinstance(line, str) else line) + b"\n" for line in lines)
        with FakeService(replies) as service:
            result = self.nusk(list(args), base_url=service.base_url, extra_env=extra_env, input=data)
            requests = service.requests
        self.assertNoKeyLeak(result)
        self.raw_stdout = result.stdout
        result.stdout = normalize(result.stdout)
        return result, requests

    def assertOutput(self, result, stdout: bytes):
        self.assertEqual((result.status, result.stdout, result.stderr), (0, stdout, b""), str(result))

    def assertEndOfInput(self, result, stdout_before_tail: bytes):
        """Status 0, nothing on standard error, and standard output is the
        given bytes followed only by an end-of-input mark."""
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertTrue(result.stdout.startswith(stdout_before_tail), str(result))
        self.assertIsNotNone(END_OF_INPUT_TAIL.fullmatch(result.stdout[len(stdout_before_tail):]), str(result))


class CommandTest(PipeCase):
    def test_commands_and_their_answers(self):
        lines_and_answers = [
            ("/model", b"current model: openrouter/auto\n"),
            ("/model x", b"unknown model: x\n"),
            ("/model OpenRouter/Auto", b"unknown model: OpenRouter/Auto\n"),
            ("\t /model  \t", b"current model: openrouter/auto\n"),
            ("/stats", b"stats: on\n"),
            ("/stats ON", b"usage: /stats [on|off]\n"),
            ("/stats maybe", b"usage: /stats [on|off]\n"),
            ("/stats off", b""),
            ("/stats", b"stats: off\n"),
            ("/stats on extra", b""),
            ("/stats", b"stats: on\n"),
            ("/Exit", b"unknown command: /Exit\n"),
            ("/QUIT", b"unknown command: /QUIT\n"),
            ("/mod", b"unknown command: /mod\n"),
            ("/etc/hosts what is in it", b"unknown command: /etc/hosts\n"),
            ("   ", b""),
            ("/artifacts", b"no artifacts\n"),
            ("/artifact 0", b"invalid artifact index\n"),
            ("/artifact 1", b"invalid artifact index\n"),
            ("/artifact x", b"invalid artifact index\n"),
            ("/artifact -1", b"invalid artifact index\n"),
            ("/artifact", b"unknown command: /artifact\n"),
            ("/artifact 1 2", b"unknown command: /artifact\n"),
            ("/editor now", b"unknown command: /editor\n"),
            ("/clear now", b"unknown command: /clear\n"),
            ("/save-session", b"usage: /save-session <name>\n"),
            ("/load-session", b"usage: /load-session <name>\n"),
            ("/image-save", b"usage: /image-save <file>\n"),
        ]
        result, requests = self.talk([line for line, _ in lines_and_answers] + ["/exit now", "/model"])
        self.assertOutput(result, b"".join(P + answer for _, answer in lines_and_answers) + P)
        self.assertEqual(requests, [])
        self.assertEqual(os.listdir(self.work), [], "a command wrote a file")

    def test_help_lists_every_command_in_two_columns(self):
        result, requests = self.talk(["/help", "/help me", "/exit"])
        help_text = (
            b"/help                       list the commands\n"
            b"/models [all|refresh|word]  list the models: built in, all, or matching word\n"
            b"/model [id]                 show the model, or switch to another\n"
            b"/stats [on|off]             show or switch the statistics after each reply\n"
            b"/usage                      show what was spent, what the limits leave and the key's credit\n"
            b"/reasoning [on|off]         show or switch the model's thinking before its reply\n"
            b"/effort [level|default]     show or set how hard a reasoning model thinks\n"
            b"/web [on|off]               show or switch web search in every chat request\n"
            b"/markdown [on|off]          show or switch Markdown rendering of replies\n"
            b"/config                     list the settings, their values and where each came from\n"
            b"/artifacts                  list the code blocks of the replies\n"
            b"/artifact <n>               open code block n in the editor\n"
            b"/artifact-save <n> <file>   write code block n to a file\n"
            b"/copy [n|reply]             copy code block n (the last by default) or the last reply to the clipboard\n"
            b"/editor                     write a prompt in the editor\n"
            b"/image-save <file>          save the last generated image\n"
            b"/save-session <name>        save the conversation as name.jsonl and name.txt\n"
            b"/load-session <name>        load a saved conversation\n"
            b"/clear                      start a new conversation with the same model\n"
            b"/resume [n|all|word]        list the kept conversations (all, or holding word), or resume number n;"
            b" delete n, prune\n"
            b"/undo                       remove the last exchange and put its prompt back on the line\n"
            b"/search <words>             find the messages of kept and saved conversations\n"
            b"/fork [name]                go on in a new kept conversation, named name\n"
            b"/show [n|all]               print the last n exchanges, or all of them\n"
            b"/system [text|off]          show the system prompt, replace it, or remove it\n"
            b"/retry [model]              ask the last prompt again, of model for once, in place of its reply\n"
            b"/quit                       leave nusk\n"
            b"/exit                       leave nusk\n")
        self.assertOutput(result, P + help_text + P + help_text + P)
        self.assertEqual(requests, [])

    def test_image_save_without_an_image(self):
        result, _ = self.talk(["/image-save out.png", "/exit"])
        self.assertOutput(result, P + b"no generated image to save\n" + P)
        self.assertEqual(os.listdir(self.work), [])

    def test_quit(self):
        result, _ = self.talk(["/quit", "/model"])
        self.assertOutput(result, P)

    def test_model_switch_shows_in_the_prompt_and_the_request(self):
        image_prompt = prompt(IMAGE_MODEL)
        sonar = prompt(SONAR)
        result, requests = self.talk(
            [f"/model {IMAGE_MODEL}", "/model", "/model openrouter/auto", f"/model {SONAR}", f"/model {SONAR}",
             "/model", "hi", "/exit"],
            [reply("ok")])
        self.assertOutput(result, P + image_prompt + b"current model: " + IMAGE_MODEL.encode() + b"\n"
                          + image_prompt + P + sonar + sonar + b"current model: perplexity/sonar\n"
                          + sonar + b"\n" + SPIN + b"ok\n" + sonar)
        self.assertEqual([r.body for r in requests], [request_body([user("hi")], SONAR)])

    def test_model_type_cannot_change_once_the_conversation_has_messages(self):
        result, requests = self.talk(
            ["hello", f"/model {IMAGE_MODEL}", "/model", "/model openai/gpt-5.5", "again", "/exit"],
            [reply("Hi"), reply("Again")])
        gpt = prompt("openai/gpt-5.5")
        self.assertOutput(result, P + b"\n" + SPIN + b"Hi\n"
                          + P + b"cannot switch from text to image model mid-session\n"
                          + P + b"current model: openrouter/auto\n"
                          + P + gpt + b"\n" + SPIN + b"Again\n" + gpt)
        self.assertEqual(requests[1].body,
                         request_body([user("hello"), assistant("Hi"), user("again")], "openai/gpt-5.5"))

    def test_model_listing(self):
        result, requests = self.talk(["/models", "/exit"])
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        out = result.stdout.decode()
        self.assertTrue(out.startswith(P.decode()) and out.endswith(P.decode()), out)
        found = re.search(r"^z-ai/glm-5\.2 +(\S(?:.*?\S)?) +text +\$0\.93 ", out[len(P):], re.M)
        self.assertIsNotNone(found, "no row for z-ai/glm-5.2:\n" + out)
        rows = [("MODEL", "PROVIDER", "TYPE", "INPUT $/1M", "OUTPUT $/1M", "CONTEXT")] + [
            (model, provider or found.group(1), kind, price_in, price_out, context)
            for model, provider, kind, price_in, price_out, context in CATALOGUE]
        widths = [max(len(row[i]) for row in rows) + 2 for i in range(5)]
        listing = "".join("".join(cell.ljust(width) for cell, width in zip(row, widths)) + row[5] + "\n"
                          for row in rows)
        self.assertEqual(out, P.decode() + listing + P.decode())
        self.assertEqual(requests, [])


# The catalogue as listed: id, provider (None: the maker's name, not fixed
# here), type, prices per million tokens in and out, context size.
CATALOGUE = [
    ("anthropic/claude-opus-4.7", "Anthropic", "text", "$5", "$25", "1,000,000"),
    ("anthropic/claude-opus-4.8", "Anthropic", "text", "$5", "$25", "1,000,000"),
    ("anthropic/claude-opus-5", "Anthropic", "text", "$5", "$25", "1,000,000"),
    ("anthropic/claude-sonnet-4.6", "Anthropic", "text", "$3", "$15", "1,000,000"),
    ("anthropic/claude-sonnet-5", "Anthropic", "text", "$2", "$10", "1,000,000"),
    ("deepseek/deepseek-v4-flash-0731", "DeepSeek", "text", "$0.1", "$0.2", "1,048,576"),
    ("deepseek/deepseek-v4-pro", "DeepSeek", "text", "$0.435", "$0.87", "1,048,576"),
    ("google/gemini-3.5-flash", "Google", "text", "$1.5", "$9", "1,048,576"),
    ("google/gemini-3.6-flash", "Google", "text", "$1.5", "$7.5", "1,000,000"),
    ("google/gemma-4-31b-it", "Google", "text", "$0.12", "$0.35", "262,000"),
    ("moonshotai/kimi-k2.6", "Moonshot AI", "text", "$0.66", "$3.41", "262,000"),
    ("moonshotai/kimi-k3", "Moonshot AI", "text", "$3", "$15", "1,000,000"),
    ("openai/gpt-5.5", "OpenAI", "text", "$5", "$30", "1,050,000"),
    ("openai/gpt-5.6-luna", "OpenAI", "text", "$1", "$6", "1,000,000"),
    ("openai/gpt-5.6-terra", "OpenAI", "text", "$2.5", "$15", "1,000,000"),
    ("openai/gpt-5.6-sol", "OpenAI", "text", "$5", "$30", "1,000,000"),
    ("openrouter/auto", "OpenRouter", "text", "varies", "varies", "1,000,000"),
    ("perplexity/sonar", "Perplexity", "text", "$1", "$1", "127,000"),
    ("qwen/qwen3.6-27b", "Alibaba", "text", "$0.285", "$2.4", "262,000"),
    ("z-ai/glm-5.2", None, "text", "$0.93", "$3", "1,000,000"),
    ("google/gemini-2.5-flash-image", "Google", "image", "$0.3", "$2.5", "33,000"),
    ("google/gemini-3.1-flash-image", "Google", "image", "$0.5", "$3", "131,000"),
]


class ConversationTest(PipeCase):
    def test_each_request_carries_the_conversation_so_far(self):
        self.write_file("a.txt", "A\n")
        self.write_file("b.txt", "B")
        result, requests = self.talk(
            ["hello", "and @a.txt please", "third", "/exit"],
            [reply("Hi ", "there"), reply("Second."), reply("Third.")],
            args=["-s", "Use @b.txt and @gone.txt"])
        # the system prompt's notes come first; a missing file there asks nothing
        self.assertOutput(result, not_found("gone.txt") + attached("b.txt", 1)
                          + P + b"\n" + SPIN + b"Hi there\n"
                          + P + attached("a.txt", 2) + b"\n" + SPIN + b"Second.\n"
                          + P + b"\n" + SPIN + b"Third.\n" + P)
        system = {"role": "system", "content": [text_part("Use and @gone.txt"), text_part("b.txt:\nB")]}
        self.assertEqual([r.body for r in requests], [
            request_body([system, user("hello")]),
            # sent with its parts, kept as one text with the file inline
            request_body([system, user("hello"), assistant("Hi there"),
                          user([text_part("and please"), text_part("a.txt:\nA")])]),
            request_body([system, user("hello"), assistant("Hi there"), user("and please\n\na.txt:\nA"),
                          assistant("Second."), user("third")]),
        ])

    def test_clear_starts_a_new_conversation_keeping_the_setup(self):
        self.write_file("b.txt", "B")
        os.mkdir(os.path.join(self.work, "sess"))
        result, requests = self.talk(
            ["hello", "/stats off", f"/model {IMAGE_MODEL}", "/clear", "/artifacts", "/stats", f"/model {IMAGE_MODEL}",
             "/model openai/gpt-5.5", "/stats on", "again", "/save-session after", "/exit"],
            [reply("See:\n```py\nx = 1\n```\n", usage=(1_000, 10, 0.01)), reply("Again.", usage=(20, 3, 0.001))],
            args=["-s", "Use @b.txt", "-S", "sess"])
        gpt = prompt("openai/gpt-5.5")
        image = prompt(IMAGE_MODEL)
        self.assertOutput(result, attached("b.txt", 1) + P + b"\n" + SPIN + b"See:\n```py\nx = 1\n```\n\n"
                          + stats("last:    in 1,000  out 10  $0.0100  {secs}s  via openai/gpt-4o",
                                  "session: in 1,000  out 10  $0.0100  1 reqs  ctx 1,010/1,000,000 (0%)")
                          + P + P + b"cannot switch from text to image model mid-session\n"
                          + P + b"conversation cleared\n" + P + b"no artifacts\n" + P + b"stats: off\n"
                          # nothing to carry over: the type may change now
                          + P + image + gpt + gpt + b"\n" + SPIN + b"Again.\n"
                          + stats("last:    in 20  out 3  $0.0010  {secs}s",
                                  "session: in 20  out 3  $0.0010  1 reqs  ctx 23/1,050,000 (0%)")
                          + gpt + b"saved sess/after.txt and sess/after.jsonl (3 messages)\n" + gpt)
        system = {"role": "system", "content": [text_part("Use"), text_part("b.txt:\nB")]}
        self.assertEqual([r.body for r in requests], [
            request_body([system, user("hello")]),
            request_body([system, user("again")], "openai/gpt-5.5"),
        ])
        with open(os.path.join(self.work, "sess", "after.txt"), "rb") as f:
            # only the new conversation, with the restarted totals
            self.assertRegex(f.read(), rb"\Aopenai/gpt-5\.5> again\n\nAgain\.\n\nlast: [^\n]+\n"
                                       rb"session: in 20  out 3  \$0\.0010  1 reqs  [^\n]+\n\n\Z")

    def test_statistics_after_each_reply(self):
        sonar_usage = usage_chunk(120_000, 1_000, 0.5)
        sonar_usage["model"] = SONAR
        result, requests = self.talk(
            ["one", "/stats off", "two", "/stats", "/stats on", f"/model {SONAR}", "three", "four", "/exit"],
            [stream_reply(sse(chunk("One."), usage_chunk(1_200, 34, 0.00042))),
             reply("Two.", usage=(5_000, 766, 0.01234)),
             stream_reply(sse(chunk("Three.", model=SONAR), sonar_usage)),
             # no usage: nothing printed, nothing counted
             reply("Four.")])
        sonar = prompt(SONAR)
        self.assertOutput(result, P + b"\n" + SPIN + b"One.\n"
                          + stats("last:    in 1,200  out 34  $0.0004  {secs}s  via openai/gpt-4o",
                                  "session: in 1,200  out 34  $0.0004  1 reqs  ctx 1,234/1,000,000 (0%)")
                          + P + P + b"\n" + SPIN + b"Two.\n"
                          + P + b"stats: off\n" + P + P + sonar + b"\n" + SPIN + b"Three.\n"
                          # the totals include the turn made while the display was off;
                          # no "via" unless the selected model is the router
                          + stats("last:    in 120,000  out 1,000  $0.5000  {secs}s",
                                  "session: in 126,200  out 1,800  $0.5128  3 reqs  ctx 128,000/127,000 (101%)")
                          # the last request alone took most of the context
                          + DIM + b"[context 95% full: 121,000 of 127,000 tokens]" + RESET + b"\n"
                          + sonar + b"\n" + SPIN + b"Four.\n" + sonar)
        self.assertEqual(len(requests), 4)

    def test_via_names_the_model_the_router_picked(self):
        def usage_of(model):
            event = usage_chunk(10, 1, 0.0)
            if model is None:
                del event["model"]
            else:
                event["model"] = model
            return event

        no_model = {"choices": [{"delta": {"content": "C."}}]}
        result, _ = self.talk(["a", "b", "c", "d", "/exit"], [
            stream_reply(sse(chunk("A.", model="x-ai/one"), usage_of("x-ai/one"))),
            # no usage: nothing printed, but the model is remembered
            stream_reply(sse(chunk("B.", model="x-ai/two"))),
            # no model reported: the one remembered is named
            stream_reply(sse(no_model, usage_of(None))),
            stream_reply(sse(chunk("D.", model="openrouter/auto"), usage_of("openrouter/auto"))),
        ])

        def turn(text, reqs, via):
            return (b"\n" + SPIN + text + b"\n"
                    + stats("last:    in 10  out 1  $0.0000  {secs}s" + via,
                            f"session: in {10 * reqs}  out {reqs}  $0.0000  {reqs} reqs  "
                            f"ctx {11 * reqs}/1,000,000 (0%)"))

        self.assertOutput(result, P + turn(b"A.", 1, "  via x-ai/one") + P + b"\n" + SPIN + b"B.\n"
                          + P + turn(b"C.", 2, "  via x-ai/two") + P + turn(b"D.", 3, "") + P)

    def test_spinner_and_duration_cover_the_whole_wait(self):
        slow = Reply(headers=[("Content-Type", "text/event-stream")], hold=0.5,
                     pieces=[sse(chunk("Slow"), done=False), 0.5, sse(chunk("."), usage_chunk())])
        result, _ = self.talk(["hi", "/exit"], [slow])
        self.assertOutput(result, P + b"\n" + SPIN + b"Slow.\n"
                          + stats("last:    in 12  out 3  $0.0004  {secs}s  via openai/gpt-4o",
                                  "session: in 12  out 3  $0.0004  1 reqs  ctx 15/1,000,000 (0%)") + P)
        # the spinner turned while the service kept the client waiting
        self.assertIn(b"|\x08/", self.raw_stdout)
        self.assertEqual(len(durations(self.raw_stdout)), 1)
        self.assertGreaterEqual(durations(self.raw_stdout)[0], 1.0, str(result))

    def test_citations_follow_the_reply(self):
        result, _ = self.talk(
            ["look it up", "/exit"],
            [reply("See", " this.", usage=(10, 2, 0.0001), annotations=[
                citation("https://a.example/1", "Alpha"), citation("https://b.example/2"),
                citation("https://a.example/1", "Alpha again")])])
        self.assertOutput(result, P + b"\n" + SPIN + b"See this.\n"
                          + b"\n[1] Alpha - https://a.example/1\n[2] https://b.example/2\n"
                          + stats("last:    in 10  out 2  $0.0001  {secs}s  via openai/gpt-4o",
                                  "session: in 10  out 2  $0.0001  1 reqs  ctx 12/1,000,000 (0%)")
                          + P)

    def test_reply_without_text(self):
        result, requests = self.talk(
            ["first", "second", "/exit"],
            [reply(None, usage=(7, 0, 0.0)), reply("Answer.")])
        self.assertOutput(result, P + b"\n" + SPIN
                          + stats("last:    in 7  out 0  $0.0000  {secs}s  via openai/gpt-4o",
                                  "session: in 7  out 0  $0.0000  1 reqs  ctx 7/1,000,000 (0%)")
                          + P + b"\n" + SPIN + b"Answer.\n" + P)
        # the first turn is kept without a reply
        self.assertEqual(requests[1].body, request_body([user("first"), user("second")]))

    def test_failed_request_leaves_the_conversation_unchanged(self):
        partial_then_cut = Reply(headers=[("Content-Type", "text/event-stream")],
                                 pieces=[*split(sse(chunk("```py\nx = 1\n```\n"), chunk("Partial"),
                                                    usage_chunk(50, 5, 0.5), done=False), 40), 0.05], cut=True)
        result, requests = self.talk(
            ["first", "second", "third", "/artifacts", "/exit"],
            [error_reply(500, b'{"error":"boom"}'), partial_then_cut, reply("Fine.", usage=(20, 3, 0.001))])
        out = re.sub(rb"(Partial\n)error: [^\n]+\n", rb"\1error: <cut>\n", result.stdout)
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(out, P + b"\n" + SPIN + b'error: HTTP 500: {"error":"boom"}\n'
                         + P + b"\n" + SPIN + b"```py\nx = 1\n```\nPartial\nerror: <cut>\n"
                         + P + b"\n" + SPIN + b"Fine.\n"
                         # neither the usage nor the code of the cut reply counts
                         + stats("last:    in 20  out 3  $0.0010  {secs}s  via openai/gpt-4o",
                                 "session: in 20  out 3  $0.0010  1 reqs  ctx 23/1,000,000 (0%)")
                         + P + b"no artifacts\n" + P)
        self.assertEqual([r.body for r in requests],
                         [request_body([user("first")]), request_body([user("second")]),
                          request_body([user("third")])])

    def test_missing_file_asks_before_sending(self):
        cases = [
            ("y", True), ("Y", True), ("  y  ", True), ("y please", True),
            ("yes", False), ("n", False), ("", False), ("N", False),
        ]
        for answer, sent in cases:
            with self.subTest(answer=answer):
                result, requests = self.talk(["see @missing.txt now", answer, "/model", "/exit"], [reply("ok")])
                turn = b"\n" + SPIN + b"ok\n" if sent else b""
                self.assertOutput(result, P + not_found("missing.txt") + QUESTION + turn
                                  + P + b"current model: openrouter/auto\n" + P)
                self.assertEqual([r.body for r in requests],
                                 [request_body([user("see @missing.txt now")])] if sent else [])

    def test_input_ends_at_the_question(self):
        result, requests = self.talk(["@missing.txt"])
        self.assertEndOfInput(result, P + not_found("missing.txt") + QUESTION + P)
        self.assertEqual(requests, [])


class InputLineTest(PipeCase):
    def test_lines_are_trimmed_and_otherwise_kept(self):
        long_line = "x" * 20_000 + " end"
        result, requests = self.talk(
            ["\u00a0\u2003 h\u00e9llo  w\u00f6rld \U0001f600\t\u3000", "\u00a0\u3000\t", long_line, "/exit"],
            [reply("ok"), reply("ok")])
        self.assertOutput(result, P + b"\n" + SPIN + b"ok\n" + P + P + b"\n" + SPIN + b"ok\n" + P)
        self.assertEqual([r.body for r in requests], [
            request_body([user("h\u00e9llo  w\u00f6rld \U0001f600")]),
            request_body([user("h\u00e9llo  w\u00f6rld \U0001f600"), assistant("ok"), user(long_line)]),
        ])

    def test_a_line_beginning_with_two_slashes_is_a_prompt_without_the_first(self):
        lines_and_answers = [
            # line, what the program prints, the prompt sent (none for a command)
            ("//etc/hosts: what is this file for?", b"\n" + SPIN + b"ok\n", "/etc/hosts: what is this file for?"),
            ("  ///x //y  ", b"\n" + SPIN + b"ok\n", "//x //y"),
            ("//", b"\n" + SPIN + b"ok\n", "/"),
            ("/", b"unknown command: /\n", None),
            ("/unknown", b"unknown command: /unknown\n", None),
            ("/ /model", b"unknown command: /\n", None),
            ("/model", b"current model: openrouter/auto\n", None),
        ]
        prompts = [sent for _, _, sent in lines_and_answers if sent]
        result, requests = self.talk([line for line, _, _ in lines_and_answers] + ["/exit"],
                                     [reply("ok") for _ in prompts])
        self.assertOutput(result, P + P.join(answer for _, answer, _ in lines_and_answers) + P)
        conversation, bodies = [], []
        for sent in prompts:
            conversation.append(user(sent))
            bodies.append(request_body(conversation))
            conversation.append(assistant("ok"))
        self.assertEqual([r.body for r in requests], bodies)


class InterruptSignalTest(PipeCase):
    def test_interrupt_cancels_the_request_and_the_loop_goes_on(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        replies = [Reply(headers=[("Content-Type", "text/event-stream")], hold=gate, pieces=[sse(chunk("late"))]),
                   reply("ok")]
        with FakeService(replies) as service:
            read_end, write_end = os.pipe()
            os.write(write_end, b"first\nsecond\n/exit\n")
            os.close(write_end)
            try:
                proc = subprocess.Popen([binary()], env=self.env(service.base_url), cwd=self.work,
                                        stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            finally:
                os.close(read_end)
            try:
                service.wait_requests(1)
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
            requests = service.requests
        self.assertEqual((proc.returncode, normalize(out), err),
                         (0, P + b"\n" + SPIN + b"[cancelled]\n" + P + b"\n" + SPIN + b"ok\n" + P, b""))
        self.assertEqual(requests[1].body, request_body([user("first"), user("second")]))


class EndOfInputTest(PipeCase):
    def test_end_of_input_ends_the_program(self):
        cases = [
            ([], P),
            (["/model"], P + b"current model: openrouter/auto\n" + P),
            (["", "  "], P + P + P),
            (["hello"], P + b"\n" + SPIN + b"ok\n" + P),
        ]
        for lines, before in cases:
            with self.subTest(lines=lines):
                result, _ = self.talk(lines, [reply("ok")])
                self.assertEndOfInput(result, before)


class ArtifactTest(PipeCase):
    CODE_REPLY = (
        "Here:\n```python\ndef f():\n    return 1\n```\n"
        "Plain:\n```\n\n  plain text  \n\n```\n"
        "```c++\nint x;\n```\n"
        "```js\n   \n```\n"
        "```sh\necho " + "é" * 30 + "\ndone\n```\n"
        "```rb\nunclosed\n"
    )
    # Time zone UTC+05:30, so that a time of day in UTC would not pass.
    TZ = "IST-5:30"
    OFFSET = 5 * 3600 + 30 * 60

    def test_listing(self):
        before = time.time()
        result, requests = self.talk(
            ["/artifacts", "show me", "more", "/artifacts", "/artifact 0", "/artifact 6", "/exit"],
            [reply(self.CODE_REPLY), reply("```rb\nputs 1\n```")], extra_env={"TZ": self.TZ})
        after = time.time()
        times = {time.strftime("%H:%M:%S", time.gmtime(s + self.OFFSET)).encode()
                 for s in range(int(before) - 1, int(after) + 2)}
        out = result.stdout
        listed = re.findall(rb"\d\d:\d\d:\d\d", out)
        self.assertEqual(len(listed), 5, str(result))
        for t in listed:
            self.assertIn(t, times, "artifact time not the local time of the turn")
        out = re.sub(rb"\d\d:\d\d:\d\d", b"HH:MM:SS", out)
        cut = ("echo " + "é" * 30).encode()[:48]
        self.assertEqual(cut[-1:], b"\xc3")  # the cut falls inside a character
        self.assertEqual((result.status, out, result.stderr), (
            0,
            P + b"no artifacts\n"
            + P + b"\n" + SPIN + self.CODE_REPLY.encode() + b"\n"
            + P + b"\n" + SPIN + b"```rb\nputs 1\n```\n"
            + P + "[1]  python · 2 lines  HH:MM:SS  def f():\n"
                  "[2]  text · 1 lines    HH:MM:SS  plain text\n"
                  "[3]  c++ · 1 lines     HH:MM:SS  int x;\n".encode()
            + "[4]  sh · 2 lines      HH:MM:SS  ".encode() + cut + b"\n"
            + "[5]  rb · 1 lines      HH:MM:SS  puts 1\n".encode()
            + P + b"invalid artifact index\n" + P + b"invalid artifact index\n" + P,
            b""), str(result))
        self.assertEqual(len(requests), 2)

    def test_artifact_opens_in_the_editor(self):
        opened = os.path.join(self.tmp, "opened")
        os.mkdir(opened)
        editor = self.write_file("editor.sh", '#!/bin/sh\necho "$1" >> "$NUSK_E2E_OPENED/log"\n'
                                              'cp "$1" "$NUSK_E2E_OPENED/"\n', base=self.tmp)
        failing = self.write_file("failing.sh", "#!/bin/sh\nexit 3\n", base=self.tmp)
        for path in (editor, failing):
            os.chmod(path, stat.S_IRWXU)
        env = {"EDITOR": editor, "NUSK_E2E_OPENED": opened}
        # N is a decimal integer: a leading "+" or zeros are part of it, a "-" makes it negative.
        result, _ = self.talk(["show me", "/artifact 1", "/artifact 2", "/artifact 3", "/artifact 4",
                               "/artifact +2", "/artifact 03", "/artifact -2", "/artifact +-2", "/artifact ++2",
                               "/artifact +", "/model", "/exit"], [reply(self.CODE_REPLY)], extra_env=env)
        invalid = b"invalid artifact index\n"
        self.assertOutput(result, P + b"\n" + SPIN + self.CODE_REPLY.encode() + b"\n"
                          + P * 7 + (invalid + P) * 3 + invalid + P + b"current model: openrouter/auto\n" + P)
        with open(os.path.join(opened, "log")) as f:
            paths = f.read().split()
        self.assertEqual(len(paths), 6, paths)
        contents = ["def f():\n    return 1", "plain text", "int x;", "echo " + "é" * 30 + "\ndone", "plain text",
                    "int x;"]
        for path, extension, content in zip(paths, [".py", ".txt", ".cpp", ".sh", ".txt", ".cpp"], contents):
            name = os.path.basename(path)
            self.assertTrue(name.startswith("nusk-artifact-") and name.endswith(extension), name)
            with open(os.path.join(opened, name), encoding="utf-8") as f:
                self.assertEqual(f.read(), content)
            self.assertFalse(os.path.exists(path), "temporary file left behind: " + path)

        result, _ = self.talk(["show me", "/artifact 1", "/model", "/exit"], [reply(self.CODE_REPLY)],
                              extra_env={"EDITOR": failing})
        out = re.sub(rb"error opening editor: [^\n]+\n", b"error opening editor: <why>\n", result.stdout)
        self.assertEqual((result.status, out, result.stderr),
                         (0, P + b"\n" + SPIN + self.CODE_REPLY.encode() + b"\n"
                          + P + b"error opening editor: <why>\n" + P + b"current model: openrouter/auto\n" + P,
                          b""), str(result))


if __name__ == "__main__":
    unittest.main()
