"""The files nusk keeps between runs: the line history of the terminal, and
the conversations kept while they happen, which "/resume" brings back.

Each test has its own state directory (XDG_STATE_HOME, see harness.py):
history in STATE/nusk/history, conversations in STATE/nusk/conversations.
"""

import fcntl
import json
import os
import re
import signal
import stat
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, sse  # noqa: E402
from harness import TEST_KEY, UNSET, KeptConversations, NuskCase, PipedProgram, binary, make_env  # noqa: E402
from interactive_output import DIM, RESET, SPIN, encode, normalize, prompt, record, request_body  # noqa: E402
from interactive_run import msg, reply, run_lines  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

AUTO = "openrouter/auto"
GPT4O = "openai/gpt-4o"
P = prompt(AUTO)
UP = b"\x1b[A"
KEPT_NAME = re.compile(r"\d{8}-\d{6}(-[1-9]\d*)?\.jsonl")
LISTING_LINE = re.compile(rb"(\d+) +(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) +(\S+) +(\d+) messages +(.*)")


def untimed(records: bytes) -> list:
    """The records of a record file with their times left out (they vary)."""
    values = [json.loads(line) for line in records.splitlines()]
    for value in values:
        value.pop("time", None)
    return values


class KeptCase(KeptConversations, NuskCase):
    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.home, "state", "nusk")
        self.conversations = os.path.join(self.state, "conversations")
        self.history = os.path.join(self.state, "history")

    def talk(self, lines, replies=(), args=(), **env):
        run = run_lines(self.home, self.work, list(lines) + ["/exit"], replies, args, env)
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        return run

    def terminal(self, *replies, **env) -> PtySession:
        service = FakeService(replies).start()
        self.addCleanup(service.stop)
        self.service = service
        term = PtySession([], env=session_env(make_env(self.home, service.base_url, extra=env), self.home),
                          cwd=self.work)
        self.addCleanup(term.close)
        term.expect(P)
        return term

    def enter(self, term: PtySession, line: bytes) -> bytes:
        """Types line and Enter; returns what the program printed up to its next prompt."""
        term.send(line + b"\r")
        term.expect(line + b"\n")
        start = term.position
        term.expect(P)
        return term.since(start)

    def end(self, term: PtySession):
        term.eof()
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.stderr.replace(b"\x07", b""), b"")


