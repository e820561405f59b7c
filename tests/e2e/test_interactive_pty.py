"""The interactive mode on a terminal: the line editor, Ctrl-C and Ctrl-D,
history, and replies wrapped at 100 characters.

The program runs on a pseudo-terminal that is its controlling terminal (see
pty_session.py), with TERM=dumb so that the line editor draws with plain
characters and backspaces. What the program itself prints between reading
two lines is compared byte for byte; the editor's own drawing only where a
test is about it.
"""

import os
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, citation, sse, stream_reply, usage_chunk  # noqa: E402
from harness import TEST_KEY, NuskCase, make_env  # noqa: E402
from interactive_output import (  # noqa: E402
    SPIN, assistant, normalize, not_found, prompt, request_body, stats, user,
)
from pty_session import PtySession, session_env  # noqa: E402

P = prompt()
UP = b"\x1b[A"
EVENT_STREAM = [("Content-Type", "text/event-stream")]


def words(count: int) -> list:
    return [f"w{i:08d}" for i in range(count)]  # 9 characters: ten words and their spaces make 99


class TerminalCase(NuskCase):
    def open(self, *replies, args=(), columns=132, extra_env=None):
        """Starts a fake service with replies and the program on a terminal,
        and waits for the first prompt."""
        self.service = FakeService(replies).start()
        self.addCleanup(self.service.stop)
        env = session_env(make_env(self.home, self.service.base_url, extra=extra_env), self.home)
        self.term = PtySession(list(args), env=env, cwd=self.work, columns=columns)
        self.addCleanup(self.term.close)
        self.term.expect(P)
        return self.term

    def enter(self, line: bytes) -> int:
        """Types line and Enter, waits for the editor's echo of it and returns
        the output position after it: what follows is the program's own."""
        self.term.send(line + b"\r")
        self.term.expect(line + b"\n")
        return self.term.position

    def until_prompt(self, start: int) -> bytes:
        """Waits for the next prompt; returns the output from start up to and
        including it, with the spinner and durations marked."""
        self.term.expect(P)
        return normalize(self.term.since(start))

    def end(self):
        """Ctrl-D at an empty prompt ends the program with status 0 and
        nothing on standard error."""
        self.term.eof()
        self.assertEqual(self.term.wait(), 0)
        self.assertEqual(self.term.stderr, b"")
        self.assertNotIn(TEST_KEY.encode(), self.term.output)


