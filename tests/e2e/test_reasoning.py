"""What a reasoning model streams while it thinks (delta "reasoning").

On a terminal the interactive mode shows it dim and wrapped in the spinner's
place, then one empty line, then the reply; the one-shot mode shows it on
standard error when that is a terminal. It never reaches standard output in
the one-shot mode, nor a pipe, the conversation, the next request or the
session files. "/reasoning [on|off]" and NUSK_REASONING switch it.
"""

import errno
import os
import pty
import select
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, sse, stream_reply, usage_chunk  # noqa: E402
from harness import NuskCase, Result, binary, make_env  # noqa: E402
from interactive_output import (  # noqa: E402
    DIM, RESET, SPIN, assistant, normalize, prompt, request_body, stats, user,
)
from pty_session import PtySession, session_env  # noqa: E402

P = prompt()
MODEL = "deepseek/deepseek-r1"
EVENT_STREAM = [("Content-Type", "text/event-stream")]
WORDS = [f"r{i:08d}" for i in range(15)]  # 9 characters: ten words and their spaces make 99
THOUGHT = " ".join(WORDS) + " "
# The thought as the 100-column wrapping shows it.
WRAPPED = (" ".join(WORDS[:10]) + "\n" + " ".join(WORDS[10:]) + "\n").encode()
STATS = stats("last:    in 12  out 3  $0.0004  {secs}s  via " + MODEL,
              "session: in 12  out 3  $0.0004  1 reqs  ctx 15/1,000,000 (0%)")


def thinking(delta: dict) -> dict:
    """A reasoning event shaped like the service's (reasoning_details are ignored)."""
    event = chunk(None, model=MODEL)
    event["choices"][0]["delta"].update(delta)
    return event


def reasoning_reply(text="2 + 2 = 4.", thought=THOUGHT, gate=None) -> Reply:
    half = len(thought) // 2
    events = [thinking({"content": "", "reasoning": thought[:half]}),
              thinking({"content": None, "reasoning": None,
                        "reasoning_details": [{"type": "reasoning.summary", "summary": "Adding."}]}),
              thinking({"reasoning": thought[half:]})]
    pieces = [sse(*events, done=False)]
    if gate is not None:
        pieces.append(gate)
    tail = [chunk(text, model=MODEL)] if text else []
    pieces.append(sse(*tail, usage_chunk(12, 3, 0.00042) | {"model": MODEL}))
    return Reply(headers=EVENT_STREAM, pieces=pieces)