class HistoryFileTest(KeptCase):
    def test_up_arrow_reaches_the_lines_of_an_earlier_run(self):
        term = self.terminal()
        for line in (b"/model", b" /stats", b"/artifacts", b"/artifacts"):
            self.enter(term, line)
        self.end(term)
        with open(self.history, "rb") as f:
            self.assertEqual(f.read(), b"/model\n/artifacts\n", "a leading space or a repeat was kept")
        self.assertEqual(stat.S_IMODE(os.stat(self.history).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o700)

        term = self.terminal()
        term.send(UP)
        term.expect(b"/artifacts")
        term.send(UP + b"\r")  # the line with a leading space is not there: "/model" is next
        term.expect(b"\n" + b"current model: openrouter/auto\n" + P)
        self.end(term)
        with open(self.history, "rb") as f:
            self.assertEqual(f.read(), b"/model\n/artifacts\n/model\n")

    def test_a_pasted_entry_of_several_lines_stays_one_entry(self):
        with open(os.path.join(self.home, ".inputrc"), "w") as f:
            f.write("set enable-bracketed-paste on\n")
        for run in range(2):
            term = self.terminal()
            # the first run pastes two lines; the second recalls them with one Up
            term.send(b"\x1b[200~/model\nx y\x1b[201~\r" if run == 0 else UP + b"\r")
            term.expect(b"unknown model: x\n")
            term.expect(P)
            self.end(term)
            with open(self.history, "rb") as f:
                self.assertEqual(f.read(), b"/model\\nx y\n")

    def test_histfile_names_another_file_and_empty_turns_it_off(self):
        elsewhere = os.path.join(self.tmp, "my history")
        term = self.terminal(NUSK_HISTFILE=elsewhere)
        self.enter(term, b"/stats")
        self.end(term)
        with open(elsewhere, "rb") as f:
            self.assertEqual(f.read(), b"/stats\n")
        self.assertFalse(os.path.exists(self.history))

        term = self.terminal(NUSK_HISTFILE="")
        self.enter(term, b"/model")
        self.end(term)
        self.assertFalse(os.path.exists(self.history))
        with open(elsewhere, "rb") as f:
            self.assertEqual(f.read(), b"/stats\n")

    def test_pipes_never_touch_the_history(self):
        os.makedirs(self.state)
        with open(self.history, "wb") as f:
            f.write(b"/model\n")
        self.talk(["/stats", "/artifacts"])
        with open(self.history, "rb") as f:
            self.assertEqual(f.read(), b"/model\n")

    def test_an_unusable_history_file_is_one_dim_note(self):
        os.makedirs(self.history)  # a directory where the file should be
        term = PtySession([], env=session_env(make_env(self.home, None), self.home), cwd=self.work)
        self.addCleanup(term.close)
        note = DIM + f"[line history not kept: open {self.history}: is a directory]".encode() + RESET + b"\n"
        term.expect(note + P)
        self.assertEqual(self.enter(term, b"/model"), b"current model: openrouter/auto\n" + P)
        self.end(term)
        self.assertEqual(term.output.count(b"not kept"), 1)

    def start(self, **env) -> PtySession:
        term = PtySession([], env=session_env(make_env(self.home, None, extra=env), self.home), cwd=self.work)
        self.addCleanup(term.close)
        return term

    def test_a_histfile_that_is_not_a_regular_file_is_one_note_and_no_hang(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        for named in (fifo, "/dev/null"):
            with self.subTest(named=named):
                term = self.start(NUSK_HISTFILE=named)
                term.expect(DIM + f"[line history not kept: open {named}: not a regular file]".encode() + RESET
                            + b"\n" + P)
                self.assertEqual(self.enter(term, b"/model"), b"current model: openrouter/auto\n" + P)
                self.end(term)
                self.assertEqual(term.output.count(b"not kept"), 1)

    def test_no_link_in_the_state_folder_is_followed(self):
        os.makedirs(self.state)
        victim = os.path.join(self.home, ".bashrc")
        with open(victim, "wb") as f:
            f.write(b"mine\n")
        os.symlink(victim, self.history)
        term = self.start()
        term.expect(DIM + f"[line history not kept: open {self.history}: too many levels of symbolic links]".encode()
                    + RESET + b"\n" + P)
        self.enter(term, b"/model")
        self.end(term)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"mine\n")
        # A link the user names is theirs to make.
        term = self.start(NUSK_HISTFILE=self.history)
        term.expect(P)
        self.enter(term, b"/model")
        self.end(term)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"mine\n/model\n")

    def test_an_unsafe_state_folder_is_used_for_nothing(self):
        parent = os.path.dirname(self.state)
        cases = [(0o770, 0o755, f"unsafe folder {self.state}: writable by group or others"),
                 (0o700, 0o777, f"unsafe folder {self.state}: {parent} is writable by others and not sticky")]
        for mode, parent_mode, why in cases:
            with self.subTest(why=why):
                os.makedirs(self.state, exist_ok=True)
                os.chmod(self.state, mode)
                os.chmod(parent, parent_mode)
                term = self.start()
                term.expect(DIM + f"[line history not kept: {why}]".encode() + RESET + b"\n"
                            + f"error keeping the conversation: {why}\n".encode() + P)
                self.enter(term, b"/model")
                self.end(term)
                self.assertEqual(os.listdir(self.state), [])
                os.chmod(parent, 0o755)

    def test_the_temporary_files_a_killed_trim_left_are_removed(self):
        os.makedirs(self.state)
        with open(self.history, "wb") as f:
            f.write(b"/model\n")
        leftovers = {".history.nusk-AbC123": False, ".history.Qwe456": True, "notes": True}
        for name in leftovers:
            with open(os.path.join(self.state, name), "wb") as f:
                f.write(b"/model\n" * 10000)
        term = self.terminal()
        self.end(term)
        self.assertEqual(sorted(os.listdir(self.state)),
                         sorted([name for name, stays in leftovers.items() if stays] + ["history"]))

    def test_two_runs_at_once_lose_no_lines(self):
        first, second = self.terminal(), self.terminal()
        for i in range(5):
            self.enter(first, f"/stats on{i}".encode())
            self.enter(second, f"/stats off{i}".encode())
        self.end(first)
        self.end(second)
        with open(self.history, "rb") as f:
            lines = f.read().splitlines()
        self.assertEqual(sorted(lines), sorted([f"/stats on{i}".encode() for i in range(5)]
                                                + [f"/stats off{i}".encode() for i in range(5)]))