class LineEditorTest(TerminalCase):
    def test_reply_is_wrapped_at_100_characters(self):
        w = words(25)
        # the width is 100 whatever the terminal's own width
        self.open(stream_reply(sse(chunk(" ".join(w) + "\nshort line\n"), chunk("tail without end"),
                                   usage_chunk()), 23), columns=80)
        start = self.enter(b"hello")
        self.assertEqual(self.until_prompt(start),
                         b"\n" + SPIN + " ".join(w[:10]).encode() + b"\n" + " ".join(w[10:20]).encode() + b"\n"
                         + " ".join(w[20:]).encode() + b"\nshort line\ntail without end\n\n"
                         + stats("last:    in 12  out 3  $0.0004  {secs}s  via openai/gpt-4o",
                                 "session: in 12  out 3  $0.0004  1 reqs  ctx 15/1,000,000 (0%)")
                         + P)
        self.end()
        # the conversation keeps the reply as it came, not as it was wrapped
        self.assertEqual([r.body for r in self.service.requests], [request_body([user("hello")])])

    def test_wrap_width_from_the_variable_or_from_the_terminal_for_each_reply(self):
        w = words(12)

        def lines(per_line):
            return b"".join(" ".join(w[i:i + per_line]).encode() + b"\n" for i in range(0, len(w), per_line))

        reply = sse(chunk(" ".join(w) + "\n"))
        # (setting, terminal columns for the first and the second reply, words per line in each)
        cases = [("40", (132, 60), (4, 4)), ("auto", (60, 40), (6, 4)), ("1000", (80, 80), (12, 12))]
        for setting, columns, per_line in cases:
            with self.subTest(setting):
                term = self.open(stream_reply(reply), stream_reply(reply), columns=columns[0],
                                 extra_env={"NUSK_WRAP_WIDTH": setting})
                for turn in range(2):
                    term.resize(columns[turn])
                    start = self.enter(b"hello")
                    self.assertEqual(self.until_prompt(start), b"\n" + SPIN + lines(per_line[turn]) + b"\n" + P)
                self.end()

    def test_ctrl_c_at_the_prompt_gives_a_fresh_prompt(self):
        term = self.open()
        term.send(b"half typed")
        term.expect(b"half typed")
        term.interrupt()
        term.expect(b"^C")
        term.expect(P)
        term.interrupt()  # also on an empty line
        term.expect(b"^C")
        term.expect(P)
        # the interrupted text is gone: this line is a command, not a prompt
        start = self.enter(b"/model")
        self.assertEqual(self.until_prompt(start), b"current model: openrouter/auto\n" + P)

        # at the question about a missing file, Ctrl-C drops the prompt
        term.send(b"see @missing.txt\r")
        term.expect(b"Continue anyway? (y/n): ")
        term.interrupt()
        term.expect(P)
        start = self.enter(b"/model")
        self.assertEqual(self.until_prompt(start), b"current model: openrouter/auto\n" + P)
        self.end()
        self.assertEqual(self.service.requests, [])

    def test_ctrl_d_at_the_question_answers_no_and_later_questions_read_normally(self):
        term = self.open(stream_reply(sse(chunk("Fine."))))
        question = not_found("missing.txt") + b"Continue anyway? (y/n): "
        start = self.enter(b"one @missing.txt")
        term.expect(question)
        term.eof()
        # the line ends, nothing is sent, and the prompt reads again
        self.assertEqual(self.until_prompt(start), question + b"\n" + P)
        start = self.enter(b"two @missing.txt")
        term.expect(question)
        term.send(b"n\r")
        self.assertEqual(self.until_prompt(start), question + b"n\n" + P)
        start = self.enter(b"three @missing.txt")
        term.expect(question)
        term.send(b"y\r")
        self.assertEqual(self.until_prompt(start), question + b"y\n\n" + SPIN + b"Fine.\n\n" + P)
        self.end()
        self.assertEqual([r.body for r in self.service.requests], [request_body([user("three @missing.txt")])])

    def test_stop_and_continue_redraws_the_prompt_and_the_typed_text(self):
        term = self.open(stream_reply(sse(chunk("ok"))))
        term.send(b"half typed")
        term.expect(b"half typed")
        # What Ctrl-Z and `fg` do; the program leads its own session here, where the
        # terminal's stop character would be ignored.
        term.proc.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while self.process_state(term.proc.pid) != "T":
            self.assertLess(time.monotonic(), deadline, "the program did not stop")
            time.sleep(0.02)
        start = len(term.output)
        term.proc.send_signal(signal.SIGCONT)
        term.expect(P + b"half typed")
        self.assertEqual(term.since(start), P + b"half typed")
        # the line is still being edited where it was
        start = self.enter(b" more")
        self.assertEqual(self.until_prompt(start), b"\n" + SPIN + b"ok\n\n" + P)
        self.end()
        self.assertEqual([r.body for r in self.service.requests], [request_body([user("half typed more")])])

    @staticmethod
    def process_state(pid: int) -> str:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def test_ctrl_d_ends_the_program(self):
        self.open()
        self.end()
        self.assertNotIn(b"error", self.term.output)

    def test_up_arrow_recalls_earlier_lines(self):
        term = self.open(stream_reply(sse(chunk("One."))), stream_reply(sse(chunk("Two."))),
                         stream_reply(sse(chunk("Again."))))
        first = "first qu\u00e9stion \U0001f600"  # several bytes per character, in the line and in history
        for line in (first.encode(), b"second question"):
            self.until_prompt(self.enter(line))
        term.send(UP)
        term.expect(b"second question")
        term.send(UP)
        term.expect(first.encode())
        term.send(b"\r")
        self.until_prompt(term.position)
        self.end()
        self.assertEqual(self.service.requests[2].body, request_body(
            [user(first), assistant("One."), user("second question"), assistant("Two."), user(first)]))

    def test_history_keeps_the_last_10000_lines(self):
        # An earlier run left a full history file: 10,000 entries, the oldest "/model".
        state = os.path.join(self.home, "state", "nusk")
        os.makedirs(state)
        with open(os.path.join(state, "history"), "wb") as f:
            f.write(b"/model\n/artifacts\n" + b"/stats\n" * 9997 + b"/help\n")
        term = self.open()
        term.send(b"/stats\r")  # one more line: the oldest one drops out
        term.expect(b"stats: on\n" + P)
        # one Up more than the history holds: the oldest line kept stays
        term.send(UP * 10001 + b"\r")
        answer = term.expect(re.compile(rb"\n(current model: openrouter/auto|no artifacts|stats: on)\n" + re.escape(P)),
                             timeout=60)
        self.assertEqual(answer.group(1), b"no artifacts",
                         "current model: the history kept more than 10000 lines; stats: fewer")
        term.eof()
        self.assertEqual(term.wait(), 0)
        # the line editor rings the bell when there is nothing further up
        self.assertEqual(term.stderr.replace(b"\x07", b""), b"")
        # the file was cut to the newest 10,000 entries too
        with open(os.path.join(state, "history"), "rb") as f:
            self.assertEqual(f.read(), b"/stats\n" * 9997 + b"/help\n/stats\n/artifacts\n")

    def test_alt_enter_puts_a_line_break_in_the_line(self):
        # ESC CR is what a terminal sends for Alt-Enter; with TERM=dumb the editor shows the
        # line break as "^J"
        term = self.open(stream_reply(sse(chunk("One."))), stream_reply(sse(chunk("Again."))))
        term.send(b"first line\x1b\rsecond line\x1b\r\r")
        start = term.expect(b"first line^Jsecond line^J\n").end()
        self.assertEqual(self.until_prompt(start), b"\n" + SPIN + b"One.\n\n" + P)
        # the line comes back from the history whole, and is sent trimmed again
        term.send(UP)
        term.expect(b"first line^Jsecond line^J")
        start = self.enter(b"")
        self.assertEqual(self.until_prompt(start), b"\n" + SPIN + b"Again.\n\n" + P)
        start = self.enter(b"/save-session notes")
        self.assertEqual(self.until_prompt(start), b"saved notes.txt and notes.jsonl (4 messages)\n" + P)
        self.end()
        sent = "first line\nsecond line"
        self.assertEqual([r.body for r in self.service.requests],
                         [request_body([user(sent)]), request_body([user(sent), assistant("One."), user(sent)])])
        # the history file keeps the line as it was typed, its line breaks escaped
        with open(os.path.join(self.home, "state", "nusk", "history"), "rb") as f:
            self.assertEqual(f.read(), b"first line\\nsecond line\\n\n/save-session notes\n")
        with open(os.path.join(self.work, "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), ("openrouter/auto> %s\n\nOne.\n\nopenrouter/auto> %s\n\nAgain.\n\n"
                                        % (sent, sent)).encode())

    def test_alt_enter_as_the_inputrc_binds_it(self):
        cases = [
            # a binding of that key in ~/.inputrc wins
            ('"\\e\\r": accept-line\n', ["one", "two"]),
            # the line break has a name to bind, in vi mode too
            ('set editing-mode vi\nset keymap vi-insert\n"\\e\\r": insert-line-break\n', ["one\ntwo"]),
            ('"\\C-xj": insert-line-break\n', ["one\ntwo"]),
        ]
        for inputrc, prompts in cases:
            with self.subTest(inputrc):
                with open(os.path.join(self.home, ".inputrc"), "w") as f:
                    f.write(inputrc)
                term = self.open(*[stream_reply(sse(chunk("ok"))) for _ in prompts])
                keys = b"\x18j" if "C-xj" in inputrc else b"\x1b\r"
                term.send(b"one" + keys + b"two\r")
                for _ in prompts:
                    term.expect(b"ok\n\n" + P)
                self.end()
                conversation, bodies = [], []
                for text in prompts:
                    conversation.append(user(text))
                    bodies.append(request_body(conversation))
                    conversation.append(assistant("ok"))
                self.assertEqual([r.body for r in self.service.requests], bodies)


