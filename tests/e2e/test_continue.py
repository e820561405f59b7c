"""-c / --continue: the newest kept conversation of this terminal, resumed in
the interactive mode or sent with the prompt of -p, whose turn is appended to
it.

Each kept conversation's entry in the index names the terminal it was last
kept from; two terminals here are two pseudo-terminals, each with a shell as
its session leader (as a terminal window has), from which nusk is run.
"""

import fcntl
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService  # noqa: E402
from harness import KeptConversations, NuskCase, PipedProgram, binary, make_env  # noqa: E402
from interactive_output import SPIN, encode, prompt, record, request_body  # noqa: E402
from interactive_run import msg, reply, run_lines  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

AUTO = "openrouter/auto"
SONAR = "perplexity/sonar"
GPT4O = "openai/gpt-4o"  # answers, as the fake service says
GPT55 = "openai/gpt-5.5"
IMAGE_MODEL = "google/gemini-2.5-flash-image"
NONE_TO_CONTINUE = b"no conversation to continue\n"
ELSEWHERE = b"[another nusk is keeping that conversation; it goes on in a new file]\n"
SHELL_PROMPT = b"sh$ "


def contents(data: bytes) -> list:
    """The (role, content) of each record of a record file."""
    return [(v["role"], v["content"]) for v in map(json.loads, data.splitlines())]


class ContinueCase(KeptConversations, NuskCase):
    def setUp(self):
        super().setUp()
        self.conversations = os.path.join(self.home, "state", "nusk", "conversations")

    def index(self) -> dict:
        with open(os.path.join(self.conversations, "index"), "rb") as f:
            return {e["file"]: e for e in map(json.loads, f.read().splitlines())}

    def talk(self, lines, replies=(), args=(), **env):
        run = run_lines(self.home, self.work, list(lines) + ["/exit"], replies, args, env)
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        return run

    def oneshot(self, args, replies=(), **env):
        """nusk with args through pipes; the result and the request bodies."""
        with FakeService(replies) as service:
            result = self.nusk(args, base_url=service.base_url, extra_env=env)
            bodies = [r.body for r in service.requests]
        return result, bodies


