"""Changing the conversation after the fact: "/undo" takes the last exchange
back, from the conversation, its code blocks and its kept file, and puts the
prompt back on the line.

The terminal tests run the program on a pseudo-terminal (see pty_session.py)
with TERM=dumb; the kept conversations are in STATE/nusk/conversations.
"""

import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, sse, stream_reply  # noqa: E402
from harness import KeptConversations, NuskCase, make_env  # noqa: E402
from interactive_output import DIM, RESET, SPIN, attached, normalize, prompt, request_body, user  # noqa: E402
from interactive_output import assistant  # noqa: E402
from interactive_run import reply, run_lines  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

P = prompt()
EVENT_STREAM = [("Content-Type", "text/event-stream")]
KILL_LINE = b"\x15"  # Ctrl-U: the line before the cursor is removed


def loaded_messages(path: str) -> list:
    """The messages of a record file, as a load reads them (times left out)."""
    with open(path, "rb") as f:
        values = [json.loads(line) for line in f.read().splitlines()]
    return [{"role": v["role"], "content": v["content"]} for v in values]


class ControlCase(KeptConversations, NuskCase):
    def setUp(self):
        super().setUp()
        self.conversations = os.path.join(self.home, "state", "nusk", "conversations")

    def open(self, *replies, extra_env=None):
        self.service = FakeService(replies).start()
        self.addCleanup(self.service.stop)
        env = session_env(make_env(self.home, self.service.base_url, extra=extra_env), self.home)
        self.term = PtySession([], env=env, cwd=self.work)
        self.addCleanup(self.term.close)
        self.term.expect(P)
        return self.term

    def enter(self, line: bytes) -> int:
        self.term.send(line + b"\r")
        self.term.expect(line + b"\n")
        return self.term.position

    def until_prompt(self, start: int) -> bytes:
        self.term.expect(P)
        return normalize(self.term.since(start))

    def end(self):
        self.term.eof()
        self.assertEqual(self.term.wait(), 0)
        self.assertEqual(self.term.stderr, b"")

    def kept_messages(self) -> list:
        files = self.kept()
        self.assertEqual(len(files), 1, files)
        return loaded_messages(os.path.join(self.conversations, files[0]))

    def talk(self, lines, replies=()):
        run = run_lines(self.home, self.work, list(lines) + ["/exit"], replies)
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        return run


class UndoTest(ControlCase):
    def test_undo_after_a_reply_puts_the_prompt_back_and_enter_sends_it_again(self):
        self.open(reply("One.\n```py\nx = 1\n```"), reply("Two."), reply("Again."))
        self.until_prompt(self.enter(b"first"))
        self.until_prompt(self.enter(b"second"))
        start = self.enter(b"/undo")
        # The prompt is back on the line, as typed, and nothing else is said.
        self.term.expect(P + b"second")
        self.assertEqual(normalize(self.term.since(start)), P + b"second")
        self.assertEqual(self.kept_messages(), [user("first"), assistant("One.\n```py\nx = 1\n```")])
        # Enter sends it again, after the first exchange only.
        self.term.send(b"\r")
        self.term.expect(b"Again.\n")
        self.term.expect(P)
        self.assertEqual(self.service.requests[2].body,
                         request_body([user("first"), assistant("One.\n```py\nx = 1\n```"), user("second")]))
        # Down to the first exchange: its code block goes with it.
        start = self.enter(b"/undo")
        self.term.expect(P + b"second")
        self.term.send(KILL_LINE)
        start = self.enter(b"/undo")
        self.term.expect(P + b"first")
        self.term.send(KILL_LINE)
        start = self.enter(b"/artifacts")
        self.assertEqual(self.until_prompt(start), b"no artifacts\n" + P)
        start = self.enter(b"/undo")
        self.assertEqual(self.until_prompt(start), b"nothing to undo\n" + P)
        self.assertEqual(self.kept_messages(), [])
        self.end()

    def test_undo_of_a_cancelled_prompt_drops_its_attachment(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.write_file("big.txt", "attached by mistake\n")
        term = self.open(Reply(headers=EVENT_STREAM, hold=gate, pieces=[sse(chunk("late"))]), reply("Fine."))
        start = self.enter(b"look at @big.txt")
        self.service.wait_requests(1)
        term.expect(b"|")
        term.interrupt()
        term.expect(b"[cancelled]\n")
        term.expect(P)
        self.assertEqual(len(self.kept_messages()), 1)
        self.enter(b"/undo")
        term.expect(P + b"look at @big.txt")  # as typed, with its reference
        term.send(KILL_LINE)
        start = self.enter(b"hello")
        self.assertEqual(self.until_prompt(start), b"\n" + SPIN + b"Fine.\n\n" + P)
        self.assertEqual(self.service.requests[1].body, request_body([user("hello")]))
        self.assertEqual(self.kept_messages(), [user("hello"), assistant("Fine.")])
        self.end()

    def test_a_resumed_prompt_comes_back_as_stored_unless_it_is_too_long(self):
        long_prompt = "x" * 4096
        self.talk(["short one", long_prompt], [reply("A."), reply("B.")])
        term = self.open()
        start = self.enter(b"/resume 1")
        self.until_prompt(start)
        start = self.enter(b"/undo")
        note = DIM + b"[the prompt is too long to put back on the line]" + RESET + b"\n"
        self.assertEqual(self.until_prompt(start), note + P)
        start = self.enter(b"/undo")
        term.expect(P + b"short one")
        term.send(KILL_LINE)
        self.assertEqual(self.kept_messages(), [])
        self.end()

    def test_piped_input_gets_nothing_back(self):
        run = self.talk(["hello", "/undo", "/undo"], [reply("Hi.")])
        self.assertTrue(run.result.stdout.endswith(b"Hi.\n" + P + P + b"nothing to undo\n" + P), run.result.stdout)
        self.assertEqual(self.kept_messages(), [])


if __name__ == "__main__":
    unittest.main()
