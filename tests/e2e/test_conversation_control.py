"""Changing the conversation after the fact: "/undo" takes the last exchange
back, from the conversation, its code blocks and its kept file, and puts the
prompt back on the line; "/retry" asks the last prompt again and puts the new
reply in the old one's place.

The terminal tests run the program on a pseudo-terminal (see pty_session.py)
with TERM=dumb; the kept conversations are in STATE/nusk/conversations.
"""

import json
import os
import random
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, sse, stream_reply  # noqa: E402
from harness import KeptConversations, NuskCase, PipedProgram, binary, make_env  # noqa: E402
from interactive_output import DIM, RESET, SPIN, assistant, attached, normalize, prompt, request_body, stats  # noqa: E402
from interactive_output import record, text_part, user  # noqa: E402
from interactive_run import reply, run_lines  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

P = prompt()
GPT = "openai/gpt-4o"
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


class RetryTest(ControlCase):
    def test_retry_repeats_the_request_and_replaces_the_reply_everywhere(self):
        self.write_file("notes.txt", "N\n")
        first = "One:\n```py\nold = 1\n```"
        run = self.talk(["see @notes.txt", "/retry", "/artifacts"],
                        [reply(first), reply("Two:\n```sh\nnew\n```")])
        # The same body again, the attached file's part as it was sent.
        sent = request_body([user([text_part("see"), text_part("notes.txt:\nN")])])
        self.assertEqual(run.bodies, [sent, sent])
        self.assertIn(b"[1]  sh", run.result.stdout)
        self.assertNotIn(b"py", run.result.stdout.split(b"Two:")[1])
        kept = self.kept_messages()
        self.assertEqual(kept[1], assistant("Two:\n```sh\nnew\n```"))
        self.assertEqual(len(kept), 2)

    def test_retry_of_another_model_is_one_request_and_the_model_stays(self):
        run = self.talk(["hello", "/retry anthropic/claude-sonnet-5", "/model", "again"],
                        [reply("A.", usage=(10, 2, 0.001)),
                         reply("B.", model="anthropic/claude-sonnet-5", usage=(10, 3, 0.002)), reply("C.")])
        self.assertEqual(run.bodies, [request_body([user("hello")]),
                                      request_body([user("hello")], model="anthropic/claude-sonnet-5"),
                                      request_body([user("hello"), assistant("B."), user("again")])])
        self.assertIn(b"current model: openrouter/auto\n", run.result.stdout)
        # Both requests were paid for: the session counts two.
        self.assertIn(stats("last:    in 10  out 3  $0.0020  {secs}s",
                            "session: in 20  out 5  $0.0030  2 reqs  ctx 25/1,000,000 (0%)"), run.result.stdout)

    def test_nothing_to_retry_and_a_failed_retry_keeps_the_reply(self):
        run = self.talk(["/retry", "hello", "/retry nonesuch/model", "/retry"],
                        [reply("Kept."), Reply(status=400, headers=[("Content-Type", "application/json")],
                                               pieces=[b'{"error":{"message":"no"}}'], framing="length")])
        self.assertTrue(run.result.stdout.startswith(P + b"nothing to retry\n"), run.result.stdout)
        self.assertIn(b"unknown model: nonesuch/model\n", run.result.stdout)
        self.assertEqual(len(run.bodies), 2)
        self.assertEqual(self.kept_messages(), [user("hello"), assistant("Kept.")])

    def test_retry_after_resume_sends_the_stored_prompt(self):
        self.talk(["from before"], [reply("Old.")])
        run = self.talk(["/resume 1", "/retry"], [reply("New.")])
        self.assertEqual(run.bodies, [request_body([user("from before")])])
        self.assertEqual(self.kept_messages(), [user("from before"), assistant("New.")])


def system(content) -> dict:
    return {"role": "system", "content": content}