def run_stderr_on_pty(args, env, cwd, timeout=20) -> Result:
    """Runs nusk with standard output on a pipe and standard error on a
    pseudo-terminal (no output processing)."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~(termios.OPOST | termios.ONLCR)
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc = subprocess.Popen([binary(), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=slave)
    os.close(slave)
    collected = {master: bytearray(), proc.stdout.fileno(): bytearray()}
    open_fds = list(collected)
    deadline = time.monotonic() + timeout
    try:
        while open_fds and time.monotonic() < deadline:
            for fd in select.select(open_fds, [], [], 0.5)[0]:
                try:
                    data = os.read(fd, 65536)
                except OSError as e:  # EIO: the last writer of the pty closed it
                    if e.errno != errno.EIO:
                        raise
                    data = b""
                if data:
                    collected[fd] += data
                else:
                    open_fds.remove(fd)
        status = proc.wait(timeout=max(deadline - time.monotonic(), 1))
    finally:
        os.close(master)
        proc.stdout.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out_fd = [fd for fd in collected if fd != master][0]
    return Result(status, bytes(collected[out_fd]), bytes(collected[master]))


class TerminalCase(NuskCase):
    def open(self, *replies, env=None):
        self.service = FakeService(replies).start()
        self.addCleanup(self.service.stop)
        full = session_env(make_env(self.home, self.service.base_url, extra=env), self.home)
        self.term = PtySession([], env=full, cwd=self.work)
        self.addCleanup(self.term.close)
        self.term.expect(P)
        return self.term

    def ask(self, line: bytes) -> bytes:
        self.term.send(line + b"\r")
        self.term.expect(line + b"\n")
        start = self.term.position
        self.term.expect(P)
        return normalize(self.term.since(start))

    def end(self):
        self.term.eof()
        self.assertEqual(self.term.wait(), 0)
        self.assertEqual(self.term.stderr, b"")


class InteractiveReasoningTest(TerminalCase):
    def test_dim_wrapped_then_an_empty_line_then_the_reply(self):
        self.open(reasoning_reply(), stream_reply(sse(chunk("ok"))))
        self.assertEqual(self.ask(b"what is 2 + 2?"),
                         b"\n" + SPIN + DIM + WRAPPED + RESET + b"\n" + b"2 + 2 = 4.\n\n" + STATS + P)
        self.assertEqual(self.ask(b"thanks"), b"\n" + SPIN + b"ok\n\n" + P)
        self.end()
        # the next request carries the reply only, never the reasoning
        self.assertEqual(self.service.requests[1].body,
                         request_body([user("what is 2 + 2?"), assistant("2 + 2 = 4."), user("thanks")]))

    def test_reply_without_text_and_cancel_while_thinking(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.open(reasoning_reply(text=""), reasoning_reply(gate=gate))
        # a reply with reasoning and no text: the dim and the line end before the statistics
        self.assertEqual(self.ask(b"first"), b"\n" + SPIN + DIM + WRAPPED + RESET + STATS + P)
        # Ctrl-C while thinking
        self.term.send(b"second\r")
        self.term.expect(b"second\n")
        start = self.term.position
        self.service.wait_requests(2)
        self.term.expect(DIM)  # the line is held back by the wrapping until it ends
        self.term.interrupt()
        self.term.expect(P)
        self.assertEqual(normalize(self.term.since(start)).replace(b"^C", b""),
                         b"\n" + SPIN + DIM + WRAPPED + RESET + b"[cancelled]\n" + P)
        self.end()

    def test_switched_off_by_command_or_variable(self):
        for how in ("command", "variable"):
            with self.subTest(how):
                env = {"NUSK_REASONING": "off"} if how == "variable" else None
                self.open(reasoning_reply(), env=env)
                if how == "command":
                    self.assertEqual(self.ask(b"/reasoning off"), b"reasoning: off\n" + P)
                # the spinner turns until the text, as for any reply
                self.assertEqual(self.ask(b"what is 2 + 2?"), b"\n" + SPIN + b"2 + 2 = 4.\n\n" + STATS + P)
                self.assertEqual(self.ask(b"/reasoning"), b"reasoning: off\n" + P)
                self.end()


class PipeAndOneShotTest(NuskCase):
    def test_the_command_through_a_pipe(self):
        result = self.nusk([], input=b"/reasoning\n/reasoning off\n/reasoning\n/reasoning on\n/reasoning maybe\n/exit\n")
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(result.stdout, P + b"reasoning: on\n" + P + b"reasoning: off\n" + P + b"reasoning: off\n"
                         + P + b"reasoning: on\n" + P + b"usage: /reasoning [on|off]\n" + P)

    def test_interactive_into_a_pipe_shows_none_and_saves_none(self):
        with FakeService([reasoning_reply(), stream_reply(sse(chunk("ok")))]) as service:
            result = self.nusk([], base_url=service.base_url, input=b"sum\nthanks\n/save-session s\n/exit\n")
            requests = service.requests
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(normalize(result.stdout), P + b"\n" + SPIN + b"2 + 2 = 4.\n" + STATS + P + b"\n" + SPIN
                         + b"ok\n" + P + b"saved s.txt and s.jsonl (4 messages)\n" + P)
        self.assertEqual(requests[1].body, request_body([user("sum"), assistant("2 + 2 = 4."), user("thanks")]))
        for name in ("s.txt", "s.jsonl"):
            with open(os.path.join(self.work, name), "rb") as f:
                self.assertNotIn(b"r00000000", f.read(), name)

    def test_one_shot_keeps_standard_output_clean(self):
        with FakeService([reasoning_reply()]) as service:
            result = self.nusk(["-p", "sum"], base_url=service.base_url)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"2 + 2 = 4.\n", b""), str(result))

    def test_one_shot_shows_it_on_a_terminal_standard_error(self):
        for env, shown in ((None, DIM + WRAPPED + RESET + b"\n"), ({"NO_COLOR": "1"}, WRAPPED + b"\n"),
                           ({"NUSK_REASONING": "off"}, b"")):
            with self.subTest(env=env):
                with FakeService([reasoning_reply()]) as service:
                    result = run_stderr_on_pty(["-p", "sum"], make_env(self.home, service.base_url, extra=env),
                                               self.work)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (0, b"2 + 2 = 4.\n", shown), str(result))

    def test_bad_setting_is_refused(self):
        result = self.nusk(["-p", "sum"], extra_env={"NUSK_REASONING": "yes"})
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", b'NUSK_REASONING must be on or off, not "yes"\n'), str(result))


if __name__ == "__main__":
    unittest.main()
