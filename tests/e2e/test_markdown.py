"""Replies rendered from their Markdown on a terminal (markdown, NUSK_MARKDOWN,
"/markdown [on|off]"), as they stream and without ever redrawing.

On a pseudo-terminal a streamed reply with every construct comes out styled in
the one-shot and the interactive mode; into a pipe, the transcript and the
session files it stays byte for byte what the service sent; "/markdown off"
goes back to the plain bytes. Every reply of the recorded answers and a
generated corpus (CJK, emoji, long words) are rendered with no cursor
movement, erase, scrolling region or query, and no line but code wider than
the width, measured here with Python's own Unicode tables.
"""

import json
import os
import random
import re
import sys
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, sse, stream_reply, usage_chunk  # noqa: E402
from harness import NuskCase, make_env, run_pty  # noqa: E402
from interactive_output import DIM, RESET, SPIN, normalize, prompt, stats  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

P = prompt()
# Each entry holds its source: the repository, path and commit it was recorded by.
REPLY_TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recordings", "reply_texts.json")

REPLY = (
    "# Title\n"
    "Some **bold**, *italic*, `code` and a [link](https://example.com/a).\n"
    "- one\n"
    "- [x] done\n"
    "1. first\n"
    "> quoted\n"
    "```py\n"
    "x  =  1\n"
    "```\n"
    "| a | b |\n"
    "|---|--:|\n"
    "| \u4e2d\u6587 | 2 |\n"
    "---\n"
    "Last \U0001F600 line\n"
)
B, I, U, C, END = b"\x1b[1m", b"\x1b[3m", b"\x1b[4m", b"\x1b[36m", b"\x1b[0m"
LINK = b"\x1b]8;;https://example.com/a\x1b\\"
UNLINK = b"\x1b]8;;\x1b\\"
RULE = "\u2500".encode()
BAR = "\u2502".encode()
# REPLY rendered at 60 cells, styled, with hyperlinks.
RENDERED = (
    b"\x1b[1;4mTitle" + END + b"\n"
    + b"Some " + B + b"bold" + END + b", " + I + b"italic" + END + b", " + C + b"code" + END + b" and a "
    + U + LINK + b"link" + UNLINK + END + b" " + DIM + b"(example.com)" + END + b".\n"
    + "\u2022 one\n".encode()
    + "\u2611 done\n".encode()
    + b"1. first\n"
    + DIM + BAR + b" " + END + b"quoted\n"
    + DIM + b"py" + END + b"\n"
    + b"x  =  1\n"
    + B + b"a" + END + b"   " + DIM + b" " + BAR + b" " + END + B + b"b" + END + b"\n"
    + DIM + RULE * 5 + "\u253c".encode() + RULE * 2 + END + b"\n"
    + "\u4e2d\u6587".encode() + DIM + b" " + BAR + b" " + END + b"2\n"
    + DIM + RULE * 60 + END + b"\n"
    + "Last \U0001F600 line\n".encode()
)
MARKDOWN_ENV = {"NUSK_MARKDOWN": "on", "NUSK_WRAP_WIDTH": "60", "TERM": "xterm-256color"}
STATS = stats("last:    in 12  out 3  $0.0004  {secs}s  via openai/gpt-4o",
              "session: in 12  out 3  $0.0004  1 reqs  ctx 15/1,000,000 (0%)")


def streamed(text: str, piece_size: int = 7):
    """The text in events of a few characters each, sent in small network reads."""
    events = [chunk(text[i:i + 5]) for i in range(0, len(text), 5)]
    return stream_reply(sse(*events, usage_chunk(12, 3, 0.00042)), piece_size=piece_size)


# What may reach the terminal besides text: SGR and OSC 8 only.
REDRAW = re.compile(rb"\x1b\[[0-9;?]*[A-HJKSTfhlnrsu]|\x1b[78DEM]|\x1b\[\d*(?:;\d*)?r|\r")
ESCAPES = re.compile(rb"\x1b\[[0-9;]*m|\x1b\]8;;[\x21-\x7e]*\x1b\\")


def cells(line: str) -> int:
    """Display cells by Python's tables: wide and full-width characters two, combining marks,
    format characters (ZWJ), variation selectors and what a ZWJ joins none."""
    total, previous = 0, ""
    for ch in line:
        joined = previous == "\u200d"  # a character after a zero-width joiner is part of its cluster
        previous = ch
        if joined or unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf") \
                or 0xFE00 <= ord(ch) <= 0xFE0F:
            continue
        total += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return total


def code_lines(text: str) -> set:
    lines, inside = set(), False
    for line in text.split("\n"):
        if line.strip().startswith(("```", "~~~")):
            inside = not inside
        elif inside:
            lines.add(line)
    return lines