class SystemTest(ControlCase):
    def test_system_shown_set_with_references_and_removed(self):
        self.write_file("b.txt", "B\n")
        run = self.talk(["/system", "/system Be brief.", "/system", "hello", "/system Use @b.txt", "/system",
                         "/system off", "/system", "again"], [reply("A."), reply("C.")])
        self.assertEqual(normalize(run.result.stdout).split(b"\n<spinner>")[0],
                         P + b"no system prompt\n" + P + P + b"system prompt: Be brief.\n" + P)
        self.assertIn(P + attached("b.txt", 2) + P + b"system prompt: Use\nb.txt:\nB\n"
                      + P + P + b"no system prompt\n", run.result.stdout)
        self.assertEqual(run.bodies, [request_body([system("Be brief."), user("hello")]),
                                      request_body([user("hello"), assistant("A."), user("again")])])
        # The kept file is the conversation as it is now: no system record left.
        self.assertEqual(self.kept_messages(), [user("hello"), assistant("A."), user("again"), assistant("C.")])

    def test_a_changed_system_prompt_comes_back_with_resume_and_continue(self):
        self.talk(["hello", "/system Talk like a pirate."], [reply("A.")])
        self.assertEqual(self.kept_messages()[0], system("Talk like a pirate."))
        run = self.talk(["/resume 1", "/system", "more"], [reply("B.")])
        self.assertIn(b"system prompt: Talk like a pirate.\n", run.result.stdout)
        self.assertEqual(run.bodies, [request_body([system("Talk like a pirate."), user("hello"), assistant("A."),
                                                    user("more")])])
        service = FakeService([reply("C.")]).start()
        self.addCleanup(service.stop)
        result = self.nusk(["-c", "-p", "last"], base_url=service.base_url)
        self.assertEqual(result.status, 0, str(result))
        self.assertEqual(service.requests[0].body, request_body(
            [system("Talk like a pirate."), user("hello"), assistant("A."), user("more"), assistant("B."),
             user("last")]))


class ShowTest(ControlCase):
    def test_show_after_resume_and_load_session(self):
        self.talk(["first", "second"], [reply("One."), reply("Two:\n```py\nx = 1\n```")])
        os.makedirs(os.path.join(self.work, "s"))
        run = self.talk(["/resume 1", "/show", "/show 2", "/show all", "/show 0", "/show x", "/save-session s/saved",
                         "/clear", "/show", "/load-session s/saved", "/show 1"])
        out = run.result.stdout
        second = P.replace(b"> ", b"> second\n\n") + b"Two:\n```py\nx = 1\n```\n\n"
        both = P.replace(b"> ", b"> first\n\n") + b"One.\n\n" + second
        self.assertIn(b"\n" + P + second + P + both + P + both + P + b"usage: /show [n|all]\n" + P
                      + b"usage: /show [n|all]\n" + P, out)
        # "/resume" and "/load-session" say what they said before.
        self.assertTrue(out.startswith(P + b"loaded 4 messages from "), out)
        self.assertIn(P + b"conversation cleared\n" + P + b"nothing to show\n" + P + b"loaded 4 messages from "
                      + b"s/saved.jsonl (+ transcript s/saved.txt)\n" + P + second, out)

    def test_show_wraps_replies_on_a_terminal(self):
        words = " ".join(f"w{i:08d}" for i in range(15))
        self.open(reply(words))
        self.until_prompt(self.enter(b"hi"))
        start = self.enter(b"/show")
        wrapped = " ".join(f"w{i:08d}" for i in range(10)) + "\n" + " ".join(f"w{i:08d}" for i in range(10, 15))
        self.term.expect(b"w00000014\n\n" + P)
        self.assertEqual(normalize(self.term.since(start)), P + b"hi\n\n" + wrapped.encode() + b"\n\n" + P)
        self.end()


class ForkTest(ControlCase):
    def test_fork_and_fork_name_in_resume(self):
        run = self.talk(["first", "/fork", "second", "/fork Plan B ideas", "third", "/clear", "/resume", "/resume plan"],
                        [reply("A."), reply("B."), reply("C.")])
        files = sorted(self.kept(), key=lambda n: os.stat(os.path.join(self.conversations, n)).st_mtime_ns)
        self.assertEqual(len(files), 3)
        path = lambda i: os.path.join(self.conversations, files[i])  # noqa: E731
        # Each one holds the conversation up to where it was forked; the last one all of it.
        self.assertEqual(loaded_messages(path(0)), [user("first"), assistant("A.")])
        self.assertEqual(loaded_messages(path(1)), [user("first"), assistant("A."), user("second"), assistant("B.")])
        self.assertEqual(len(loaded_messages(path(2))), 6)
        out = run.result.stdout
        listed = re.findall(rb"^(?:" + re.escape(P) + rb")?(\d+) +\S+ \S+ +\S+ +(\d+) messages +(.*)$", out, re.M)
        # The untitled ones show their first prompt; the word is looked for in titles too.
        self.assertEqual([(m, t) for _, m, t in listed],
                         [(b"6", b"Plan B ideas"), (b"4", b"first"), (b"2", b"first"), (b"6", b"Plan B ideas")])
        with open(os.path.join(self.conversations, files[2][:-6] + ".data"), "rb") as f:
            self.assertEqual(json.loads(f.read())["title"], "Plan B ideas")


BOLD, UNBOLD = b"\x1b[1m", b"\x1b[22m"
HIT = re.compile(rb"^(?:" + re.escape(P) + rb")?(\d+) +\d{4}-\d\d-\d\d \d\d:\d\d +(\S+) +(.*)$", re.M)


