"""@path references in one-shot prompts: what is attached, what is printed
and what the request carries."""

import base64
import codecs
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, sse, stream_reply  # noqa: E402
from harness import NuskCase, make_env, start  # noqa: E402
from interactive_output import (  # noqa: E402
    DIM, RESET, SPIN, attached, normalize, not_found, prompt, request_body, text_part, user,
)

PNG_HEAD = b"\x89PNG\r\n\x1a\n"
BINARY = bytes(range(256))  # not UTF-8; base64 with "+", "/" and "=" padding
# As the program replaces invalid UTF-8: one U+FFFD for each byte.
codecs.register_error("nusk-bytewise", lambda e: ("\ufffd" * (e.end - e.start), e.end))
SNIFF = 64 * 1024  # a NUL byte this far into a file makes it binary
QUESTION = b"Continue anyway? (y/n): "


def binary_note(path: str, size: int) -> bytes:
    return DIM + f"not attached {path}: binary file ({size} bytes)".encode() + RESET + b"\n"


def image_part(mime: str, data: bytes) -> dict:
    return {"type": "image_url",
            "image_url": {"url": f"data:{mime};base64,{base64.b64encode(data).decode()}"}}


def system(content) -> dict:
    return {"role": "system", "content": content}


class AttachmentCase(NuskCase):
    def send(self, args):
        """Runs a one-shot prompt; returns the result and the raw request body."""
        with FakeService([stream_reply(sse(chunk("ok")))]) as service:
            result = self.nusk(args, base_url=service.base_url)
            bodies = [r.body for r in service.requests]
        self.assertEqual(len(bodies), 1, str(result))
        return result, bodies[0]

    def check(self, args, notes: bytes, messages: list):
        result, body = self.send(args)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, notes + b"ok\n", b""), str(result))
        self.assertEqual(json.loads(body)["messages"], messages)