class TwoTerminalsTest(ContinueCase):
    def terminal(self, service) -> PtySession:
        """A shell on a pseudo-terminal of its own, at its prompt (which it writes to standard
        error: that is the terminal too)."""
        env = session_env(make_env(self.home, service.base_url, extra={"PS1": SHELL_PROMPT.decode()}), self.home)
        term = PtySession(["-c", "exec /bin/sh -i 2>&1"], env=env, cwd=self.work, program="/bin/sh")
        self.addCleanup(term.close)
        term.expect(SHELL_PROMPT)
        return term

    def command(self, term: PtySession, line: str):
        """Runs nusk with the words of `line` after it, its standard error into self.errors."""
        line = f"{binary()} {line} 2>>{self.errors}".rstrip()
        term.send(line.encode() + b"\r")
        term.expect(re.compile(re.escape(line.encode()) + rb"\r?\n"))  # the echo of the line typed

    def converse(self, term: PtySession, service, typed: str, answer: str, model: str = AUTO) -> bytes:
        """Types a prompt in the nusk running there; returns the request it made."""
        count = len(service.requests)
        service.add(reply(answer))
        term.send(typed.encode() + b"\r")
        term.expect(answer.encode() + b"\n")
        term.expect(prompt(model))
        return service.wait_requests(count + 1)[count].body

    def test_two_terminals_at_once_each_continue_their_own(self):
        self.errors = os.path.join(self.tmp, "errors")
        with FakeService() as service:
            first, second = self.terminal(service), self.terminal(service)
            # One conversation from each; the second terminal's is the newest overall.
            for term, name in ((first, "A"), (second, "B")):
                self.command(term, "")
                term.expect(prompt())
                self.converse(term, service, f"from {name}", f"{name}1.")
                term.send(b"/exit\r")
                term.expect(SHELL_PROMPT)
            [file_a] = [n for n in self.kept() if b"from A" in self.read_kept(n)]
            [file_b] = [n for n in self.kept() if b"from B" in self.read_kept(n)]

            # Both continue at once, the interactive mode in each.
            for term, file in ((first, file_a), (second, file_b)):
                self.command(term, "-c")
                term.expect(f"loaded 2 messages from {os.path.join(self.conversations, file)}\n".encode()
                            + prompt())
            for term, name in ((first, "A"), (second, "B")):
                body = self.converse(term, service, f"more {name}", f"{name}2.")
                self.assertEqual(body, request_body([msg("user", f"from {name}"), msg("assistant", f"{name}1."),
                                                     msg("user", f"more {name}")]))
            for term in (first, second):
                term.send(b"/exit\r")
                term.expect(SHELL_PROMPT)

            # Then the one-shot mode in each, the other one's turn last.
            for term, name in ((second, "B"), (first, "A")):
                count = len(service.requests)
                service.add(reply(f"{name}3."))
                self.command(term, f"-c -p 'last {name}'")
                term.expect(f"{name}3.\n".encode())
                term.expect(SHELL_PROMPT)
                self.assertEqual(service.wait_requests(count + 1)[count].body, request_body(
                    [msg("user", f"from {name}"), msg("assistant", f"{name}1."), msg("user", f"more {name}"),
                     msg("assistant", f"{name}2."), msg("user", f"last {name}")]))
            with open(self.errors, "rb") as f:
                self.assertEqual(f.read(), b"")

        self.assertEqual(sorted(self.kept()), sorted([file_a, file_b]))
        for file, name in ((file_a, "A"), (file_b, "B")):
            self.assertEqual(contents(self.read_kept(file)), [
                ("user", f"from {name}"), ("assistant", f"{name}1."), ("user", f"more {name}"),
                ("assistant", f"{name}2."), ("user", f"last {name}"), ("assistant", f"{name}3.")])
        # The index names each one's terminal, and not the same one.
        index = self.index()
        terminals = {index[file_a].get("terminal"), index[file_b].get("terminal")}
        self.assertEqual(len(terminals), 2, index)
        for terminal in terminals:
            self.assertRegex(terminal, r"^[1-9]\d*:[1-9]\d*:\d+$")


    def test_a_new_terminal_never_takes_the_conversation_of_one_still_open(self):
        self.errors = os.path.join(self.tmp, "errors")
        with FakeService() as service:
            # A window since closed: nusk was its session leader, and has exited.
            closed = PtySession([], env=session_env(make_env(self.home, service.base_url), self.home), cwd=self.work)
            self.addCleanup(closed.close)
            closed.expect(prompt())
            self.converse(closed, service, "from the closed one", "X.")
            closed.eof()
            self.assertEqual(closed.wait(), 0)
            # A window still open, whose conversation is the newest.
            open_ = self.terminal(service)
            self.command(open_, "")
            open_.expect(prompt())
            self.converse(open_, service, "from the open one", "O.")
            open_.send(b"/exit\r")
            open_.expect(SHELL_PROMPT)
            # A new window has none of its own: it takes the closed one's.
            new = self.terminal(service)
            count = len(service.requests)
            service.add(reply("N."))
            self.command(new, "-c -p next")
            new.expect(b"N.\n")
            new.expect(SHELL_PROMPT)
            self.assertEqual(service.wait_requests(count + 1)[count].body, request_body(
                [msg("user", "from the closed one"), msg("assistant", "X."), msg("user", "next")]))
            # Once that window is closed, its conversation is one no open terminal has; the closed
            # one's is now the new window's own, which is open: another new window takes the first.
            open_.send(b"exit\r")
            self.assertEqual(open_.wait(), 0)
            another = self.terminal(service)
            count = len(service.requests)
            service.add(reply("M."))
            self.command(another, "-c -p more")
            another.expect(b"M.\n")
            another.expect(SHELL_PROMPT)
            self.assertEqual(service.wait_requests(count + 1)[count].body, request_body(
                [msg("user", "from the open one"), msg("assistant", "O."), msg("user", "more")]))
            with open(self.errors, "rb") as f:
                self.assertEqual(f.read(), b"")


