"""Session files: what "/save-session" writes, byte for byte, and what
"/load-session" brings back, checked through the next request, the
statistics, the artifacts and a second save.

The interactive mode is fed through a pipe (see test_interactive_pipe.py),
so standard output is exact except for the spinner runs and durations, which
interactive_output.normalize() marks.
"""

import base64
import calendar
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import NuskCase  # noqa: E402
from interactive_output import DIM, RESET, SPIN, normalize, prompt, request_body, stats  # noqa: E402
from interactive_run import msg, read, reply, run_lines  # noqa: E402

AUTO = "openrouter/auto"
SONAR = "perplexity/sonar"
GPT = "openai/gpt-5.5"
GLM = "z-ai/glm-5.2"
IMAGE = "google/gemini-2.5-flash-image"
P, P_SONAR, P_IMAGE = prompt(AUTO), prompt(SONAR), prompt(IMAGE)

# Local time zone UTC+05:30 (POSIX form: no time zone database needed).
INDIA = "IST-5:30"

# A small conversation: a reply with characters that the record file
# escapes, a newline and a code block; a second answer from another model;
# a third with a code block and a model but no usage.
REPLY1 = 'Use <b> & "c":\n```py\nprint(1)\n```'
REPLY3 = "```sh\nls\n```"
LINES = ["hello", "second", "third"]


def replies():
    return [reply(REPLY1, model=GPT, usage=(10, 5, 1e-7)),
            reply("Fine.", model=SONAR, usage=(20, 7, 0.0001)),
            reply(REPLY3, model=GLM)]


def undimmed(lines: bytes) -> bytes:
    return lines.replace(DIM, b"").replace(RESET, b"")


TIME = re.compile(rb'"time":"([^"]*)"')
RFC3339 = re.compile(rb"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)")


class SessionCase(NuskCase):
    def setUp(self):
        super().setUp()
        self.sessions = os.path.join(self.work, "sess")
        os.mkdir(self.sessions)

    def talk(self, lines, replies=(), args=(), tz=INDIA, env=None, **kw):
        run = run_lines(self.home, self.work, list(lines) + ["/exit"], replies, args, {"TZ": tz, **(env or {})}, **kw)
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        return run

    def assertStdout(self, run, expected: bytes):
        self.assertEqual(run.result.stdout, expected, str(run.result))

    def session_file(self, name: str) -> bytes:
        return read(os.path.join(self.sessions, name))

    def check_times(self, record_file: bytes, offset: bytes, before: float, after: float) -> bytes:
        """Checks every "time" of record_file: RFC 3339 with the given zone
        offset, the fraction without trailing zeros, within [before, after]
        and in order. Returns record_file with each time replaced by <time>."""
        seen = []
        for value in TIME.findall(record_file):
            form = RFC3339.fullmatch(value)
            self.assertIsNotNone(form, value)
            self.assertEqual(form.group(3), offset, value)
            local = calendar.timegm(time.strptime(form.group(1).decode(), "%Y-%m-%dT%H:%M:%S"))
            shift = 0 if offset == b"Z" else int(offset[:3]) * 3600 + int(offset[0:1] + offset[4:]) * 60
            instant = local - shift + float(b"0" + (form.group(2) or b""))
            self.assertTrue(before - 1 <= instant <= after + 1, f"{value} is not the time of the request")
            seen.append(instant)
        self.assertEqual(seen, sorted(seen))
        return TIME.sub(b'"time":"<time>"', record_file)