class AttachmentTest(AttachmentCase):
    def test_prompt_references(self):
        files = {"a.txt": "A\n", "b.txt": "  B b\n", "e.txt": "",
                 "notes.txt": "\n\n  first line\nsecond\n\n\t", "Makefile": "all:\n\ttrue\n",
                 "photo.png.txt": "not a picture", "latin1.txt": b"caf\xe9 \xff\xfe\n", "pic.png": BINARY, "pic.PNG": PNG_HEAD,
                 "p.jpg": b"\xff\xd8\xff", "p.JPEG": b"\xff\xd8\xff\xe0", "p.gif": b"GIF89a",
                 "p.webp": b"RIFF\x00\x00\x00\x00WEBP"}
        for name, data in files.items():
            self.write_file(name, data)
        home_file = self.write_file("notes.md", "in home\n", base=self.home)
        abs_file = self.write_file("abs.txt", "absolute")

        def note(name):
            data = files[name]
            return attached(name, len(data.encode() if isinstance(data, str) else data))

        cases = [
            ("text file inline", ["-p", "Summarise @notes.txt please"],
             note("notes.txt"),
             [user([text_part("Summarise please"), text_part("notes.txt:\nfirst line\nsecond")])]),
            ("trailing punctuation goes with the reference", ["-p", "Look at @a.txt, then @b.txt."],
             note("a.txt") + note("b.txt"),
             [user([text_part("Look at then"), text_part("a.txt:\nA"), text_part("b.txt:\nB b")])]),
            ("all trailing punctuation", ["-p", "see @a.txt\"')]};:!?,."],
             note("a.txt"), [user([text_part("see"), text_part("a.txt:\nA")])]),
            ("only a reference", ["-p", "@a.txt"],
             note("a.txt"), [user([text_part("(see attached files)"), text_part("a.txt:\nA")])]),
            ("the same file twice", ["-p", "@a.txt @a.txt"],
             note("a.txt"), [user([text_part("@a.txt"), text_part("a.txt:\nA")])]),
            ("empty file", ["-p", "@e.txt"],
             note("e.txt"), [user([text_part("(see attached files)"), text_part("e.txt:\n")])]),
            ("no extension is text", ["-p", "@Makefile"], note("Makefile"),
             [user([text_part("(see attached files)"), text_part("Makefile:\nall:\n\ttrue")])]),
            ("spaces collapse once something is attached",
             ["-p", "  one  @a.txt  two   three\tfour  \n five  "], note("a.txt"),
             [user([text_part("one two three\tfour \n five"), text_part("a.txt:\nA")])]),
            ("after a tab and a line feed", ["-p", "tab\t@a.txt\nline\n@b.txt"],
             note("a.txt") + note("b.txt"),
             [user([text_part("tab\t\nline"), text_part("a.txt:\nA"), text_part("b.txt:\nB b")])]),
            ("not references", ["-p", "mail bob@a.txt or a(@a.txt or \"@a.txt\"  @. @?!  "], b"",
             [user("mail bob@a.txt or a(@a.txt or \"@a.txt\"  @. @?!  ")]),
            ("missing file leaves the prompt as typed", ["-p", "  @missing.txt  hello  "],
             not_found("missing.txt"), [user("  @missing.txt  hello  ")]),
            ("images by extension", ["-p", "look @pic.png @pic.PNG @p.jpg @p.JPEG @p.gif @p.webp"],
             note("pic.png") + note("pic.PNG") + note("p.jpg")
             + note("p.JPEG") + note("p.gif") + note("p.webp"),
             [user([text_part("look"), image_part("image/png", BINARY), image_part("image/png", PNG_HEAD),
                    image_part("image/jpeg", b"\xff\xd8\xff"), image_part("image/jpeg", b"\xff\xd8\xff\xe0"),
                    image_part("image/gif", b"GIF89a"), image_part("image/webp", b"RIFF\x00\x00\x00\x00WEBP")])]),
            ("text is sent as it is: invalid UTF-8 replaced",
             ["-p", "@latin1.txt"], note("latin1.txt"),
             [user([text_part("(see attached files)"), text_part("latin1.txt:\ncaf\ufffd \ufffd\ufffd")])]),
            ("an image extension not at the end is text", ["-p", "@photo.png.txt"], note("photo.png.txt"),
             [user([text_part("(see attached files)"), text_part("photo.png.txt:\nnot a picture")])]),
            ("home directory", ["-p", "read @~/notes.md @~/absent.md @~notes.md"],
             not_found("~/absent.md") + not_found("~notes.md") + attached(home_file, 8),
             [user([text_part("read @~/absent.md @~notes.md"), text_part(home_file + ":\nin home")])]),
            ("absolute path", ["-p", f"@{abs_file} done"], attached(abs_file, 8),
             [user([text_part("done"), text_part(abs_file + ":\nabsolute")])]),
            ("system prompt notes come after the prompt's", ["-s", "Use @b.txt @gone.txt", "-p", "@a.txt @nope.txt"],
             not_found("nope.txt") + note("a.txt") + not_found("gone.txt") + note("b.txt"),
             [system([text_part("Use @gone.txt"), text_part("b.txt:\nB b")]),
              user([text_part("@nope.txt"), text_part("a.txt:\nA")])]),
        ]
        for name, args, notes, messages in cases:
            with self.subTest(name):
                self.check(args, notes, messages)

    def test_unreadable_reference(self):
        self.write_file("a.txt", "A")
        self.write_file("b.txt", "B")
        os.mkdir(os.path.join(self.work, "dir"))
        cases = [
            # (prompt, notes before the read error, notes after it, content)
            ("@missing.txt  and @dir", not_found("missing.txt"), b"", "@missing.txt and @dir"),
            ("@a.txt @dir @missing.txt @b.txt", not_found("missing.txt") + attached("a.txt", 1),
             attached("b.txt", 1),
             [text_part("@dir @missing.txt"), text_part("a.txt:\nA"), text_part("b.txt:\nB")]),
        ]
        for prompt, before, after, content in cases:
            with self.subTest(prompt):
                result, body = self.send(["-p", prompt])
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))
                out = result.stdout
                self.assertTrue(out.startswith(before + DIM + b"dir: read error: "), str(result))
                rest = out[len(before):]
                error_note, _, tail = rest.partition(b"\n")
                self.assertTrue(error_note.endswith(RESET), str(result))
                self.assertGreater(len(error_note), len(DIM + b"dir: read error: " + RESET), str(result))
                self.assertEqual(tail, after + b"ok\n")
                self.assertEqual(json.loads(body)["messages"], [user(content)])

    def test_request_body_bytes(self):
        self.write_file("pic.png", PNG_HEAD)
        self.write_file("cmp.txt", "x<y & y>z\n")
        cases = [
            ("describe this @pic.png",
             b'{"messages":[{"role":"user","content":[{"type":"text","text":"describe this"},'
             b'{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}],'
             b'"model":"openrouter/auto","provider":{"zdr":true},"stream":true,"usage":{"include":true}}'),
            ("check @cmp.txt",
             b'{"messages":[{"role":"user","content":[{"type":"text","text":"check"},'
             b'{"type":"text","text":"cmp.txt:\\nx\\u003cy \\u0026 y\\u003ez"}]}],'
             b'"model":"openrouter/auto","provider":{"zdr":true},"stream":true,"usage":{"include":true}}'),
        ]
        for prompt, expected in cases:
            with self.subTest(prompt):
                result, body = self.send(["-p", prompt])
                self.assertEqual(result.status, 0, str(result))
                self.assertEqual(body, expected)


