"""Behaving well among other programs: NO_COLOR turns off the program's own
styling, and "@-" attaches standard input to a one-shot prompt read from a
pipe, so that `git diff | nusk -p "review @-"` works."""

import os
import pty
import subprocess
import sys
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, sse, stream_reply, usage_chunk  # noqa: E402
from harness import NuskCase, Result, UNSET, binary  # noqa: E402
from interactive_output import (  # noqa: E402
    DIM, RESET, SPIN, attached, normalize, not_found, prompt, request_body, stats, text_part, user,
)

P = prompt()
QUESTION = b"Continue anyway? (y/n): "


def ok_reply():
    return stream_reply(sse(chunk("ok")))


def plain(styled: bytes) -> bytes:
    """The same output with the dim attribute and its reset taken out."""
    return styled.replace(DIM, b"").replace(RESET, b"")


class OneShot(NuskCase):
    def oneshot(self, args, *, input=None, extra_env=None, reply=None):
        """Runs nusk once against a fake service; returns the result and the
        request bodies it received."""
        with FakeService([reply or ok_reply()]) as service:
            result = self.nusk(args, base_url=service.base_url, input=input, extra_env=extra_env)
            bodies = [r.body for r in service.requests]
        self.assertNoKeyLeak(result)
        return result, bodies


class NoColorTest(OneShot):
    def test_attachment_notes_in_one_shot(self):
        self.write_file("a.txt", "alpha\n")
        notes = not_found("gone.txt") + attached("a.txt", 6)
        body = request_body([user([text_part("see @gone.txt"), text_part("a.txt:\nalpha")])])
        cases = [
            ("unset", UNSET, notes),
            ("empty counts as unset", "", notes),
            ("1", "1", plain(notes)),
            ("any non-empty value, even 0", "0", plain(notes)),
        ]
        for name, value, expected_notes in cases:
            with self.subTest(name):
                result, bodies = self.oneshot(["-p", "see @a.txt @gone.txt"], extra_env={"NO_COLOR": value})
                self.assertEqual((result.status, result.stdout, result.stderr), (0, expected_notes + b"ok\n", b""),
                                 str(result))
                self.assertEqual(bodies, [body])

    def test_replies_are_never_restyled(self):
        # NO_COLOR is about the program's own styling: what the model sent is
        # written byte for byte either way.
        styled_reply = "\x1b[1mbold\x1b[0m and \x1b[2mdim\x1b[0m"
        for value in (UNSET, "1"):
            with self.subTest(NO_COLOR=value):
                result, _ = self.oneshot(["-p", "hi"], extra_env={"NO_COLOR": value},
                                         reply=stream_reply(sse(chunk(styled_reply))))
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (0, styled_reply.encode() + b"\n", b""), str(result))

    def test_statistics_lines_in_the_interactive_mode(self):
        self.write_file("a.txt", "A")
        lines = stats("last:    in 1,200  out 34  $0.0004  {secs}s  via openai/gpt-4o",
                      "session: in 1,200  out 34  $0.0004  1 reqs  ctx 1,234/1,000,000 (0%)")
        styled = P + attached("a.txt", 1) + b"\n" + SPIN + b"One.\n" + lines + P
        for value, expected in ((UNSET, styled), ("", styled), ("yes", plain(styled))):
            with self.subTest(NO_COLOR=value):
                with FakeService([stream_reply(sse(chunk("One."), usage_chunk(1_200, 34, 0.00042)))]) as service:
                    result = self.nusk([], base_url=service.base_url, extra_env={"NO_COLOR": value},
                                       input=b"one @a.txt\n/exit\n")
                result.stdout = normalize(result.stdout)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, expected, b""), str(result))