class SearchTest(ControlCase):
    def setUp(self):
        super().setUp()
        # A kept conversation, and a saved session in the sessions folder (the working folder).
        self.talk(["Tell me about Blue whales", "and sharks?"], [reply("Blue whales are big."), reply("Sharks bite.")])
        with open(os.path.join(self.work, "notes.jsonl"), "wb") as f:
            f.write(record("user", "the BLUE WHALE song") + record("assistant", "la la", GPT))
        os.utime(os.path.join(self.work, "notes.jsonl"), (2_000_000_000, 2_000_000_000))  # the newest
        with open(os.path.join(self.work, "other.jsonl"), "wb") as f:
            f.write(b"not a record\n" + record("user", "blue whale hidden"))

    def test_words_case_and_hits_in_kept_and_saved_files(self):
        run = self.talk(["/search blue WHALE", "/search sharks", "/search whale krill"])
        out = run.result.stdout
        hits = HIT.findall(out)
        kept = self.kept()[0]
        self.assertEqual(hits, [
            # newest first: the saved file, then the kept one's later message first
            (b"1", b"notes.jsonl", b"the " + BOLD + b"BLUE" + UNBOLD + b" " + BOLD + b"WHALE" + UNBOLD + b" song"),
            (b"2", kept.encode(), BOLD + b"Blue" + UNBOLD + b" " + BOLD + b"whale" + UNBOLD + b"s are big."),
            (b"3", kept.encode(), b"Tell me about " + BOLD + b"Blue" + UNBOLD + b" " + BOLD + b"whale" + UNBOLD + b"s"),
            (b"1", kept.encode(), BOLD + b"Sharks" + UNBOLD + b" bite."),
            (b"2", kept.encode(), b"and " + BOLD + b"sharks" + UNBOLD + b"?"),
        ])
        self.assertIn(P + b"no messages hold those words\n", out)

    def test_plain_under_no_color_and_resume_of_a_hit(self):
        [kept] = self.kept()
        run = run_lines(self.home, self.work, ["/search whale", "/resume 1", "/show", "/search", "/exit"],
                        [], extra_env={"NO_COLOR": "1"})
        out = run.result.stdout
        self.assertIn(b"  the BLUE WHALE song\n", out)
        self.assertNotIn(BOLD, out)
        # A hit in a session file loads as "/load-session" does, into a new kept conversation.
        self.assertIn(P + b"loaded 2 messages from notes.jsonl\n" + P + P + b"the BLUE WHALE song\n\nla la\n\n", out)
        self.assertIn(P + b"usage: /search <words>\n", out)
        self.assertEqual(len(self.kept()), 2)
        with open(os.path.join(self.work, "notes.jsonl"), "rb") as f:
            self.assertEqual(f.read(), record("user", "the BLUE WHALE song") + record("assistant", "la la", GPT))
        run = self.talk(["/search sharks", "/resume 1", "/show"])
        self.assertIn(b"loaded 4 messages from " + os.path.join(self.conversations, kept).encode(),
                      run.result.stdout)

    def test_tab_after_resume_offers_title_words(self):
        self.talk(["first", "/fork Zebra plans"], [reply("A.")])
        term = self.open()
        term.send(b"/resume Zeb\t")
        term.expect(b"/resume Zebra ")
        term.send(b"\x15")
        self.end()