class BinaryFileTest(AttachmentCase):
    """A file with a NUL byte in its first 64 KiB is not sent as text."""

    def setUp(self):
        super().setUp()
        self.write_file("blob.bin", bytes(range(256)) * 20)
        self.write_file("edge.dat", b"x" * (SNIFF - 1) + b"\x00")
        # invalid UTF-8 before and after the first 64 KiB, and a NUL only after them
        self.late = b"caf\xe9\n" + b"y" * SNIFF + b"\xff\xfe\x00 end\n"
        self.write_file("late.log", self.late)
        self.write_file("a.txt", "A\n")

    def test_oneshot_sends_without_the_binary_file(self):
        late_text = ("late.log:\n" + self.late.decode("utf-8", "replace")).strip()
        cases = [
            ("see @blob.bin, please", binary_note("blob.bin", 5120), [user("see @blob.bin, please")]),
            ("@edge.dat @a.txt @gone.txt", not_found("gone.txt") + binary_note("edge.dat", SNIFF) + attached("a.txt", 2),
             [user([text_part("@edge.dat @gone.txt"), text_part("a.txt:\nA")])]),
            ("@late.log", attached("late.log", len(self.late)),
             [user([text_part("(see attached files)"), text_part(late_text)])]),
        ]
        for prompt_text, notes, messages in cases:
            with self.subTest(prompt_text):
                self.check(["-p", prompt_text], notes, messages)

    def test_interactive_mode_asks_before_sending(self):
        for answer, sent in [("y", True), ("n", False)]:
            with self.subTest(answer=answer):
                with FakeService([stream_reply(sse(chunk("ok")))]) as service:
                    result = self.nusk([], base_url=service.base_url,
                                       input=f"look @blob.bin @a.txt\n{answer}\n/exit\n".encode())
                    bodies = [r.body for r in service.requests]
                turn = b"\n" + SPIN + b"ok\n" if sent else b""
                out = normalize(result.stdout)
                if sent:  # the statistics lines vary; they follow the reply
                    out = out[:out.index(b"ok\n") + 3] + out[out.rindex(prompt()):]
                self.assertEqual((result.status, out, result.stderr),
                                 (0, prompt() + binary_note("blob.bin", 5120) + attached("a.txt", 2) + QUESTION
                                  + turn + prompt(), b""), str(result))
                self.assertEqual(bodies, [request_body([user([text_part("look @blob.bin"), text_part("a.txt:\nA")])])]
                                 if sent else [])