class SaveTest(SessionCase):
    def test_record_file_and_transcript(self):
        before = time.time()
        run = self.talk(LINES + ["/save-session notes"], replies(), ["-s", "Be brief.", "-S", "./sess/"])
        after = time.time()
        turn1 = stats("last:    in 10  out 5  $0.0000  {secs}s  via openai/gpt-5.5",
                      "session: in 10  out 5  $0.0000  1 reqs  ctx 15/1,000,000 (0%)")
        turn2 = stats("last:    in 20  out 7  $0.0001  {secs}s  via perplexity/sonar",
                      "session: in 30  out 12  $0.0001  2 reqs  ctx 42/1,000,000 (0%)")
        self.assertStdout(run, P + b"\n" + SPIN + REPLY1.encode() + b"\n" + turn1
                          + P + b"\n" + SPIN + b"Fine.\n" + turn2
                          + P + b"\n" + SPIN + REPLY3.encode() + b"\n"
                          + P + b"saved sess/notes.txt and sess/notes.jsonl (7 messages)\n" + P)
        self.assertEqual(sorted(os.listdir(self.sessions)), ["notes.jsonl", "notes.txt"])

        records = self.check_times(self.session_file("notes.jsonl"), b"+05:30", before, after)
        self.assertEqual(records.decode().split("\n"), [
            r'{"role":"system","content":"Be brief."}',
            r'{"role":"user","content":"hello"}',
            r'{"role":"assistant","content":"Use \u003cb\u003e \u0026 \"c\":\n```py\nprint(1)\n```",'
            r'"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cost":1e-7},'
            r'"model":"openai/gpt-5.5","time":"<time>"}',
            r'{"role":"user","content":"second"}',
            r'{"role":"assistant","content":"Fine.",'
            r'"usage":{"prompt_tokens":20,"completion_tokens":7,"total_tokens":27,"cost":0.0001},'
            r'"model":"perplexity/sonar","time":"<time>"}',
            r'{"role":"user","content":"third"}',
            r'{"role":"assistant","content":"```sh\nls\n```","model":"z-ai/glm-5.2","time":"<time>"}',
            "",
        ])

        # the statistics lines are written undimmed, duration included
        transcript = self.session_file("notes.txt")
        self.assertEqual(re.findall(rb"\d+\.\ds", transcript), re.findall(rb"\d+\.\ds", run.raw))
        self.assertEqual(normalize(transcript),
                         b"openrouter/auto> hello\n\n" + REPLY1.encode() + b"\n\n" + undimmed(turn1) + b"\n"
                         + b"openrouter/auto> second\n\nFine.\n\n" + undimmed(turn2) + b"\n"
                         + b"openrouter/auto> third\n\n" + REPLY3.encode() + b"\n\n")

    def test_recorded_times_carry_the_local_offset(self):
        zones = [("UTC0", b"Z"), (INDIA, b"+05:30"), ("XYZ3", b"-03:00")]
        if os.path.exists("/usr/share/zoneinfo/Asia/Kolkata"):
            zones.append(("Asia/Kolkata", b"+05:30"))
        for tz, offset in zones:
            with self.subTest(tz=tz):
                before = time.time()
                self.talk(["hi", "/save-session t"], [reply("ok")], ["-S", "sess"], tz=tz)
                after = time.time()
                records = self.check_times(self.session_file("t.jsonl"), offset, before, after)
                self.assertIn(b'"time":"<time>"', records)

    def test_empty_session_and_file_modes(self):
        for umask, mode in [(0, 0o644), (0o077, 0o600), (0o022, 0o644)]:
            with self.subTest(umask=oct(umask)):
                for name in ("empty.txt", "empty.jsonl"):
                    if os.path.exists(os.path.join(self.work, name)):
                        os.remove(os.path.join(self.work, name))
                # the default directory: the paths are the bare names
                run = self.talk(["/save-session empty"], umask=umask)
                self.assertStdout(run, P + b"saved empty.txt and empty.jsonl (0 messages)\n" + P)
                self.assertEqual(sorted(os.listdir(self.work)), ["empty.jsonl", "empty.txt", "sess"])
                for name in ("empty.txt", "empty.jsonl"):
                    path = os.path.join(self.work, name)
                    self.assertEqual(read(path), b"")
                    self.assertEqual(os.stat(path).st_mode & 0o777, mode, name)

    def test_save_into_a_missing_directory(self):
        run = self.talk(["hi", "/save-session notes", "again"], [reply("ok"), reply("ok")], ["-S", "nowhere"])
        out = re.sub(rb"(error writing nowhere/notes\.txt: )[^\n]+\n", rb"\1<why>\n", run.result.stdout)
        self.assertEqual(out, P + b"\n" + SPIN + b"ok\n" + P + b"error writing nowhere/notes.txt: <why>\n"
                         + P + b"\n" + SPIN + b"ok\n" + P, str(run.result))
        self.assertEqual(sorted(os.listdir(self.work)), ["sess"])

    def test_failed_save_leaves_the_previous_files_whole(self):
        # Files may grow to 8 KiB: the first save fits; the record file of the
        # second does not (each "<" takes six bytes there), while its
        # transcript does; the transcript of the third does not either.
        os.mkdir(os.path.join(self.sessions, "taken.jsonl"))
        run = self.talk(["hello", "/save-session s", "/save-session taken", "many", "/save-session s",
                         "more", "/save-session s"],
                        [reply("Short."), reply("<" * 3000), reply("x" * 9000)], ["-S", "sess"], fsize=8192,
                        # the kept conversation meets the same limit (see test_kept_files.py)
                        env={"NUSK_KEEP": "0"})
        out = re.sub(rb"(error writing sess/[a-z]+\.(?:txt|jsonl): )[^\n]+\n", rb"\1<why>\n", run.result.stdout)
        self.assertEqual(out, P + b"\n" + SPIN + b"Short.\n"
                         + P + b"saved sess/s.txt and sess/s.jsonl (2 messages)\n"
                         + P + b"error writing sess/taken.jsonl: <why>\n"
                         + P + b"\n" + SPIN + b"<" * 3000 + b"\n"
                         + P + b"error writing sess/s.jsonl: <why>\n"
                         + P + b"\n" + SPIN + b"x" * 9000 + b"\n"
                         + P + b"error writing sess/s.txt: <why>\n" + P, str(run.result))
        # both files are written before either takes its place: a failed one leaves the other as it was
        first = b"openrouter/auto> hello\n\nShort.\n\n"
        self.assertEqual(self.session_file("s.txt"), first)
        records = self.check_times(self.session_file("s.jsonl"), b"+05:30", 0, time.time())
        self.assertEqual(records, b'{"role":"user","content":"hello"}\n'
                                  b'{"role":"assistant","content":"Short.","model":"openai/gpt-4o",'
                                  b'"time":"<time>"}\n')
        # nothing left over from the failed writes
        self.assertEqual(sorted(os.listdir(self.sessions)), ["s.jsonl", "s.txt", "taken.jsonl"])
        self.assertEqual(os.listdir(os.path.join(self.sessions, "taken.jsonl")), [])

    def test_a_save_removes_what_a_killed_save_of_that_name_left(self):
        # What kill -9 during "/save-session s" leaves beside the files; the folder is the user's,
        # so everything else in it stays, nusk's temporary files of other names too.
        stale = [".s.txt.nusk-AbC123", ".s.jsonl.nusk-XyZ789"]
        others = [".other.jsonl.nusk-AbC123", ".s.txt.AbC123", ".s.jsonl.swp", "s.txt~"]
        for name in stale + others:
            with open(os.path.join(self.sessions, name), "wb") as f:
                f.write(b"x" * 1000)
        run = self.talk(["hello", "/save-session s"], [reply("Short.")], ["-S", "sess"])
        self.assertTrue(run.result.stdout.endswith(P + b"saved sess/s.txt and sess/s.jsonl (2 messages)\n" + P),
                        str(run.result))
        self.assertEqual(sorted(os.listdir(self.sessions)), sorted(others + ["s.jsonl", "s.txt"]))


