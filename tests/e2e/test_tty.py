"""One-shot output on a terminal: replies are word-wrapped at 100 characters,
fenced code is printed unchanged.

Standard output is a pseudo-terminal with output processing switched off, so
the bytes read back are exactly the bytes the program wrote.
"""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, citation, split, sse, stream_reply  # noqa: E402
from harness import NuskCase, make_env  # noqa: E402
from pty_session import PtySession  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