class StreamingTest(TerminalCase):
    def test_a_paragraph_shows_its_words_before_its_line_break_arrives(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        first = sse(chunk("The first words of a long "), chunk("paragr"), done=False)
        rest = sse(chunk("aph that ends later.\nDone."))
        term = self.open(Reply(headers=EVENT_STREAM, pieces=[first, gate, rest]),
                         extra_env={"NUSK_WRAP_WIDTH": "20"})
        start = self.enter(b"hello")
        # placed words are on the screen while the service holds the rest back;
        # the unfinished word and the space before it wait
        term.expect(b"\nlong")
        time.sleep(0.3)
        self.assertEqual(normalize(term.output[start:]), b"\n" + SPIN + b"The first words of a\nlong")
        gate.set()
        self.assertEqual(self.until_prompt(start),
                         b"\n" + SPIN + b"The first words of a\nlong paragraph that\nends later.\nDone.\n\n" + P)
        self.end()


class InterruptTest(TerminalCase):
    """Ctrl-C during a request cancels it; the loop goes on."""

    def setUp(self):
        super().setUp()
        self.gate = threading.Event()
        self.addCleanup(self.gate.set)  # lets the stalled reply end before the service stops

    def cancelled_output(self, start: int) -> bytes:
        """The output from start to the next prompt. Whether the terminal
        echoes the interrupt as "^C" is the program's choice: removed."""
        return self.until_prompt(start).replace(b"^C", b"")

    def test_ctrl_c_before_the_first_byte(self):
        term = self.open(Reply(headers=EVENT_STREAM, hold=self.gate, pieces=[sse(chunk("late"))]),
                         stream_reply(sse(chunk("Answer."))))
        start = self.enter(b"first")
        self.service.wait_requests(1)
        # The spinner's first frame is read before the interrupt: the terminal throws away output
        # not yet read when Ctrl-C makes its signal.
        term.expect(b"|")
        term.interrupt()
        self.assertEqual(self.cancelled_output(start), b"\n" + SPIN + b"[cancelled]\n" + P)

        # at the prompt after the request, Ctrl-C is the line editor's again
        term.send(b"not this")
        term.expect(b"not this")
        term.interrupt()
        term.expect(b"^C")
        term.expect(P)
        start = self.enter(b"again")
        self.assertEqual(self.until_prompt(start), b"\n" + SPIN + b"Answer.\n\n" + P)
        self.end()
        # the cancelled turn is kept without a reply
        self.assertEqual(self.service.requests[1].body, request_body([user("first"), user("again")]))

    def test_ctrl_c_at_any_moment_never_ends_the_program(self):
        rounds = 20
        term = self.open(*[stream_reply(sse(chunk("a\n"), chunk("b\n"), usage_chunk()), 20, delay=0.02)
                           for _ in range(rounds)])
        for i in range(rounds):
            # Enter, then Ctrl-C a little later each round: at the line editor,
            # between reading the line and the request, while waiting, while streaming
            term.send(b"hi\r")
            time.sleep(i * 0.004)
            term.interrupt()
            time.sleep(0.03)
            self.assertIsNone(term.proc.poll(), f"the program ended in round {i}")
        start = self.enter(b"/model")
        self.assertEqual(self.until_prompt(start), b"current model: openrouter/auto\n" + P)
        self.end()
        # a cancelled request is never reported as a failed one
        self.assertNotIn(b"error", term.output)

    def test_second_ctrl_c_does_not_reach_the_next_request(self):
        term = self.open(Reply(headers=EVENT_STREAM, hold=self.gate, pieces=[sse(chunk("late"))]),
                         stream_reply(sse(chunk("Answer."))))
        self.enter(b"first")
        self.service.wait_requests(1)
        term.send(b"\x03\x03")
        term.expect(b"[cancelled]\n")
        term.expect(P)
        # a second interrupt may also reach the prompt and give a fresh one
        start = self.enter(b"again")
        self.assertEqual(self.until_prompt(start), b"\n" + SPIN + b"Answer.\n\n" + P)
        self.end()
        self.assertEqual(self.service.requests[1].body, request_body([user("first"), user("again")]))

    def test_ctrl_c_while_the_reply_streams(self):
        partial = "First line.\n```py\nx = 1\n```\nSecond "
        events = sse(chunk(partial, annotations=[citation("https://a.example/")]), usage_chunk(40, 9, 0.002),
                     done=False)
        term = self.open(Reply(headers=EVENT_STREAM, pieces=[events, self.gate, sse(chunk("never"))]),
                         stream_reply(sse(chunk("Next."))))
        start = self.enter(b"tell me")
        term.expect(b"First line.\n")
        term.interrupt()
        # the held-back line is written out before the mark; what arrived
        # before the interrupt (citations, usage) is shown and counted
        self.assertEqual(self.cancelled_output(start),
                         b"\n" + SPIN + b"First line.\n```py\nx = 1\n```\nSecond\n\n[cancelled]\n"
                         + b"\n[1] https://a.example/\n"
                         + stats("last:    in 40  out 9  $0.0020  {secs}s  via openai/gpt-4o",
                                 "session: in 40  out 9  $0.0020  1 reqs  ctx 49/1,000,000 (0%)")
                         + P)

        # the partial reply counts: its code block is an artifact
        start = self.enter(b"/artifacts")
        listing = re.sub(rb"\d\d:\d\d:\d\d", b"HH:MM:SS", self.until_prompt(start))
        self.assertEqual(listing, "[1]  py · 1 lines  HH:MM:SS  x = 1\n".encode() + P)

        start = self.enter(b"next")
        self.assertEqual(self.until_prompt(start), b"\n" + SPIN + b"Next.\n\n" + P)
        self.end()
        self.assertEqual(self.service.requests[1].body,
                         request_body([user("tell me"), assistant(partial), user("next")]))


if __name__ == "__main__":
    unittest.main()