class ResumeListsTest(ControlCase):
    def make_kept(self, count: int):
        """count kept conversations, the first the oldest; conversation i's prompt is "topic i"."""
        os.makedirs(self.conversations, exist_ok=True)
        names = []
        for i in range(count):
            name = f"20260101-{i // 60:04d}{i % 60:02d}.jsonl"
            path = os.path.join(self.conversations, name)
            with open(path, "wb") as f:
                f.write(record("user", f"topic {i}" + (" Secret" if i == 3 else "")) + record("assistant", "ok", GPT))
            os.utime(path, (1_700_000_000 + i, 1_700_000_000 + i))
            names.append(name)
        return names

    def test_all_word_and_delete(self):
        names = self.make_kept(12)
        run = self.talk(["/resume all", "/resume secret", "/resume nothing-like-it", "/resume delete 1",
                         "/resume delete", "/resume 1", "/show"], [])
        out = run.result.stdout
        listed = re.findall(rb"^(?:" + re.escape(P) + rb")?(\d+) +\S+ \S+ +\S+ +2 messages +(.*)$", out, re.M)
        self.assertEqual(listed[:12], [(str(n + 1).encode(), f"topic {11 - n}".encode()
                                        + (b" Secret" if 11 - n == 3 else b"")) for n in range(12)])
        self.assertEqual(listed[12], (b"1", b"topic 3 Secret"))
        self.assertIn(P + b"no kept conversation holds nothing-like-it\n", out)
        # "/resume delete 1" is the first of the list last shown: the secret one.
        self.assertIn(P + b"removed conversation 1\n" + P + b"usage: /resume delete <n>\n"
                      + P + b"conversation 1 was removed since it was listed\n", out)
        self.assertNotIn(names[3], self.kept())
        self.assertFalse(os.path.exists(os.path.join(self.conversations, names[3][:-6] + ".data")))
        index = os.path.join(self.conversations, "index")
        if os.path.exists(index):
            with open(index, "rb") as f:
                self.assertNotIn(b"Secret", f.read())
        self.assertEqual(len(self.kept()), 11)

    def test_a_lowered_keep_max_removes_nothing_until_prune(self):
        self.make_kept(8)
        run = run_lines(self.home, self.work, ["hello", "/clear", "again", "/exit"], [reply("A."), reply("B.")],
                        extra_env={"NUSK_KEEP_MAX": "3"})
        # Two conversations started: two old ones removed, and the rest over the limit said once.
        self.assertEqual(len(self.kept()), 8)
        self.assertEqual(run.result.stdout.count(b"kept conversations over keep_max"), 1, run.result.stdout)
        self.assertIn(DIM + b"[5 kept conversations over keep_max; /resume prune removes them]" + RESET,
                      run.result.stdout)
        run = run_lines(self.home, self.work, ["/resume prune", "/resume prune", "/exit"], [],
                        extra_env={"NUSK_KEEP_MAX": "3"})
        self.assertEqual(run.result.stdout, P + b"removed 5 old conversations\n" + P + b"removed 0 old conversations\n" + P)
        self.assertEqual(len(self.kept()), 3)

    def test_a_bad_keep_max_is_refused(self):
        for value in ("0", "100001", "x"):
            result = self.nusk([], extra_env={"NUSK_KEEP_MAX": value})
            self.assertEqual((result.status, result.stdout), (1, b""))
            self.assertEqual(result.stderr, f'NUSK_KEEP_MAX must be a whole number from 1 to 100000, not "{value}"\n'.encode())

    def test_load_session_of_an_edited_kept_file_gives_what_resume_gives(self):
        self.talk(["one", "two", "/undo", "/system Short.", "three", "/retry"],
                  [reply("A."), reply("B."), reply("C."), reply("D.")])
        [kept] = self.kept()
        path = os.path.join(self.conversations, kept)
        resumed = self.talk(["/resume 1", "/system", "/show all"]).result.stdout
        loaded = self.talk([f"/load-session {path[:-len('.jsonl')]}", "/system", "/show all"]).result.stdout
        shown = P + b"system prompt: Short.\n" + P + P + b"one\n\nA.\n\n" + P + b"three\n\nD.\n\n" + P
        self.assertTrue(resumed.endswith(shown), resumed)
        self.assertTrue(loaded.endswith(shown), loaded)


class CrashTest(ControlCase):
    """kill -9 at random moments during and after an edit: the kept file always loads to the
    conversation before the edit or after it, never a mix."""

    TRIALS = 50

    def test_a_kill_during_an_edit_leaves_before_or_after(self):
        exchanges = 300
        before = []
        for i in range(exchanges):
            before += [user(f"question {i} " + "q" * 2000), assistant(f"answer {i} " + "a" * 2000)]
        content = b"".join(record(m["role"], m["content"], GPT if m["role"] == "assistant" else None)
                           for m in before)
        os.makedirs(self.conversations)
        name = "20260101-000000.jsonl"
        path = os.path.join(self.conversations, name)
        edits = {
            "/undo": [before[:-2]],
            "/system Be brief.": [[system("Be brief.")] + before],
            "/retry": [before[:-1] + [assistant("again")]],
        }
        rng = random.Random(20270103)
        service = FakeService([]).start()
        self.addCleanup(service.stop)
        seen = {"before": 0, "after": 0}
        for trial in range(self.TRIALS):
            line = list(edits)[trial % len(edits)]
            with open(path, "wb") as f:
                f.write(content)
            service.add(reply("again"))
            program = PipedProgram([binary()], env=make_env(self.home, service.base_url), cwd=self.work)
            self.addCleanup(program.kill)
            program.send(b"/resume 1\n")
            program.expect(b"loaded ")
            program.send(line.encode() + b"\n")
            time.sleep(rng.uniform(0, 0.03))
            os.kill(program.proc.pid, signal.SIGKILL)
            program.proc.wait()
            program.kill()
            state = loaded_messages(path)
            with self.subTest(trial=trial, edit=line):
                self.assertIn(state, [before] + edits[line])
            seen["before" if state == before else "after"] += 1
        # Both outcomes were reached: the kills fell during the edits, not only before or after.
        self.assertGreater(seen["before"], 0, seen)
        self.assertGreater(seen["after"], 0, seen)


if __name__ == "__main__":
    unittest.main()