class LoadTest(SessionCase):
    def test_loaded_session_goes_on_as_the_saved_one(self):
        self.write_file("rules.md", "No jokes.\n")
        fourth = reply("Four.", model=SONAR, usage=(40, 2, 0.25))
        saved = self.talk(LINES + ["/save-session notes", "/artifacts", "fourth"], replies() + [fourth],
                          ["-m", SONAR, "-s", "Be brief. @rules.md", "-S", "sess"])
        parts = saved.result.stdout.split(P_SONAR)
        self.assertEqual(len(parts), 8, str(saved.result))
        self.assertEqual(parts[4], b"saved sess/notes.txt and sess/notes.jsonl (7 messages)\n")
        listing = parts[5]
        self.assertRegex(listing, "^\\[1\\]  py · 1 lines  \\d\\d:\\d\\d:\\d\\d  print\\(1\\)\n"
                                  "\\[2\\]  sh · 1 lines  \\d\\d:\\d\\d:\\d\\d  ls\n$".encode())
        turn4 = parts[6]
        self.assertEqual(turn4, b"\n" + SPIN + b"Four.\n"
                         + stats("last:    in 40  out 2  $0.2500  {secs}s",
                                 "session: in 70  out 14  $0.2501  3 reqs  ctx 84/127,000 (0%)"))
        system = json.loads(saved.requests[0].body)["messages"][0]
        self.assertEqual(system["role"], "system")
        self.assertEqual(len(system["content"]), 2, system)  # the prompt and the attached file
        expected = request_body([system, msg("user", "hello"), msg("assistant", REPLY1), msg("user", "second"),
                                 msg("assistant", "Fine."), msg("user", "third"), msg("assistant", REPLY3),
                                 msg("user", "fourth")], SONAR)
        self.assertEqual(saved.bodies[3], expected)

        # Another process, with its own system prompt, model and a turn of its
        # own: loading replaces all of it and restores the statistics
        loaded = self.talk(["warm up", "/load-session notes", "/save-session copy", "/artifacts", "fourth"],
                           [reply("Warm.", model=GPT, usage=(1000, 1000, 1.0)), fourth],
                           ["-s", "Something else", "-S", "sess"])
        self.assertStdout(loaded, P + b"\n" + SPIN + b"Warm.\n"
                          + stats("last:    in 1,000  out 1,000  $1.0000  {secs}s  via openai/gpt-5.5",
                                  "session: in 1,000  out 1,000  $1.0000  1 reqs  ctx 2,000/1,000,000 (0%)")
                          + P + b"loaded 6 messages from sess/notes.jsonl (+ transcript sess/notes.txt)\n"
                          + P_SONAR + b"saved sess/copy.txt and sess/copy.jsonl (7 messages)\n"
                          + P_SONAR + listing + P_SONAR + turn4 + P_SONAR)
        self.assertEqual(loaded.bodies[1], expected)
        for ext in (".jsonl", ".txt"):
            self.assertEqual(self.session_file("copy" + ext), self.session_file("notes" + ext), ext)

    def test_names_in_the_home_folder(self):
        chats = os.path.join(self.home, "chats")
        os.mkdir(chats)
        run = self.talk(["hello", "/save-session ~/chats/notes", "/clear", "/load-session ~/chats/notes", "again",
                         "/load-session ~/chats/absent"],
                        [reply("Hi."), reply("Hi again.")], ["-S", "sess"])
        notes = os.path.join(chats, "notes").encode()
        absent = os.path.join(chats, "absent.jsonl").encode()
        self.assertStdout(run, P + b"\n" + SPIN + b"Hi.\n"
                          + P + b"saved " + notes + b".txt and " + notes + b".jsonl (2 messages)\n"
                          + P + b"conversation cleared\n"
                          + P + b"loaded 2 messages from " + notes + b".jsonl (+ transcript " + notes + b".txt)\n"
                          + P + b"\n" + SPIN + b"Hi again.\n"
                          + P + b"error reading " + absent + b": open " + absent + b": no such file or directory\n" + P)
        self.assertEqual(run.bodies[1], request_body([msg("user", "hello"), msg("assistant", "Hi."),
                                                      msg("user", "again")]))
        self.assertEqual(sorted(os.listdir(chats)), ["notes.jsonl", "notes.txt"])
        self.assertEqual(os.listdir(self.sessions), [])

    def test_records_as_read_and_rebuilt_transcript(self):
        lines = [
            r'{"role":"system","content":"Answer in French."}',
            r'{"role":"user","content":"hi"}',
            r'{"role":"assistant","content":"Sure:\n```go\nfmt.Println(1)\n```",'
            r'"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"cost":0.5},'
            r'"model":"openai/gpt-5.5","time":"2025-06-07T08:09:10.25+02:00"}',
            # written back with the keys of its objects sorted and its numbers as the shortest form
            r'{"role":"tool","content":[{"type":"text","text":"tool output","n":2.50,"e":1E2}]}',
            r'{"role":"user","content":"draw"}',
            r'{"role":"assistant","content":[{"text":"[generated image]","type":"text"},'
            r'{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],'
            r'"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11,"cost":0.03},'
            r'"model":"google/gemini-2.5-flash-image"}',
            r'{"role":"user","content":"more"}',
            r'{"role":"assistant","content":"```\nplain\n```","model":"z-ai/glm-5.2"}',
        ]
        original = "".join(line + "\n" for line in lines).encode()
        self.write_file("old.jsonl", original, base=self.sessions)
        run = self.talk(["/load-session old", "/artifacts", "/save-session copy"], args=["-S", "sess"])
        # the model is the last one that answered with usage, an image model
        # here, taken although a text model was in use; artifact times are
        # shown in the zone they were written with, a missing one as dashes
        self.assertStdout(run, P + b"loaded 7 messages from sess/old.jsonl\n"
                          + P_IMAGE + "[1]  go · 1 lines    08:09:10  fmt.Println(1)\n"
                                      "[2]  text · 1 lines  --------  plain\n".encode()
                          + P_IMAGE + b"saved sess/copy.txt and sess/copy.jsonl (8 messages)\n" + P_IMAGE)
        self.assertEqual(self.session_file("copy.jsonl"), original.replace(
            b'[{"type":"text","text":"tool output","n":2.50,"e":1E2}]',
            b'[{"e":100,"n":2.5,"text":"tool output","type":"text"}]'))
        self.assertEqual(self.session_file("copy.txt"),
                         P_IMAGE + b"hi\n\nSure:\n```go\nfmt.Println(1)\n```\n\n[tool] tool output\n\n"
                         + P_IMAGE + b"draw\n\n[generated image]\n[generated image]\n\n"
                         + P_IMAGE + b"more\n\n```\nplain\n```\n\n")

    def test_records_are_written_back_in_one_form(self):
        # line as read, line as written back
        table = [
            (r'{"content":"a","role":"user","extra":{"x":1}}', r'{"role":"user","content":"a"}'),
            (r'{"role":"user","content":"\u00e9\u2028\u0001<","time":"2025-01-01T00:00:00.000+00:00"}',
             '{"role":"user","content":"\u00e9\\u2028\\u0001\\u003c","time":"2025-01-01T00:00:00Z"}'),
            (r'{"role":"assistant","time":"2025-01-01T05:30:00.100+05:30","model":"m/x",'
             r'"usage":{"cost":1E-3,"total_tokens":3,"completion_tokens":2,"prompt_tokens":1,"extra":5},'
             r'"content":[1.0,1e21,0.000001,1e-7,{"b":true,"a":null}]}',
             r'{"role":"assistant","content":[1,1e+21,0.000001,1e-7,{"a":null,"b":true}],'
             r'"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cost":0.001},'
             r'"model":"m/x","time":"2025-01-01T05:30:00.1+05:30"}'),
            (r'{"role":"assistant","content":null,"model":"","time":"2025-01-01T05:30:00-01:00"}',
             r'{"role":"assistant","content":null,"time":"2025-01-01T05:30:00-01:00"}'),
        ]
        self.write_file("mixed.jsonl", "".join(read_line + "\n" for read_line, _ in table), base=self.sessions)
        run = self.talk(["/load-session mixed", "/save-session copy", "/model"], args=["-S", "sess"])
        # a model that is not in the catalogue is taken too
        p_other = prompt("m/x")
        self.assertStdout(run, P + b"loaded 4 messages from sess/mixed.jsonl\n"
                          + p_other + b"saved sess/copy.txt and sess/copy.jsonl (4 messages)\n"
                          + p_other + b"current model: m/x\n" + p_other)
        self.assertEqual(self.session_file("copy.jsonl").decode().split("\n"),
                         [written for _, written in table] + [""])

    def test_image_record_of_two_megabytes(self):
        image = os.urandom(1_500_000)
        url = "data:image/png;base64," + base64.b64encode(image).decode()
        original = (
            '{"role":"user","content":"a cat"}\n'
            '{"role":"assistant","content":[{"text":"[generated image]","type":"text"},'
            '{"image_url":{"url":"' + url + '"},"type":"image_url"}],'
            '"usage":{"prompt_tokens":8,"completion_tokens":1290,"total_tokens":1298,"cost":0.0387},'
            '"model":"google/gemini-2.5-flash-image"}\n').encode()
        self.assertGreater(len(original), 2_000_000)
        self.write_file("big.jsonl", original, base=self.sessions)
        run = self.talk(["/load-session big", "/save-session copy", "/image-save cat.png"], args=["-S", "sess"])
        self.assertStdout(run, P + b"loaded 2 messages from sess/big.jsonl\n"
                          + P_IMAGE + b"saved sess/copy.txt and sess/copy.jsonl (2 messages)\n"
                          + P_IMAGE + b"saved cat.png\n" + P_IMAGE)
        self.assertEqual(self.session_file("copy.jsonl"), original)
        self.assertEqual(read(os.path.join(self.work, "cat.png")), image)

    def test_bad_record_files_leave_the_session_unchanged(self):
        user_line = '{"role":"user","content":"a"}'
        bad = [
            # name, file content, number of the bad line (None: not a line error)
            ("missing", None, None),
            ("third", user_line + '\n\n   \n{"role":"assistant","content":"b"}\n\t\n{"role": oops}\n', 3),
            ("string", user_line + '\n"just text"\n', 2),
            ("number", "42\n", 1),
            ("two-values", user_line + " {}\n", 1),
            ("role-number", '{"role":1,"content":"a"}\n', 1),
            ("fraction", user_line + '\n{"role":"assistant","content":"b","usage":{"prompt_tokens":1.5,'
                                     '"completion_tokens":1,"total_tokens":2,"cost":0}}\n', 2),
            ("time", user_line + '\n{"role":"assistant","content":"b","time":"yesterday"}\n', 2),
            ("crlf", user_line + '\r\n\r\n' + user_line + '\r\n{"role":\r\n', 3),
        ]
        for name, content, _ in bad:
            if content is not None:
                self.write_file(name + ".jsonl", content, base=self.sessions)
                self.write_file(name + ".txt", "transcript of " + name, base=self.sessions)
        # finally a good file: CRLF line ends, blank lines, keys in other
        # letter cases and keys that are not kept
        self.write_file("good.jsonl", '\r\n{"Role":"user","CONTENT":"from file","extra":1}\r\n  \r\n'
                                      '{"role":"assistant","content":"kept","model":"openai/gpt-5.5"}',
                        base=self.sessions)
        run = self.talk(["hello"] + [f"/load-session {name}" for name, _, _ in bad] + ["/model", "next",
                                                                                        "/load-session good",
                                                                                        "last"],
                        [reply("Hi.", usage=(10, 1, 0.5)), reply("Next.", usage=(20, 2, 0.5)), reply("Last.")],
                        ["-s", "Be brief.", "-S", "sess"])
        answers = run.result.stdout.split(P)
        self.assertEqual(len(answers), len(bad) + 7, str(run.result))
        for (name, _, line), answer in zip(bad, answers[2:]):
            with self.subTest(file=name):
                head = f"error reading sess/{name}.jsonl: ".encode()
                self.assertTrue(answer.startswith(head) and answer.endswith(b"\n"), answer)
                why = answer[len(head):-1]
                self.assertNotIn(b"\n", why)
                if line is None:
                    self.assertTrue(why and not why.startswith(b"line "), answer)
                else:
                    self.assertRegex(why, f"^line {line}: .".encode())
        self.assertEqual(answers[len(bad) + 2:], [
            b"current model: openrouter/auto\n",
            b"\n" + SPIN + b"Next.\n" + stats("last:    in 20  out 2  $0.5000  {secs}s  via openai/gpt-4o",
                                              "session: in 30  out 3  $1.0000  2 reqs  ctx 33/1,000,000 (0%)"),
            b"loaded 2 messages from sess/good.jsonl\n",
            b"\n" + SPIN + b"Last.\n",
            b"",
        ])
        system = msg("system", "Be brief.")
        self.assertEqual(run.bodies[1:], [
            request_body([system, msg("user", "hello"), msg("assistant", "Hi."), msg("user", "next")], AUTO),
            # no system line in the file: the system prompt is gone
            request_body([msg("user", "from file"), msg("assistant", "kept"), msg("user", "last")], AUTO),
        ])


if __name__ == "__main__":
    unittest.main()