class QuotedNameTest(AttachmentCase):
    """@"name with spaces" and @'name with spaces'."""

    def test_quoted_names(self):
        self.write_file("my notes.txt", "spaced\n")
        self.write_file("it's.txt", "its\n")
        home_file = self.write_file("old notes.md", "in home\n", base=self.home)
        cases = [
            ("double quotes, punctuation after them", ["-p", 'Summarise @"my notes.txt", briefly'],
             attached("my notes.txt", 7),
             [user([text_part("Summarise briefly"), text_part("my notes.txt:\nspaced")])]),
            ("single quotes, an apostrophe inside double ones", ["-p", "@'my notes.txt'). @\"it's.txt\""],
             attached("my notes.txt", 7) + attached("it's.txt", 4),
             [user([text_part("(see attached files)"), text_part("my notes.txt:\nspaced"),
                    text_part("it's.txt:\nits")])]),
            ("the home folder inside the quotes", ["-p", 'read @"~/old notes.md"'], attached(home_file, 8),
             [user([text_part("read"), text_part(home_file + ":\nin home")])]),
            ("not found names the quoted path", ["-p", "read @\"no such.txt\" and @'~/gone file'"],
             not_found("no such.txt") + not_found("~/gone file"),
             [user("read @\"no such.txt\" and @'~/gone file'")]),
            ("an open quote is the plain reading", ["-p", 'read @"my notes.txt'], not_found('"my'),
             [user('read @"my notes.txt')]),
        ]
        for name, args, notes, messages in cases:
            with self.subTest(name):
                self.check(args, notes, messages)

    def test_a_file_named_with_the_quote_wins(self):
        self.write_file("my notes.txt", "spaced\n")
        self.write_file('"my', "literal\n")
        self.check(["-p", 'read @"my notes.txt"'], attached('"my', 8),
                   [user([text_part('read notes.txt"'), text_part('"my:\nliteral')])])


class StreamedBodyTest(AttachmentCase):
    """One-shot bodies are sent as they are made, the files read from disk in pieces."""

    def test_large_files_arrive_as_written_whole(self):
        # over several blocks of reading, with characters, escapes and white space at the cuts
        text = ("  \u3000\n" + "na\u00efve <&> \"q\" \\ \u2028 \U0001F600\t" * 40000 + "\u3000 \n").encode()
        text += b"\xff\xe2\x80 tail \xc3"
        picture = PNG_HEAD + bytes(range(256)) * 3000 + b"x"
        self.write_file("big.txt", text)
        self.write_file("big.png", picture)
        self.write_file("small.txt", "s\n")
        result, body = self.send(["-s", "Use @small.txt", "-p", "compare @big.txt, @big.png and @small.txt"])
        self.assertEqual(result.status, 0, str(result))
        shown = "big.txt:\n" + text.decode("utf-8", "nusk-bytewise").strip()
        self.assertEqual(json.loads(body)["messages"], [
            system([text_part("Use"), text_part("small.txt:\ns")]),
            user([text_part("compare and"), text_part(shown), image_part("image/png", picture),
                  text_part("small.txt:\ns")])])
        # the escapes the program writes, not only the same JSON value
        self.assertIn(b"na\xc3\xafve \\u003c\\u0026\\u003e \\\"q\\\" \\\\ \\u2028 \xf0\x9f\x98\x80\\t", body)
        self.assertIn(b"\\ufffd\\ufffd\\ufffd tail \\ufffd\"}", body)

    def test_a_file_that_changes_between_tries_fails_the_request(self):
        self.write_file("a.txt", "first\n")
        busy = Reply(status=503, headers=[("Content-Type", "application/json"), ("Retry-After", "1")],
                     pieces=[b'{"error":{"code":503,"message":"busy"}}'], framing="length")
        with FakeService([busy, stream_reply(sse(chunk("ok")))]) as service:
            proc = start(["-p", "see @a.txt"], env=make_env(self.home, service.base_url), cwd=self.work)
            service.wait_requests(1)
            with open(os.path.join(self.work, "a.txt"), "ab") as f:
                f.write(b"second\n")
            out, err = proc.communicate(timeout=20)
            requests = service.requests
            url = service.base_url + "/api/v1/chat/completions"
        self.assertEqual((proc.returncode, out, err), (
            1, attached("a.txt", 6) + b"\n",
            b"HTTP 503: retrying in 1s (try 2 of 3)\n"
            + f'error: Post "{url}": a.txt changed while the request was being sent\n'.encode()))
        self.assertEqual(len(requests), 1)


if __name__ == "__main__":
    unittest.main()