def generated_corpus(seed: int = 7) -> list:
    rng = random.Random(seed)
    words = ["word", "**bold**", "*it*", "`code`", "\u4e2d\u6587\u5b57", "\U0001F600", "e\u0301t\u00e9",
             "\U0001F468\u200d\U0001F469\u200d\U0001F467", "https://example.org/a/b", "[t](https://x.test/p)",
             "x" * 70, "\uff21\uff22", "snake_case", "2*3*4", "\u2764\ufe0f", "\U0001F1EB\U0001F1F7"]
    starts = ["", "", "", "# ", "## ", "- ", "1. ", "> ", "  - ", "- [ ] "]
    texts = []
    for _ in range(12):
        lines = []
        for _ in range(rng.randint(3, 12)):
            if rng.random() < 0.1:
                lines += ["```", "code " * rng.randint(1, 30), "```"]
            elif rng.random() < 0.1:
                lines += ["| a | \u4e2d |", "|---|---|", "| " + rng.choice(words) + " | " + rng.choice(words) + " |", ""]
            else:
                lines.append(rng.choice(starts) + " ".join(rng.choice(words) for _ in range(rng.randint(1, 25))))
        texts.append("\n".join(lines) + "\n")
    return texts


class MarkdownOnATerminalTest(NuskCase):
    def oneshot_pty(self, text: str, env=None, piece_size: int = 7):
        with FakeService([streamed(text, piece_size)]) as service:
            return self.nusk_pty(["-p", "hi"], base_url=service.base_url, extra_env={**MARKDOWN_ENV, **(env or {})})

    def test_a_streamed_reply_in_the_one_shot_mode(self):
        result = self.oneshot_pty(REPLY)
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(result.stdout, RENDERED + b"\n")

    def test_the_bytes_do_not_depend_on_how_the_reply_was_cut(self):
        for piece_size in (1, 3, 64, None):
            with self.subTest(piece_size=piece_size):
                events = [chunk(REPLY)] if piece_size is None else [chunk(c) for c in REPLY]
                with FakeService([stream_reply(sse(*events), piece_size=piece_size)]) as service:
                    result = self.nusk_pty(["-p", "hi"], base_url=service.base_url, extra_env=MARKDOWN_ENV)
                self.assertEqual(result.stdout, RENDERED + b"\n")

    def test_no_colour_keeps_the_structure(self):
        result = self.oneshot_pty(REPLY, env={"NO_COLOR": "1", "NUSK_HYPERLINKS": "off"})
        self.assertEqual(result.stdout, ESCAPES.sub(b"", RENDERED) + b"\n")
        self.assertNotIn(b"\x1b", result.stdout)

    def test_term_dumb_has_no_hyperlinks_unless_asked(self):
        result = self.oneshot_pty(REPLY, env={"TERM": "dumb"})
        self.assertEqual(result.stdout, RENDERED.replace(LINK, b"").replace(UNLINK, b"") + b"\n")
        result = self.oneshot_pty(REPLY, env={"TERM": "dumb", "NUSK_HYPERLINKS": "on"})
        self.assertEqual(result.stdout, RENDERED + b"\n")

    def test_a_pipe_gets_what_the_service_sent(self):
        with FakeService([streamed(REPLY)]) as service:
            result = self.nusk(["-p", "hi"], base_url=service.base_url, extra_env=MARKDOWN_ENV)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, REPLY.encode() + b"\n", b""))

    def test_the_interactive_mode_on_a_pipe_gets_what_the_service_sent(self):
        with FakeService([streamed(REPLY)]) as service:
            result = self.nusk([], base_url=service.base_url, extra_env=MARKDOWN_ENV, input=b"hi\n/markdown\n")
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertIn(b"\n" + SPIN + REPLY.encode() + b"\n", normalize(result.stdout))
        self.assertIn(b"markdown: on\n", result.stdout)
        self.assertNotIn(b"\x1b]8", result.stdout)

    def test_off_and_unset_are_todays_bytes(self):
        unset = self.oneshot_pty(REPLY, env={"NUSK_MARKDOWN": ""})
        off = self.oneshot_pty(REPLY, env={"NUSK_MARKDOWN": "off"})
        self.assertEqual(off.stdout, unset.stdout)
        self.assertIn(b"# Title\nSome **bold**", unset.stdout)

    def test_a_bad_value_is_refused_at_start(self):
        result = self.nusk(["-p", "hi"], extra_env={"NUSK_MARKDOWN": "yes"})
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", b'NUSK_MARKDOWN must be on or off, not "yes"\n'))
        result = self.nusk(["-p", "hi"], extra_env={"NUSK_HYPERLINKS": "1"})
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", b'NUSK_HYPERLINKS must be on or off, not "1"\n'))

    def test_citations_link_their_urls(self):
        cited = chunk("See.", annotations=[
            {"type": "url_citation", "url_citation": {"url": "https://a.test/1", "title": "A"}},
            {"type": "url_citation", "url_citation": {"url": "https://b.test/\x07", "title": "B"}}])
        for env, lines in ((MARKDOWN_ENV, b"[1] A - \x1b]8;;https://a.test/1\x1b\\https://a.test/1" + UNLINK + b"\n"
                            b"[2] B - https://b.test/^G\n"),
                           ({"TERM": "xterm"}, b"[1] A - https://a.test/1\n[2] B - https://b.test/^G\n")):
            with self.subTest(env=env):
                with FakeService([stream_reply(sse(cited))]) as service:
                    result = self.nusk_pty(["-p", "hi"], base_url=service.base_url, extra_env=env)
                self.assertTrue(result.stdout.endswith(b"\n\n" + lines), result.stdout)

    def test_recorded_and_generated_replies_never_redraw_and_fit(self):
        with open(REPLY_TEXTS, encoding="utf-8") as f:
            texts = [entry["text"] for entry in json.load(f)]
        texts += generated_corpus()
        for width in (20, 47):
            replies = [streamed(t, piece_size=13) for t in texts]
            with FakeService(replies) as service:
                for number, text in enumerate(texts):
                    result = run_pty(["-p", "hi"], env=make_env(self.home, service.base_url, extra={
                        **MARKDOWN_ENV, "NUSK_WRAP_WIDTH": str(width)}), cwd=self.work)
                    with self.subTest(width=width, reply=number):
                        self.assertEqual(result.status, 0, str(result))
                        self.assertIsNone(REDRAW.search(result.stdout), result.stdout)
                        code = code_lines(text)
                        shown = ESCAPES.sub(b"", result.stdout).decode("utf-8")
                        for line in shown.split("\n"):
                            if line not in code:
                                self.assertLessEqual(cells(line), width, repr(line))


