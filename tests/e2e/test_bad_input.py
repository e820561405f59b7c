"""Bad local input: damaged or hostile session record files, attachments
that are not plain files (directories, FIFOs, devices, dangling links, files
that vanish between prompts), and saving where files cannot be written.

A record file either loads or gives "error reading PATH: ..." and leaves the
conversation exactly as it was, which the next request body shows. Nothing
may hang: every run has a time limit.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService  # noqa: E402
from harness import NuskCase, PipedProgram, binary  # noqa: E402
from interactive_output import DIM, RESET, SPIN, attached, normalize, not_found, prompt, request_body  # noqa: E402
from interactive_run import msg, read, reply, run_lines  # noqa: E402

AUTO = "openrouter/auto"
P = prompt(AUTO)
QUESTION = b"Continue anyway? (y/n): "
SYSTEM = msg("system", "Be brief.")
BEFORE = [SYSTEM, msg("user", "hello"), msg("assistant", "Hi.")]
USER = '{"role":"user","content":"from file"}\n'
ANSWER = '{"role":"assistant","content":"kept","model":"openai/gpt-5.5"}\n'
FROM_FILE = [msg("user", "from file"), msg("assistant", "kept")]
INT64_MAX = 2**63 - 1


def usage_line(prompt_tokens="1", completion_tokens="1", total_tokens="2", cost="0") -> str:
    return ('{"role":"assistant","content":"b","usage":{"prompt_tokens":%s,"completion_tokens":%s,'
            '"total_tokens":%s,"cost":%s}}\n' % (prompt_tokens, completion_tokens, total_tokens, cost))


def read_error(why: bytes) -> "re.Pattern[bytes]":
    return re.compile(b"error reading sess/[a-z0-9-]+\\.jsonl: " + why + b"\n")


def read_note(path: str) -> "re.Pattern[bytes]":
    return re.compile(re.escape(DIM + path.encode() + b": read error: ") + rb"[^\n\x1b]+" + re.escape(RESET) + b"\n")


class BadInputCase(NuskCase):
    def setUp(self):
        super().setUp()
        self.sessions = os.path.join(self.work, "sess")
        os.mkdir(self.sessions)

    def talk(self, lines, replies=(), args=("-s", "Be brief.", "-S", "sess"), timeout=30, **kw):
        run = run_lines(self.home, self.work, list(lines) + ["/exit"], replies, list(args), timeout=timeout, **kw)
        self.assertNoKeyLeak(run.result)
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        return run


class RecordFileTest(BadInputCase):
    def load(self, name: str, replies=None):
        """Talks, loads the record file, sends one more prompt; returns the
        run and what the load printed."""
        run = self.talk(["hello", f"/load-session {name}", "next"],
                        replies or [reply("Hi."), reply("Next.")], timeout=40)
        parts = run.result.stdout.split(P)
        self.assertEqual(len(parts), 5, str(run.result))
        self.assertEqual(parts[1], b"\n" + SPIN + b"Hi.\n")
        return run, parts[2]

    def assertUnchanged(self, name: str, why: bytes):
        run, printed = self.load(name)
        self.assertIsNotNone(read_error(why).fullmatch(printed), printed)
        self.assertEqual(run.bodies[1], request_body(BEFORE + [msg("user", "next")], AUTO))

    def assertLoaded(self, name: str, messages: list, body: bytes | None = None):
        run, printed = self.load(name)
        self.assertEqual(printed, f"loaded {len(messages)} messages from sess/{name}.jsonl\n".encode())
        self.assertEqual(run.bodies[1], body or request_body(messages + [msg("user", "next")], AUTO))

    def write(self, name: str, data) -> str:
        return self.write_file(name + ".jsonl", data, base=self.sessions)

    def test_damaged_files_are_refused(self):
        line = rb"line %d: [^\n]+"
        cases = [
            # name, file content, error
            ("truncated-last-line", USER + '{"role":"assistant","content":"ke', line % 2),
            ("nul-inside-a-string", USER + '{"role":"user","content":"a\0b"}\n', line % 2),
            ("open-brackets", b'{"role":"user","content":' + b"[" * 1_000_000, rb"line 1: [^\n]*nesting too deep[^\n]*"),
            ("deep-brackets", b'{"role":"user","content":' + b"[" * 1_000_000 + b"]" * 1_000_000 + b"}\n",
             rb"line 1: [^\n]*nesting too deep[^\n]*"),
            ("deep-objects", USER + '{"role":"user","content":' + '{"a":' * 200_000 + "1" + "}" * 200_001 + "\n",
             rb"line 2: [^\n]*nesting too deep[^\n]*"),
            ("tokens-over-64-bits", USER + usage_line(prompt_tokens=str(2**63)), line % 2),
            ("tokens-far-over-64-bits", USER + usage_line(completion_tokens="1" + "0" * 400), line % 2),
            ("tokens-under-64-bits", USER + usage_line(total_tokens=str(-2**63 - 1)), line % 2),
            ("cost-overflows-a-double", USER + usage_line(cost="1e400"), line % 2),
        ]
        for name, content, why in cases:
            with self.subTest(name):
                self.write(name, content)
                self.assertUnchanged(name, why)

    def test_values_of_the_wrong_type_are_refused(self):
        lines = {
            "record-array": "[]",
            "record-true": "true",
            "role-number": '{"role":1,"content":"a"}',
            "role-object": '{"role":{},"content":"a"}',
            "role-other-case": '{"ROLE":["user"],"content":"a"}',
            "model-number": '{"role":"assistant","content":"a","model":5}',
            "time-number": '{"role":"assistant","content":"a","time":1700000000}',
            "time-no-zone": '{"role":"assistant","content":"a","time":"2025-06-07T08:09:10"}',
            "time-month-13": '{"role":"assistant","content":"a","time":"2025-13-07T08:09:10Z"}',
            "usage-string": '{"role":"assistant","content":"a","usage":"many"}',
            "usage-array": '{"role":"assistant","content":"a","usage":[1,2,3,0]}',
            "prompt-tokens-string": usage_line(prompt_tokens='"1"').strip(),
            "completion-tokens-fraction": usage_line(completion_tokens="1.5").strip(),
            "total-tokens-exponent": usage_line(total_tokens="2e0").strip(),
            "total-tokens-boolean": usage_line(total_tokens="true").strip(),
            "cost-string": usage_line(cost='"0.1"').strip(),
        }
        for name, bad in lines.items():
            with self.subTest(name):
                self.write(name, USER + bad + "\n" + ANSWER)
                self.assertUnchanged(name, rb"line 2: [^\n]+")

    def test_files_that_load(self):
        crlf = (USER + ANSWER).replace("\n", "\r\n")
        deep = b'{"role":"user","content":' + b"[" * 5000 + b"]" * 5000 + b"}\n"
        nested_body = request_body([msg("user", "NESTED"), msg("user", "next")], AUTO).replace(
            b'"NESTED"', b"[" * 5000 + b"]" * 5000)
        cases = [
            # name, file content, messages loaded, request body when not plain
            ("crlf", crlf, FROM_FILE, None),
            ("crlf-without-last-line-end", crlf[:-2], FROM_FILE, None),
            ("invalid-utf-8", b'{"role":"user","content":"a\xffb\xe2\x82c"}\n',
             [msg("user", "a\ufffdb\ufffd\ufffdc")], None),
            ("largest-token-counts", USER + usage_line(str(INT64_MAX), str(INT64_MAX), str(INT64_MAX), "1e308"),
             [msg("user", "from file"), msg("assistant", "b")], None),
            ("nested-5000-deep", deep, [msg("user", None)], nested_body),
        ]
        for name, content, messages, body in cases:
            with self.subTest(name):
                self.write(name, content)
                self.assertLoaded(name, messages, body)

    def test_byte_order_mark(self):
        # Either refused as a whole or read as if the mark were not there.
        self.write("bom", "\ufeff" + USER + ANSWER)
        run, printed = self.load("bom")
        if printed.startswith(b"loaded"):
            self.assertEqual(printed, b"loaded 2 messages from sess/bom.jsonl\n")
            self.assertEqual(run.bodies[1], request_body(FROM_FILE + [msg("user", "next")], AUTO))
        else:
            self.assertIsNotNone(read_error(rb"line 1: [^\n]+").fullmatch(printed), printed)
            self.assertEqual(run.bodies[1], request_body(BEFORE + [msg("user", "next")], AUTO))

    def test_huge_token_counts_do_not_break_the_statistics(self):
        # Each count fits in 64 bits; their sums do not.
        half = str(2**62)
        self.write("huge", (USER + usage_line(half, half, half, "1e308")) * 3)
        run = self.talk(["/load-session huge", "/save-session copy", "next"],
                        [reply("Next.", usage=(2**61, 2**61, 1.0))])
        out = run.result.stdout
        self.assertTrue(out.startswith(P + b"loaded 6 messages from sess/huge.jsonl\n"
                                       + P + b"saved sess/copy.txt and sess/copy.jsonl (6 messages)\n"
                                       + P + b"\n" + SPIN + b"Next.\n" + DIM + b"last:    in 2,305,843,009,213,693,952  "
                                       + b"out 2,305,843,009,213,693,952  $1.0000  "), str(run.result))
        self.assertEqual(read(os.path.join(self.sessions, "copy.jsonl")),
                         read(os.path.join(self.sessions, "huge.jsonl")).replace(b"1e308", b"1e+308"))

    def test_line_over_256_mib(self):
        # A sparse file: a record that opens a string and runs on in zero
        # bytes, with no line end, past the longest line the reader takes.
        path = self.write("huge", b'{"role":"')
        with open(path, "r+b") as f:
            f.truncate((256 << 20) + 64)
        self.assertUnchanged("huge", b"line too long")

    def test_files_that_are_not_plain_files(self):
        os.mkdir(os.path.join(self.sessions, "dir.jsonl"))
        os.mkfifo(os.path.join(self.sessions, "fifo.jsonl"))
        os.symlink("/dev/zero", os.path.join(self.sessions, "zero.jsonl"))
        os.symlink("nowhere.jsonl", os.path.join(self.sessions, "dangling.jsonl"))
        os.symlink("loop.jsonl", os.path.join(self.sessions, "loop.jsonl"))
        for name in ("dir", "fifo", "zero", "dangling", "loop"):
            with self.subTest(name):
                self.assertUnchanged(name, rb"[^\n]+")

    @unittest.skipIf(os.geteuid() == 0, "permission bits do not apply to root")
    def test_unreadable_file(self):
        path = self.write("locked", USER)
        os.chmod(path, 0)
        self.assertUnchanged("locked", rb"[^\n]+")


class AttachmentTest(BadInputCase):
    def oneshot(self, prompt_text: str, system=None):
        args = ["-p", prompt_text] + (["-s", system] if system else [])
        with FakeService([reply("ok")]) as service:
            result = self.nusk(args, base_url=service.base_url, timeout=15)
            bodies = [r.body for r in service.requests]
        self.assertNoKeyLeak(result)
        return result, bodies

    def test_files_that_cannot_be_attached(self):
        os.mkdir(os.path.join(self.work, "adir"))
        os.mkfifo(os.path.join(self.work, "fifo"))
        os.symlink("/dev/zero", os.path.join(self.work, "zero"))
        os.symlink("gone.txt", os.path.join(self.work, "dangling"))
        os.symlink("loop", os.path.join(self.work, "loop"))
        cases = [
            # path, note, whether it counts as missing
            ("adir", read_note("adir"), False),
            ("fifo", read_note("fifo"), False),
            ("zero", read_note("zero"), False),
            ("/dev/zero", read_note("/dev/zero"), False),
            ("dangling", re.compile(re.escape(not_found("dangling"))), True),
            ("loop", re.compile(re.escape(not_found("loop"))), True),
        ]
        if os.geteuid() != 0:
            self.write_file("locked.txt", "secret")
            os.chmod(os.path.join(self.work, "locked.txt"), 0)
            cases.append(("locked.txt", read_note("locked.txt"), False))
        for path, note, missing in cases:
            with self.subTest(path, mode="one-shot"):
                result, bodies = self.oneshot(f"see @{path} now")
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))
                self.assertTrue(result.stdout.endswith(b"ok\n"), str(result))
                self.assertIsNotNone(note.fullmatch(result.stdout[:-3]), str(result))
                self.assertEqual(bodies, [request_body([msg("user", f"see @{path} now")], AUTO)])
            with self.subTest(path, mode="system prompt"):
                result, bodies = self.oneshot("hi", system=f"@{path}")
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))
                self.assertIsNotNone(note.fullmatch(result.stdout[:-3]), str(result))
                self.assertEqual(bodies, [request_body([msg("system", f"@{path}"), msg("user", "hi")], AUTO)])
            with self.subTest(path, mode="interactive"):
                # a missing file asks first; an unreadable one is only noted
                run = self.talk([f"see @{path} now"] + (["y"] if missing else []) + ["/model"], [reply("ok")],
                                args=(), timeout=15)
                out = run.result.stdout
                self.assertTrue(out.startswith(P), str(run.result))
                tail = (QUESTION if missing else b"") + b"\n" + SPIN + b"ok\n" + P + b"current model: openrouter/auto\n" + P
                self.assertTrue(out.endswith(tail), str(run.result))
                self.assertIsNotNone(note.fullmatch(out[len(P):-len(tail)]), str(run.result))
                self.assertEqual(run.bodies, [request_body([msg("user", f"see @{path} now")], AUTO)])

    def test_file_vanishes_between_prompts(self):
        self.write_file("a.txt", "A\n")
        with FakeService([reply("One."), reply("Two.")]) as service:
            program = PipedProgram([binary()], env=self.env(service.base_url), cwd=self.work)
            self.addCleanup(program.kill)
            program.send(b"one @a.txt\n")
            program.expect(P, count=2)
            os.remove(os.path.join(self.work, "a.txt"))
            program.send(b"two @a.txt\n")
            program.expect(QUESTION)
            program.send(b"y\n/exit\n")
            status = program.finish()
            bodies = [r.body for r in service.requests]
        self.assertEqual((status, normalize(program.output), program.stderr),
                         (0, P + attached("a.txt", 2) + b"\n" + SPIN + b"One.\n"
                          + P + not_found("a.txt") + QUESTION + b"\n" + SPIN + b"Two.\n" + P, b""))
        self.assertEqual(bodies[1], request_body([msg("user", "one\n\na.txt:\nA"), msg("assistant", "One."),
                                                  msg("user", "two @a.txt")], AUTO))


class SaveFailureTest(BadInputCase):
    PREVIOUS_TXT = b"openrouter/auto> earlier\n\n" + b"e" * 20_000 + b"\n\n"
    PREVIOUS_JSONL = b'{"role":"user","content":"earlier"}\n' + b'{"role":"assistant","content":"' + b"e" * 20_000 + b'"}\n'

    def previous_files(self):
        self.write_file("s.txt", self.PREVIOUS_TXT, base=self.sessions)
        self.write_file("s.jsonl", self.PREVIOUS_JSONL, base=self.sessions)

    def assertPreviousFilesWhole(self):
        self.assertEqual(sorted(os.listdir(self.sessions)), ["s.jsonl", "s.txt"])
        self.assertEqual(read(os.path.join(self.sessions, "s.txt")), self.PREVIOUS_TXT)
        self.assertEqual(read(os.path.join(self.sessions, "s.jsonl")), self.PREVIOUS_JSONL)

    def test_file_size_limit(self):
        # Files may grow to 4 KiB; the conversation needs more. The earlier
        # files are larger still, and must survive whole.
        self.previous_files()
        # Kept conversations would hit the same limit; they are covered in test_kept_files.py.
        run = self.talk(["hello", "/save-session s", "/model"], [reply("x" * 5000)], args=("-S", "sess"), fsize=4096,
                        extra_env={"NUSK_KEEP": "0"})
        out = re.sub(rb"(error writing sess/s\.txt: )[^\n]+\n", rb"\1<why>\n", run.result.stdout)
        self.assertEqual(out, P + b"\n" + SPIN + b"x" * 5000 + b"\n" + P + b"error writing sess/s.txt: <why>\n"
                         + P + b"current model: openrouter/auto\n" + P, str(run.result))
        self.assertPreviousFilesWhole()

    @unittest.skipIf(os.geteuid() == 0, "permission bits do not apply to root")
    def test_read_only_directory(self):
        self.previous_files()
        os.chmod(self.sessions, 0o555)
        self.addCleanup(os.chmod, self.sessions, 0o755)
        run = self.talk(["hello", "/save-session s", "/model"], [reply("Hi.")], args=("-S", "sess"))
        out = re.sub(rb"(error writing sess/s\.txt: )[^\n]+\n", rb"\1<why>\n", run.result.stdout)
        self.assertEqual(out, P + b"\n" + SPIN + b"Hi.\n" + P + b"error writing sess/s.txt: <why>\n"
                         + P + b"current model: openrouter/auto\n" + P, str(run.result))
        self.assertPreviousFilesWhole()


if __name__ == "__main__":
    unittest.main()