class KeptConversationTest(KeptCase):
    def test_a_conversation_survives_kill_9_during_a_reply_and_resumes(self):
        held = threading.Event()
        self.addCleanup(held.set)
        with FakeService([reply("One.", usage=(5, 2, 0.001)), reply("Two."),
                          Reply(headers=[("Content-Type", "text/event-stream")], hold=held,
                                pieces=[sse(chunk("never"))])]) as service:
            program = PipedProgram([binary()], env=self.env(service.base_url), cwd=self.work)
            self.addCleanup(program.kill)
            program.expect(P)
            program.send(b"first question\n")
            program.expect(b"One.\n")
            program.expect(P)
            program.send(b"second\n")
            program.expect(b"Two.\n")
            program.expect(P)
            program.send(b"interrupted\n")
            service.wait_requests(3)
            program.proc.send_signal(signal.SIGKILL)
            program.kill()
        self.assertEqual(program.proc.returncode, -signal.SIGKILL)
        [name] = self.kept()
        self.assertRegex(name, KEPT_NAME)
        path = os.path.join(self.conversations, name)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.conversations).st_mode), 0o700)
        kept = self.read_kept(name)
        self.assertTrue(kept.endswith(b"\n"))
        self.assertEqual([json.loads(line)["content"] for line in kept.splitlines()],
                         ["first question", "One.", "second", "Two."])
        self.assertNotIn(TEST_KEY.encode(), kept)

        run = self.talk(["/resume", "/resume 1", "third"], [reply("Three.")])
        out = run.result.stdout
        listing = out[len(P):out.index(P, len(P))]
        match = LISTING_LINE.fullmatch(listing.rstrip(b"\n"))
        self.assertIsNotNone(match, listing)
        self.assertEqual(match.group(1, 3, 4, 5), (b"1", AUTO.encode(), b"4", b"first question"))
        self.assertEqual(match.group(2).replace(b"-", b"").replace(b":", b"").replace(b" ", b"-"),
                         name[:15].encode())
        # the model that was selected comes back with the conversation, not the one the router picked
        self.assertIn(P + f"loaded 4 messages from {path}\n".encode() + P, out)
        # the earlier turns came back; the interrupted one did not
        self.assertEqual(run.bodies, [request_body([msg("user", "first question"), msg("assistant", "One."),
                                                    msg("user", "second"), msg("assistant", "Two."),
                                                    msg("user", "third")], AUTO)])
        # the resumed file goes on growing; no other file was started
        self.assertEqual(self.kept(), [name])
        self.assertEqual([json.loads(line)["content"] for line in self.read_kept(name).splitlines()],
                         ["first question", "One.", "second", "Two.", "third", "Three."])

        # what was resumed last is listed first; the current one is left out
        run = self.talk(["/resume"])
        self.assertEqual(LISTING_LINE.fullmatch(run.result.stdout[len(P):-len(P) - 1]).group(3, 4), (AUTO.encode(), b"6"))
        # "/load-session" of the same file keeps its rule: the model that answered last
        run = self.talk([f"/load-session {name[:-len('.jsonl')]}", "/model"], args=["-S", self.conversations])
        self.assertEqual(run.result.stdout, P + f"loaded 6 messages from {path}\n".encode() + prompt(GPT4O)
                         + f"current model: {GPT4O}\n".encode() + prompt(GPT4O))

    def test_resume_n_counts_in_the_list_last_shown(self):
        os.makedirs(self.conversations)
        older, newer = "20260101-000000.jsonl", "20260102-000000.jsonl"
        paths = {name: os.path.join(self.conversations, name) for name in (older, newer)}
        with open(paths[older], "wb") as f:
            f.write(record("user", "alpha") + record("assistant", "a", GPT4O))
        with open(paths[newer], "wb") as f:
            f.write(record("user", "beta"))
        # The index knows the older one as it was before its last turn: the listing still shows the
        # model selected there.
        with open(os.path.join(self.conversations, "index"), "wb") as f:
            f.write(encode({"file": older, "size": 1, "written": 1, "model": AUTO, "messages": 1, "first": "old"})
                    + b"\n")
        os.utime(paths[older], (1_700_000_000, 1_700_000_000))
        os.utime(paths[newer], (1_700_000_100, 1_700_000_100))
        rows = [("1", "2026-01-02 00:00:00", "-", "1 message", "beta"),
                ("2", "2026-01-01 00:00:00", AUTO, "2 messages", "alpha")]
        widths = [max(len(row[i]) for row in rows) + 2 for i in range(4)]
        listing = b"".join(("".join(row[i].ljust(widths[i]) for i in range(4)) + row[4] + "\n").encode()
                           for row in rows)
        with FakeService([]) as service:
            program = PipedProgram([binary()], env=self.env(service.base_url), cwd=self.work)
            self.addCleanup(program.kill)
            program.expect(P)
            program.send(b"/resume\n")
            program.expect(P)
            # Another nusk's turn makes the older one the newest: "1" still names what was shown as 1.
            os.utime(paths[older], (1_700_000_200, 1_700_000_200))
            program.send(b"/resume 1\n")
            program.expect(P)
            os.unlink(paths[older])
            program.send(b"/resume 2\n/resume 3\n/exit\n")
            status = program.finish()
        self.assertEqual((status, program.stderr), (0, b""))
        self.assertEqual(program.output, P + listing + P + f"loaded 1 messages from {paths[newer]}\n".encode()
                         + P + b"conversation 2 was removed since it was listed\n"
                         + P + b"invalid conversation number\n" + P)

    def test_two_runs_at_once_keep_separate_files(self):
        gates = [threading.Event(), threading.Event()]
        for gate in gates:
            self.addCleanup(gate.set)
        replies = [Reply(headers=[("Content-Type", "text/event-stream")], hold=gate, pieces=[sse(chunk(text))])
                   for gate, text in zip(gates, ("A.", "B."))]
        with FakeService(replies) as service:
            programs = [PipedProgram([binary()], env=self.env(service.base_url), cwd=self.work) for _ in range(2)]
            for program in programs:
                self.addCleanup(program.kill)
                program.expect(P)
            programs[0].send(b"from the first\n")
            service.wait_requests(1)
            programs[1].send(b"from the second\n")
            service.wait_requests(2)
            for gate in gates:
                gate.set()
            for program in programs:
                program.expect(P)
            # both are at their prompt with their turn kept: each lists the other one
            for program in programs:
                program.send(b"/resume\n")
                program.expect(P)
            statuses = [program.finish() for program in programs]
        self.assertEqual(statuses, [0, 0])
        names = self.kept()
        self.assertEqual(len(names), 2, names)
        contents = sorted(self.read_kept(name) for name in names)
        answers = {json.loads(contents[0].splitlines()[0])["content"], json.loads(contents[1].splitlines()[0])["content"]}
        self.assertEqual(answers, {"from the first", "from the second"})
        for content in contents:
            self.assertEqual(len(content.splitlines()), 2)
        for program in programs:
            lines = [line for line in program.output.split(P) if LISTING_LINE.fullmatch(line.rstrip(b"\n"))]
            self.assertEqual(len(lines), 1, program.output)
            self.assertEqual(len(lines[0].splitlines()), 1)
            own = b"from the first" if program is programs[0] else b"from the second"
            self.assertNotIn(own, lines[0], "the conversation in progress was listed")

    def test_a_last_line_cut_off_is_left_out_and_removed_before_appending(self):
        # Cut off after this run's start-up tidied the folder (by another nusk killed meanwhile).
        os.makedirs(self.conversations)
        name = "20260101-120000.jsonl"
        path = os.path.join(self.conversations, name)
        whole = record("user", "kept") + record("assistant", "yes", "openai/gpt-4o")
        with FakeService([reply("ok")]) as service:
            program = PipedProgram([binary()], env=self.env(service.base_url), cwd=self.work)
            self.addCleanup(program.kill)
            program.expect(P)
            with open(path, "wb") as f:
                f.write(whole + b'{"role":"user","content":"half wri')
            program.send(b"/resume 1\nnext\n/exit\n")
            self.assertEqual(program.proc.wait(timeout=20), 0)
            bodies = [r.body for r in service.requests]
        self.assertEqual(normalize(program.output),
                         P + f"loaded 2 messages from {path}\n".encode()
                         + DIM + f"[the last line of {path} was cut off; it is left out]".encode() + RESET + b"\n"
                         + P + b"\n" + SPIN + b"ok\n" + P)
        self.assertEqual(bodies, [request_body([msg("user", "kept"), msg("assistant", "yes"),
                                                msg("user", "next")], AUTO)])
        with open(path, "rb") as f:
            kept = f.read()
        self.assertTrue(kept.startswith(whole), kept)
        self.assertEqual(untimed(kept), untimed(whole + record("user", "next") + record("assistant", "ok", "openai/gpt-4o")))

    def test_what_a_kill_leaves_is_tidied_at_the_next_start(self):
        # What kill -9 leaves: a kept file ending in half a line (killed while appending a turn),
        # the whole copy of a loaded session not yet named, an index not yet renamed.
        os.makedirs(self.conversations)
        name = "20260101-120000.jsonl"
        path = os.path.join(self.conversations, name)
        whole = record("user", "kept") + record("assistant", "yes", "openai/gpt-4o")
        with open(path, "wb") as f:
            f.write(whole + b'{"role":"user","content":"' + b"x" * 100000)
        stale = [".new.nusk-AbC123", ".index.nusk-XyZ789"]
        # Not nusk's: a name without its marker, another program's file; and one a running nusk holds.
        others = [".new-AbC123", ".index.Q1w2E3", "notes.txt", ".new.nusk-Held12"]
        for leftover in stale + others:
            with open(os.path.join(self.conversations, leftover), "wb") as f:
                f.write(whole)
        held = open(os.path.join(self.conversations, ".new.nusk-Held12"), "rb")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)

        run = self.talk([f"/load-session {path[:-len('.jsonl')]}"])
        self.assertEqual(run.result.stdout, P + f"loaded 2 messages from {path}\n".encode() + P)
        self.assertEqual(self.read_kept(name), whole)
        # The kept files and their data files aside (the loaded session's new one has both).
        left = sorted(n for n in os.listdir(self.conversations)
                      if not KEPT_NAME.fullmatch(n) and not KEPT_NAME.fullmatch(n.removesuffix(".data") + ".jsonl"))
        self.assertEqual(left, sorted(others + ["index"]))

    def test_an_unsafe_state_folder_is_one_line_and_nothing_is_kept(self):
        os.makedirs(self.conversations)
        os.chmod(self.state, 0o777)
        run = self.talk(["hello", "again"], [reply("hi"), reply("ok")])
        self.assertEqual(run.result.stdout,
                         f"error keeping the conversation: unsafe folder {self.state}: writable by group or others\n"
                         .encode() + P + b"\n" + SPIN + b"hi\n" + P + b"\n" + SPIN + b"ok\n" + P)
        self.assertEqual(os.listdir(self.conversations), [])

    def test_any_other_bad_line_is_an_error_as_for_load_session(self):
        os.makedirs(self.conversations)
        path = os.path.join(self.conversations, "20260101-120000.jsonl")
        with open(path, "wb") as f:
            f.write(record("user", "a") + b"not json\n" + record("assistant", "b"))
        run = self.talk(["/resume 1", "/model"])
        self.assertTrue(run.result.stdout.startswith(P + f"error reading {path}: line 2: ".encode()), run.result)
        self.assertTrue(run.result.stdout.endswith(P + b"current model: openrouter/auto\n" + P))

    def test_a_failed_write_is_one_line_and_the_file_stays_whole(self):
        # Files may grow to 8 KiB (a full disk): the second turn does not fit.
        run = run_lines(self.home, self.work, ["hello", "big", "/model", "/exit"],
                        [reply("hi"), reply("x" * 9000)], fsize=8192)
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        [name] = self.kept()
        path = os.path.join(self.conversations, name)
        self.assertEqual(run.result.stdout,
                         P + b"\n" + SPIN + b"hi\n" + P + b"\n" + SPIN + b"x" * 9000 + b"\n"
                         + f"error keeping the conversation: write {path}: file too large\n".encode()
                         + P + b"current model: openrouter/auto\n" + P)
        self.assertEqual([value["content"] for value in untimed(self.read_kept(name))], ["hello", "hi"])

    def test_without_home_or_state_home_not_keeping_is_said_once(self):
        said = (b"error keeping the conversation: no folder for the conversations: "
                b"neither XDG_STATE_HOME nor HOME is set\n")
        for keep, told in (("1", said), ("0", b"")):
            with self.subTest(keep=keep):
                run = run_lines(self.home, self.work, ["hello", "again", "/resume", "/exit"], [reply("hi"), reply("ok")],
                                extra_env={"HOME": UNSET, "XDG_STATE_HOME": UNSET, "NUSK_KEEP": keep})
                self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
                self.assertEqual(run.result.stdout, P + b"\n" + SPIN + b"hi\n" + told + P + b"\n" + SPIN + b"ok\n"
                                 + P + b"no saved conversations\n" + P)
        self.assertFalse(os.path.exists(self.state))

    def test_nothing_kept(self):
        for lines in (["/resume"], ["/resume 1"]):
            with self.subTest(lines=lines):
                run = self.talk(lines)
                self.assertEqual(run.result.stdout, P + b"no saved conversations\n" + P)

    def test_resume_numbers_out_of_range(self):
        self.talk(["hello"], [reply("hi")])
        # A word that does not begin with a letter is a number, which must name a listed one.
        for word in ("0", "2", "1x", "-1", "+1"):
            with self.subTest(word=word):
                run = self.talk([f"/resume {word}"])
                self.assertEqual(run.result.stdout, P + b"invalid conversation number\n" + P)

    def test_listing_is_newest_first_at_most_ten_cut_to_the_width(self):
        os.makedirs(self.conversations)
        long_prompt = "word " * 40 + "\x1b[31m"
        for i in range(12):
            path = os.path.join(self.conversations, f"202601{i + 1:02d}-000000.jsonl")
            with open(path, "wb") as f:
                f.write(record("user", f"p{i} {long_prompt}") + record("assistant", "a", "perplexity/sonar"))
            os.utime(path, (1_700_000_000 + i, 1_700_000_000 + i))
        run = self.talk(["/resume"])
        lines = run.result.stdout[len(P):-len(P)].splitlines()
        self.assertEqual(len(lines), 10)
        for number, line in enumerate(lines, 1):
            match = LISTING_LINE.fullmatch(line)
            self.assertIsNotNone(match, line)
            i = 12 - number
            self.assertEqual(match.group(1, 2, 3, 4), (str(number).encode(), f"2026-01-{i + 1:02d} 00:00:00".encode(),
                                                       b"perplexity/sonar", b"2"))
            self.assertEqual(len(line.decode()), 100)
            self.assertTrue(match.group(5).startswith(f"p{i} word word".encode()))

    def test_load_session_starts_a_new_kept_file_holding_its_records(self):
        saved = record("user", "saved q") + record("assistant", "saved a", "openai/gpt-4o")
        with open(os.path.join(self.work, "notes.jsonl"), "wb") as f:
            f.write(saved)
        run = self.talk(["/load-session notes", "more"], [reply("ok")])
        self.assertIn(b"loaded 2 messages from notes.jsonl\n", run.result.stdout)
        [name] = self.kept()
        kept = self.read_kept(name)
        self.assertTrue(kept.startswith(saved), kept)
        self.assertEqual(untimed(kept), untimed(saved + record("user", "more") + record("assistant", "ok", "openai/gpt-4o")))

    def test_keep_0_writes_nothing_and_still_lists(self):
        self.talk(["hello"], [reply("hi")], NUSK_KEEP="0")
        self.assertFalse(os.path.exists(self.conversations))
        self.talk(["hello"], [reply("hi")], NUSK_KEEP="1")
        [name] = self.kept()
        run = self.talk(["/resume", "/resume 1", "again"], [reply("ok")], NUSK_KEEP="0")
        self.assertRegex(run.result.stdout, rb"^" + re.escape(P) + rb"1  .* 2 messages  hello\n")
        self.assertEqual(self.kept(), [name])
        self.assertEqual(len(self.read_kept(name).splitlines()), 2)

    def test_bad_keep_values_are_refused_at_start_up(self):
        for value in ("", "yes", "2", "true"):
            for args in ([], ["-p", "hi"]):
                with self.subTest(value=value, args=args):
                    result = self.nusk(args, extra_env={"NUSK_KEEP": value})
                    self.assertEqual((result.status, result.stdout), (1, b""), str(result))
                    self.assertEqual(result.stderr, f'NUSK_KEEP must be on, off, 1 or 0, not "{value}"\n'.encode())
        # the key is checked first
        result = self.nusk([], key="", extra_env={"NUSK_KEEP": "yes"})
        self.assertEqual(result.stderr, b"NUSK_OPENROUTER_API_KEY environment variable is required\n")

    def test_one_shot_keeps_nothing_and_version_reads_nothing(self):
        with FakeService([reply("hi")]) as service:
            result = self.nusk(["-p", "hello"], base_url=service.base_url)
        self.assertEqual(result.status, 0, str(result))
        self.assertFalse(os.path.exists(self.state))
        # A FIFO blocks whoever opens it to read: neither start-up reaches it.
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        result = self.nusk(["--version"], extra_env={"NUSK_HISTFILE": fifo}, timeout=10)
        self.assertEqual(result.status, 0, str(result))
        self.assertFalse(os.path.exists(self.state))


if __name__ == "__main__":
    unittest.main()