class StdinPipeTest(OneShot):
    def test_stdin_is_attached_as_a_text_part(self):
        diff = (b"diff --git a/x.c b/x.c\n--- a/x.c\n+++ b/x.c\n@@ -1 +1 @@\n-int x;\n+long x;\n"
                b"\xc3\xa9t\xc3\xa9\n\n")
        content = diff.decode().strip()
        big = b"".join(b"line %06d of a long diff\n" % i for i in range(20_000))  # several pipe buffers
        cases = [
            # (name, args, standard input, notes, messages)
            ("the reference leaves the prompt", ["-p", "review @- please"], diff,
             attached("stdin", len(diff)), [user([text_part("review please"), text_part("stdin:\n" + content)])]),
            ("a second @- stays in the text, like a repeated file", ["-p", "@- and @- again"], diff,
             attached("stdin", len(diff)), [user([text_part("and @- again"), text_part("stdin:\n" + content)])]),
            ("only the reference", ["-p", "@-"], diff,
             attached("stdin", len(diff)), [user([text_part("(see attached files)"), text_part("stdin:\n" + content)])]),
            ("with a file and trailing punctuation", ["-p", "compare @-, @a.txt."], diff,
             attached("stdin", len(diff)) + attached("a.txt", 2),
             [user([text_part("compare"), text_part("stdin:\n" + content), text_part("a.txt:\nA")])]),
            ("empty input", ["-p", "review @-"], b"",
             attached("stdin", 0), [user([text_part("review"), text_part("stdin:\n")])]),
            ("read whole", ["-p", "review @-"], big,
             attached("stdin", len(big)), [user([text_part("review"), text_part("stdin:\n" + big.decode().strip())])]),
            ("the system prompt uses it too, with the same text", ["-s", "Context: @-", "-p", "Question @-?"], diff,
             attached("stdin", len(diff)) * 2,
             [{"role": "system", "content": [text_part("Context:"), text_part("stdin:\n" + content)]},
              user([text_part("Question"), text_part("stdin:\n" + content)])]),
            ("only in the system prompt", ["-s", "@-", "-p", "go"], diff,
             attached("stdin", len(diff)),
             [{"role": "system", "content": [text_part("(see attached files)"), text_part("stdin:\n" + content)]},
              user("go")]),
            ("@- inside a word is no reference", ["-p", "a@- b"], diff, b"", [user("a@- b")]),
        ]
        self.write_file("a.txt", "A\n")
        for name, args, data, notes, messages in cases:
            with self.subTest(name):
                result, bodies = self.oneshot(args, input=data)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, notes + b"ok\n", b""),
                                 str(result))
                self.assertEqual(bodies, [request_body(messages)])

    def test_standard_input_is_left_alone_without_the_reference(self):
        # The pipe stays open until the program has exited: reading it would hang.
        out_path, err_path = os.path.join(self.tmp, "out"), os.path.join(self.tmp, "err")
        with FakeService([ok_reply()]) as service, open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([binary(), "-p", "hi @a"], env=self.env(service.base_url), cwd=self.work,
                                    stdin=subprocess.PIPE, stdout=out, stderr=err)
            try:
                status = proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = proc.wait()
            finally:
                proc.stdin.close()
            bodies = [r.body for r in service.requests]
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            result = Result(status, out.read(), err.read())
        self.assertEqual((result.status, result.stdout, result.stderr), (0, not_found("a") + b"ok\n", b""),
                         str(result))
        self.assertEqual(bodies, [request_body([user("hi @a")])])

    def test_interactive_mode_takes_it_for_a_path(self):
        # Standard input holds the typed lines here; "@-" names a file called "-".
        with FakeService([ok_reply()]) as service:
            result = self.nusk([], base_url=service.base_url, input=b"review @-\nn\n/exit\n")
            requests = service.requests
        self.assertEqual((result.status, normalize(result.stdout), result.stderr),
                         (0, P + not_found("-") + QUESTION + P, b""), str(result))
        self.assertEqual(requests, [])


class StdinTerminalTest(OneShot):
    def run_on_terminal(self, args):
        """Runs nusk with standard input on a pseudo-terminal (nothing typed)
        and standard output on a pipe."""
        master, slave = pty.openpty()
        try:
            with FakeService([ok_reply()]) as service:
                proc = subprocess.Popen([binary(), *args], env=self.env(service.base_url), cwd=self.work,
                                        stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True)
                try:
                    out, err = proc.communicate(timeout=15)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                bodies = [r.body for r in service.requests]
        finally:
            os.close(slave)
            termios.tcflush(master, termios.TCIOFLUSH)
            os.close(master)
        return Result(proc.returncode, out, err), bodies

    def test_a_terminal_is_not_read(self):
        result, bodies = self.run_on_terminal(["-p", "review @-"])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, not_found("-") + b"ok\n", b""),
                         str(result))
        self.assertEqual(bodies, [request_body([user("review @-")])])

    def test_a_file_named_dash_is_attached_then(self):
        self.write_file("-", "dash file\n")
        result, bodies = self.run_on_terminal(["-s", "@-", "-p", "review @-"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, attached("-", 10) * 2 + b"ok\n", b""), str(result))
        self.assertEqual(bodies, [request_body([
            {"role": "system", "content": [text_part("(see attached files)"), text_part("-:\ndash file")]},
            user([text_part("review"), text_part("-:\ndash file")])])])


if __name__ == "__main__":
    unittest.main()