class MarkdownInTheInteractiveModeTest(NuskCase):
    def open(self, *replies, env=None):
        service = FakeService(replies).start()
        self.addCleanup(service.stop)
        self.term = PtySession([], env=session_env(make_env(self.home, service.base_url, extra={
            **MARKDOWN_ENV, "NUSK_HYPERLINKS": "on", **(env or {})}), self.home), cwd=self.work)
        self.addCleanup(self.term.close)
        self.term.expect(P)

    def ask(self, line: bytes) -> bytes:
        self.term.send(line + b"\r")
        self.term.expect(line + b"\n")
        start = self.term.position
        self.term.expect(P)
        return normalize(self.term.since(start))

    def reply_part(self, out: bytes) -> bytes:
        return out.split(DIM + b"last:")[0]

    def test_rendered_then_off_goes_back_to_todays_bytes(self):
        self.write_file("sess/.keep", "")
        self.open(streamed(REPLY), streamed(REPLY))
        self.assertEqual(self.ask(b"first"), b"\n" + SPIN + RENDERED + b"\n" + STATS + P)
        self.assertEqual(self.ask(b"/markdown"), b"markdown: on\n" + P)
        self.assertEqual(self.ask(b"/markdown sideways"), b"usage: /markdown [on|off]\n" + P)
        self.assertEqual(self.ask(b"/markdown off"), b"markdown: off\n" + P)
        self.assertRegex(self.ask(b"/config"), rb"\nmarkdown +false +command\n")
        after_off = self.reply_part(self.ask(b"second"))
        self.assertEqual(self.ask(b"/save-session sess/s"), b"saved sess/s.txt and sess/s.jsonl (4 messages)\n" + P)
        self.term.eof()
        self.assertEqual(self.term.wait(), 0)
        # The transcript and the records hold the service's text, rendered or not.
        with open(os.path.join(self.work, "sess", "s.txt"), "rb") as f:
            transcript = f.read()
        with open(os.path.join(self.work, "sess", "s.jsonl"), "rb") as f:
            records = f.read()
        self.assertEqual(transcript.count(REPLY.encode()), 2, transcript)
        replies = [r["content"] for r in map(json.loads, records.splitlines()) if r["role"] == "assistant"]
        self.assertEqual(replies, [REPLY, REPLY])
        self.assertNotIn(b"\x1b", transcript + records)

        # The same reply in a session that never had the setting.
        self.open(streamed(REPLY), env={"NUSK_MARKDOWN": ""})
        self.assertEqual(self.reply_part(self.ask(b"second")), after_off)
        self.assertIn(b"# Title\nSome **bold**", after_off)


if __name__ == "__main__":
    unittest.main()