class ContinueTest(ContinueCase):
    def conversation(self, *records_: bytes, model: str | None = None) -> str:
        """A kept conversation as an earlier run left it (with an index entry when `model` is
        given); its path."""
        os.makedirs(self.conversations, exist_ok=True)
        name = "20260101-120000.jsonl"
        path = os.path.join(self.conversations, name)
        with open(path, "wb") as f:
            f.write(b"".join(records_))
        if model:
            size = os.path.getsize(path)
            written = os.stat(path).st_mtime_ns
            with open(os.path.join(self.conversations, "index"), "wb") as f:
                f.write(encode({"file": name, "size": size, "written": written, "model": model, "messages": 2,
                                "first": "q"}) + b"\n")
        return path

    def test_one_shot_sends_the_conversation_and_appends_the_turn(self):
        self.talk(["first"], [reply("One.")])
        [name] = self.kept()
        result, bodies = self.oneshot(["-c", "-p", "second"], [reply("Two.")])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"Two.\n", b""))
        self.assertEqual(bodies, [request_body([msg("user", "first"), msg("assistant", "One."),
                                                msg("user", "second")])])
        self.assertEqual(self.kept(), [name])
        self.assertEqual(contents(self.read_kept(name)),
                         [("user", "first"), ("assistant", "One."), ("user", "second"), ("assistant", "Two.")])
        self.assertEqual(self.index()[name]["messages"], 4)
        # --continue is the same option, and the next turn follows this one.
        result, bodies = self.oneshot(["--continue", "--prompt", "third"], [reply("Three.")])
        self.assertEqual((result.status, result.stdout), (0, b"Three.\n"), str(result))
        self.assertEqual(len(json.loads(bodies[0])["messages"]), 5)
        self.assertEqual(len(self.read_kept(name).splitlines()), 6)

    def test_the_cache_id_goes_on_with_a_continued_conversation(self):
        def session_id(body: bytes) -> bytes:
            return re.search(rb'"session_id":"([0-9a-f]{32})"', body).group(1)

        first = self.talk(["first"], [reply("One.")], NUSK_CACHE="auto")
        [name] = self.kept()
        [sent] = [r.body for r in first.requests]
        # Both the one-shot and the interactive mode go on with it.
        _, bodies = self.oneshot(["-c", "-p", "second"], [reply("Two.")], NUSK_CACHE="auto")
        again = self.talk(["third"], [reply("Three.")], ["-c"], NUSK_CACHE="auto")
        self.assertEqual(self.kept(), [name])
        self.assertEqual({session_id(b) for b in [sent, *bodies, *[r.body for r in again.requests]]},
                         {session_id(sent)})
        # A new conversation has an id of its own.
        other = self.talk(["new"], [reply("New.")], NUSK_CACHE="auto")
        self.assertNotEqual(session_id(other.requests[0].body), session_id(sent))

    def test_output_for_scripts_keeps_the_turn_too(self):
        self.talk(["first"], [reply("One.")])
        [name] = self.kept()
        code = "Here:\n```sh\necho hi\n```\n"
        result, bodies = self.oneshot(["-c", "--json", "-p", "second"], [reply(code)])
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        got = json.loads(result.stdout)
        self.assertEqual((got["text"], got["artifacts"]), (code, [{"language": "sh", "content": "echo hi"}]))
        self.assertEqual(len(json.loads(bodies[0])["messages"]), 3)
        result, bodies = self.oneshot(["-c", "-x", "-1", "-p", "third"], [reply(code)])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"echo hi", b""))
        self.assertEqual(len(json.loads(bodies[0])["messages"]), 5)
        self.assertEqual(contents(self.read_kept(name))[2:],
                         [("user", "second"), ("assistant", code), ("user", "third"), ("assistant", code)])
        # A conversation that cannot be read is the error object of --json.
        path = os.path.join(self.conversations, name)
        with open(path, "ab") as f:
            f.write(b"not json\n")
        result, bodies = self.oneshot(["-c", "--json", "-p", "again"])
        self.assertEqual((result.status, result.stderr, bodies), (1, b"", []), str(result))
        self.assertEqual(list(json.loads(result.stdout)), ["error"])
        self.assertTrue(json.loads(result.stdout)["error"]["message"].startswith(f"reading {path}: line 7: "))

    def test_interactive_starts_with_the_conversation_resumed(self):
        self.talk(["first"], [reply("One.")], args=["-m", SONAR])
        [name] = self.kept()
        path = os.path.join(self.conversations, name)
        # The model selected there comes back; -m replaces it for this run.
        for args, model, messages in (([], SONAR, 2), (["-m", GPT55], GPT55, 4)):
            with self.subTest(args=args):
                run = self.talk(["next"], [reply("ok")], args=["-c", *args])
                self.assertEqual(run.result.stdout, f"loaded {messages} messages from {path}\n".encode() + prompt(model)
                                 + b"\n" + SPIN + b"ok\n" + prompt(model))
                self.assertEqual(json.loads(run.bodies[0])["model"], model)
                self.assertEqual(len(json.loads(run.bodies[0])["messages"]), messages + 1)
        self.assertEqual(self.kept(), [name])
        self.assertEqual(len(self.read_kept(name).splitlines()), 6)
        # -s in place of the conversation's system prompt (it has none), for the run alone.
        run = self.talk(["again"], [reply("ok")], args=["-c", "-s", "new rules"])
        self.assertEqual(json.loads(run.bodies[0])["messages"][:2], [msg("system", "new rules"), msg("user", "first")])
        self.assertNotIn(b"new rules", self.read_kept(name))

    def test_model_and_system_prompt_given_replace_the_conversations(self):
        self.conversation(record("system", "old rules"), record("user", "q"), record("assistant", "a", GPT4O),
                          model=SONAR)
        result, bodies = self.oneshot(["-c", "-m", GPT55, "-s", "new rules", "-p", "again"], [reply("ok")])
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(bodies, [request_body([msg("system", "new rules"), msg("user", "q"), msg("assistant", "a"),
                                                msg("user", "again")], GPT55)])
        # Without them, the conversation's own: its system prompt and the model selected there.
        result, bodies = self.oneshot(["-c", "-p", "more"], [reply("ok")])
        self.assertEqual(result.status, 0, str(result))
        self.assertEqual(json.loads(bodies[0])["messages"][0], msg("system", "old rules"))
        self.assertEqual(json.loads(bodies[0])["model"], GPT55)  # selected by the run before

    def test_keep_0_reads_the_conversation_and_appends_nothing(self):
        path = self.conversation(record("user", "q"), record("assistant", "a", GPT4O), model=AUTO)
        before = sorted(os.listdir(self.conversations))
        with open(path, "rb") as f:
            kept = f.read()
        with open(os.path.join(self.conversations, "index"), "rb") as f:
            index = f.read()
        result, bodies = self.oneshot(["-c", "-p", "again"], [reply("ok")], NUSK_KEEP="0")
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"ok\n", b""))
        self.assertEqual(bodies, [request_body([msg("user", "q"), msg("assistant", "a"), msg("user", "again")])])
        self.assertEqual(sorted(os.listdir(self.conversations)), before)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), kept)
        with open(os.path.join(self.conversations, "index"), "rb") as f:
            self.assertEqual(f.read(), index)

    def test_a_conversation_another_nusk_holds_goes_on_in_a_copy(self):
        self.talk(["first"], [reply("One.")])
        [name] = self.kept()
        original = self.read_kept(name)
        with FakeService([]) as service:
            # Another nusk goes on with it and holds it.
            holder = PipedProgram([binary(), "-c"], env=self.env(service.base_url), cwd=self.work)
            self.addCleanup(holder.kill)
            holder.expect(prompt())
            with FakeService([reply("Two.")]) as other:
                result = self.nusk(["-c", "-p", "second"], base_url=other.base_url)
                bodies = [r.body for r in other.requests]
            holder.send(b"/exit\n")
            self.assertEqual(holder.finish(), 0)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"Two.\n", ELSEWHERE))
        self.assertEqual(bodies, [request_body([msg("user", "first"), msg("assistant", "One."),
                                                msg("user", "second")])])
        [copy] = [n for n in self.kept() if n != name]
        self.assertEqual(self.read_kept(name), original)
        self.assertEqual(contents(self.read_kept(copy)),
                         [("user", "first"), ("assistant", "One."), ("user", "second"), ("assistant", "Two.")])
        # A file held by another program is the same: the lock is what tells.
        with open(os.path.join(self.conversations, copy), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            result, _ = self.oneshot(["-c", "-p", "third"], [reply("Three.")])
        self.assertEqual((result.status, result.stderr), (0, ELSEWHERE), str(result))
        self.assertEqual(len(self.kept()), 3)

    def test_nothing_to_continue(self):
        os.makedirs(self.conversations)
        with open(os.path.join(self.conversations, "notes.jsonl"), "wb") as f:
            f.write(record("user", "not a kept file's name"))
        for folder in ("missing", "present"):
            for args in (["-c"], ["-c", "-p", "hi"], ["--continue", "-m", SONAR]):
                with self.subTest(folder=folder, args=args):
                    env = {"XDG_STATE_HOME": os.path.join(self.home, "nothing")} if folder == "missing" else {}
                    result, bodies = self.oneshot(args, **env)
                    self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", NONE_TO_CONTINUE))
                    self.assertEqual(bodies, [])

    def test_a_conversation_that_cannot_be_sent(self):
        path = self.conversation(record("user", "q"), b"not json\n", record("assistant", "a"))
        result, bodies = self.oneshot(["-c", "-p", "again"])
        self.assertEqual((result.status, result.stdout, bodies), (1, b"", []), str(result))
        self.assertTrue(result.stderr.startswith(f"error reading {path}: line 2: ".encode()), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 1)
        # One of images: the one-shot mode sends text.
        self.conversation(record("user", "a cat"), record("assistant", "[generated image]", IMAGE_MODEL),
                          model=IMAGE_MODEL)
        for args in (["-c", "-p", "again"], ["-c", "-m", IMAGE_MODEL, "-p", "again", "-o", "x.png"]):
            with self.subTest(args=args):
                result, bodies = self.oneshot(args)
                self.assertEqual((result.status, result.stdout, result.stderr, bodies),
                                 (1, b"", b"--continue with --prompt needs a text model\n", []))


if __name__ == "__main__":
    unittest.main()
