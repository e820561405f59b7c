"""One-shot output on a terminal: replies are word-wrapped at 100 characters,
fenced code is printed unchanged.

Standard output is a pseudo-terminal with output processing switched off, so
the bytes read back are exactly the bytes the program wrote.
"""

import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, citation, split, sse, stream_reply  # noqa: E402
from harness import NuskCase, make_env, run, run_pty  # noqa: E402
from interactive_output import prompt  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402


def words(prefix: str, count: int) -> list:
    """count distinct words of 9 characters each."""
    return [f"{prefix}{i:0{9 - len(prefix)}d}" for i in range(count)]


W25 = words("w", 25)           # 9 characters each: ten words and their spaces make 99
EXACT = ["abcdefghij"] + words("x", 9)   # 10 + 9 * (1 + 9) = 100 characters
ACCENTED = ["é" * 10] + ["è" * 9] * 9    # 100 characters, 190 bytes
CODE = "    " + "z" * 150


class TerminalOutputTest(NuskCase):
    def run_reply(self, texts, piece_size=37, annotations=None):
        events = [chunk(t) for t in texts]
        if annotations:
            events.append(chunk(None, annotations=annotations))
        with FakeService([stream_reply(sse(*events), piece_size)]) as service:
            return self.nusk_pty(["-p", "hi"], base_url=service.base_url)

    def test_wrapping(self):
        cases = [
            ("a long line wraps between words",
             [" ".join(W25) + "\n"],
             " ".join(W25[:10]) + "\n" + " ".join(W25[10:20]) + "\n" + " ".join(W25[20:]) + "\n\n"),
            ("a line may hold exactly 100 characters",
             [" ".join(EXACT) + " next\n"], " ".join(EXACT) + "\nnext\n\n"),
            ("characters are counted, not bytes",
             [" ".join(ACCENTED) + " next\n"], " ".join(ACCENTED) + "\nnext\n\n"),
            ("a tab counts as one character and is dropped at a break",
             ["\t".join(W25[:10]) + "\tX\n"], "\t".join(W25[:10]) + "\nX\n\n"),
            ("control characters are shown inert and counted as shown",
             [" ".join(["\x1b[1mabcdefg"] + W25[:9]) + "\n"],
             " ".join(["^[[1mabcdefg"] + W25[:8]) + "\n" + W25[8] + "\n\n"),
            ("words split across pieces",
             [w for word in W25[:12] for w in (word[:4], word[4:] + " ")] + ["\n"],
             " ".join(W25[:10]) + "\n" + " ".join(W25[10:12]) + "\n\n"),
            ("indentation kept, spaces at a break and at the end dropped",
             ["  " + "a" * 50 + "   " + "b" * 47 + " " + "c" * 10 + "   \n", "x   y\t z \t \n"],
             "  " + "a" * 50 + "\n" + "b" * 47 + " " + "c" * 10 + "\n" + "x   y\t z\n\n"),
            ("over-long words",
             ["M" * 120 + "\nshort " + "L" * 150 + " tail\n"],
             "M" * 120 + "\nshort\n" + "L" * 150 + "\ntail\n\n"),
            ("empty and blank lines", ["one\n\n   \ntwo\n"], "one\n\n\ntwo\n\n"),
            ("carriage return before a prose line end is dropped", ["one\r\ntwo\r\n"], "one\ntwo\n\n"),
            ("a reply without a final newline is ended on flush",
             ["Hel", "lo wö", "rld"], "Hello wörld\n\n"),
        ]
        for name, texts, expected in cases:
            with self.subTest(name):
                result = self.run_reply(texts)
                self.assertEqual((result.status, result.stdout.decode("utf-8", "replace"), result.stderr),
                                 (0, expected, b""))

    def test_fenced_code_is_not_wrapped(self):
        long_prose = " ".join(W25[:12])
        wrapped_prose = " ".join(W25[:10]) + "\n" + " ".join(W25[10:12]) + "\n"
        cases = [
            ("closed fence",
             ["Intro\n```python\n", CODE + "\r\n", "\t" + CODE + "   \n", "  ```\n", long_prose + "\n"],
             "Intro\n```python\n" + CODE + "\r\n\t" + CODE + "   \n  ```\n" + wrapped_prose + "\n"),
            ("fence with text after the backticks, closed by a bare fence",
             ["\t```js title\n" + long_prose + "\n```\n" + long_prose],
             "\t```js title\n" + long_prose + "\n```\n" + wrapped_prose + "\n"),
            ("unclosed fence: the last line is printed unchanged, without a newline",
             ["```\n" + long_prose + "\n", "q" * 120 + "  "],
             "```\n" + long_prose + "\n" + "q" * 120 + "  \n"),
        ]
        for name, texts, expected in cases:
            with self.subTest(name):
                result = self.run_reply(texts)
                self.assertEqual((result.status, result.stdout.decode("utf-8", "replace"), result.stderr),
                                 (0, expected, b""))

    def test_citations_follow_the_wrapped_reply(self):
        result = self.run_reply(["See the source"], annotations=[citation("https://a.example/", "A")])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, b"See the source\n\n\n[1] A - https://a.example/\n", b""))

    def test_pending_line_is_printed_before_an_error(self):
        body = sse(chunk("done line\npartial " + "p" * 100), done=False)
        reply = Reply(headers=[("Content-Type", "text/event-stream")], pieces=split(body, 50), cut=True)
        with FakeService([reply]) as service:
            result = self.nusk_pty(["-p", "hi"], base_url=service.base_url)
        self.assertEqual((result.status, result.stdout), (1, b"done line\npartial\n" + b"p" * 100 + b"\n\n"),
                         str(result))
        self.assertTrue(result.stderr.startswith(b"error: ") and result.stderr.endswith(b"\n"), str(result))

    def test_words_appear_before_the_line_break_arrives(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        reply = Reply(headers=[("Content-Type", "text/event-stream")],
                      pieces=[sse(chunk("Early words and "), chunk("more"), done=False), gate,
                              sse(chunk(" later\n"))])
        with FakeService([reply]) as service:
            with PtySession(["-p", "hi"], env=make_env(self.home, service.base_url), cwd=self.work) as term:
                # everything up to the unfinished word, while the line's end is held back
                term.expect(b"Early words and")
                gate.set()
                term.expect(b" more later\n\n")
                self.assertEqual(term.wait(), 0)
                self.assertEqual((term.output, term.stderr), (b"Early words and more later\n\n", b""))


# The reply's pause in the stall tests: past the 10 s after which a quiet reply is shown as such.
STALL = 11.5
DIM, UNDIM = b"\x1b[2m", b"\x1b[0m"


def stall_frames(dim: bool) -> bytes:
    """The stall indicator from its first frame to its erasure, as a pattern."""
    on, off = (re.escape(DIM), re.escape(UNDIM)) if dim else (b"", b"")
    return on + rb"\|" + off + rb"(?:\x08" + on + rb"[|/\\-]" + off + rb")+\x08 \x08"


def stalled(before: str, after: str) -> Reply:
    return Reply(headers=[("Content-Type", "text/event-stream")],
                 pieces=[sse(chunk(before), done=False), STALL, sse(chunk(after))])


class StallTest(NuskCase):
    def test_a_reply_gone_quiet_shows_the_spinner_in_one_cell_on_a_terminal_only(self):
        # All runs wait through the same pause at once, so that the test lasts it once.
        long_a = "a" * 78 + " "   # the cursor at column 78 of 80: a cell is left before the last one
        long_b = "b" * 79 + " "   # at column 79: only the last cell is left, so nothing is drawn
        runs = {
            # name: (reply before and after the pause, how it runs, the expected output pattern)
            "one-shot": (("First line.\nHello ", "world\n"), "pty", {},
                         rb"First line\.\nHello" + stall_frames(True) + rb" world\n\n"),
            "one-shot, NO_COLOR": (("First line.\nHello ", "world\n"), "pty", {"NO_COLOR": "1"},
                                   rb"First line\.\nHello" + stall_frames(False) + rb" world\n\n"),
            "one-shot, before the first line feed the column is not known": (
                ("Hello ", "world\n"), "pty", {}, rb"Hello world\n\n"),
            "one-shot, a tab on the line": (("x\na\tb ", "c\n"), "pty", {}, rb"x\na\tb c\n\n"),
            "one-shot, one cell short of the width": (
                ("x\n" + long_a, "z\n"), "pty", {"NUSK_WRAP_WIDTH": "auto"},
                rb"x\n" + b"a" * 78 + stall_frames(True) + rb" z\n\n"),
            "one-shot, at the last cell": (("x\n" + long_b, "z\n"), "pty", {"NUSK_WRAP_WIDTH": "auto"},
                                           rb"x\n" + b"b" * 79 + rb"\nz\n\n"),
            "one-shot into a pipe": (("First line.\nHello ", "world\n"), "pipe", {},
                                     rb"First line\.\nHello world\n\n"),
            "interactive": (("Hello ", "world\n"), "session", {},
                            rb"Hello" + stall_frames(True) + rb" world\n"),
        }
        results = {}

        def one(name, texts, how, env):
            with FakeService([stalled(*texts)]) as service:
                started = time.monotonic()
                if how == "session":
                    environment = session_env(make_env(self.home, service.base_url, extra=env), self.home)
                    with PtySession([], env=environment, cwd=self.work, columns=80) as term:
                        term.expect(prompt())
                        term.send(b"hi\r")
                        term.expect(b"hi\n")
                        start = term.position
                        term.expect(prompt(), timeout=30)
                        out = term.since(start)
                        term.send(b"/save-session stalled\r")
                        term.expect(prompt())
                        term.send(b"/exit\r")
                        term.wait()
                        results[name] = (out, time.monotonic() - started)
                    return
                environment = make_env(self.home, service.base_url, extra=env)
                if how == "pty":
                    result = run_pty(["-p", "hi"], env=environment, cwd=self.work, timeout=30, columns=80)
                else:
                    result = run(["-p", "hi"], env=environment, cwd=self.work, timeout=30)
                results[name] = (result.stdout, time.monotonic() - started)

        threads = [threading.Thread(target=one, args=(name, *spec[:3])) for name, spec in runs.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        for name, (_, _, _, pattern) in runs.items():
            with self.subTest(name):
                self.assertIn(name, results)
                out, took = results[name]
                self.assertGreater(took, STALL)
                if name == "interactive":
                    # nothing of it in what is saved
                    with open(os.path.join(self.work, "stalled.txt"), "rb") as f:
                        self.assertIn(b"Hello world", f.read())
                    with open(os.path.join(self.work, "stalled.jsonl"), "rb") as f:
                        self.assertIn(b'"Hello world', f.read())
                    # from the prompt's echo to the next prompt: the spinner before the reply, then
                    # the reply with the indicator in it
                    self.assertRegex(out, rb"\A\n\|(?:\x08[|/\\-])*\x08 \x08" + pattern)
                else:
                    self.assertRegex(out, rb"\A" + pattern + rb"\Z")


if __name__ == "__main__":
    unittest.main()
