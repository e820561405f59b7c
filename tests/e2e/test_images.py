"""Image models: the one-shot image prompt (-p with -o), image prompts in an
interactive session (Kitty graphics output, the previous picture as the
reference of the next one, "/image-save"), the terminal check at start-up,
Ctrl-C during an image request on a terminal, and a picture wider than a
window that reports its width in pixels scaled to the window's columns.

The image endpoint answers with one JSON document, which the fake service
sends with a Content-Length. Output is compared byte for byte; in the
interactive mode the spinner runs and durations are marked by
interactive_output.normalize() after their form has been checked.
"""

import base64
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, error_reply, split, sse, stream_reply  # noqa: E402
from harness import TEST_KEY, NuskCase, binary, free_port, make_env  # noqa: E402
from interactive_output import (  # noqa: E402
    DIM, RESET, SPIN, attached, durations, normalize, not_found, prompt, request_body, stats, text_part, user,
)
from pty_session import PtySession, session_env  # noqa: E402

PATH = "/api/v1/images"
IMAGE_MODEL = "google/gemini-2.5-flash-image"
IMAGE_MODEL_2 = "google/gemini-3.1-flash-image"
P = prompt(IMAGE_MODEL)
P2 = prompt(IMAGE_MODEL_2)
P_TEXT = prompt()
KITTY = {"NUSK_FORCE_KITTY": "1"}
USING_PREVIOUS = DIM + b"[using previous image as reference]" + RESET + b"\n"
NO_KITTY = (b"image models require a Kitty-compatible terminal; set NUSK_FORCE_KITTY=1 to override, "
            b"or use --prompt --image-output for one-shot mode\n")
PNG_HEAD = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"
USAGE = (0, 4175, 0.04)  # as the service reports it for one picture


def picture(size: int, seed: int) -> bytes:
    """size bytes that stand for an image: every byte value can occur, so the
    base64 text holds "+" and "/"."""
    return PNG_HEAD + random.Random(seed).randbytes(size - len(PNG_HEAD))


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def b64_text(length: int, seed: int) -> str:
    """length characters of the base64 alphabet; not decodable when length is
    not a multiple of 4, which the display must not care about."""
    return b64(random.Random(seed).randbytes(length))[:length]


def image_answer(*images: str, media_type="image/png", usage=USAGE, after: bytes = b"", hold=None) -> Reply:
    """A 200 answer of the image endpoint, laid out as the service does
    (indented JSON). media_type None leaves the key out; usage None too."""
    data = []
    for image in images:
        item = {"b64_json": image}
        if media_type is not None:
            item["media_type"] = media_type
        data.append(item)
    doc = {"created": 1748372400, "data": data}
    if usage is not None:
        prompt_tokens, completion_tokens, cost = usage
        doc["usage"] = {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                        "total_tokens": prompt_tokens + completion_tokens, "cost": cost}
    body = json.dumps(doc, indent=2).encode() + after
    return Reply(headers=[("Content-Type", "application/json")], pieces=[body], framing="length", hold=hold)


def json_answer(body: bytes) -> Reply:
    return Reply(headers=[("Content-Type", "application/json")], pieces=[body], framing="length")


def shown(image: str) -> bytes:
    """What the interactive mode prints for a picture: Kitty graphics
    sequences of at most 4096 bytes of data each, then a line feed. The exact
    forms for the interesting sizes are spelled out in KittyOutputTest."""
    data = image.encode()
    pieces = [data[i:i + 4096] for i in range(0, len(data), 4096)]
    out = b""
    for i, piece in enumerate(pieces):
        more = b"1" if i < len(pieces) - 1 else b"0"
        out += (b"\x1b_Ga=T,f=100,m=" if i == 0 else b"\x1b_Gm=") + more + b";" + piece + b"\x1b\\"
    return out + b"\n"


def url_part(url: str) -> dict:
    return {"type": "image_url", "image_url": {"url": url}}


def image_part(media_type: str, data) -> dict:
    return url_part(f"data:{media_type};base64,{data if isinstance(data, str) else b64(data)}")


def image_body(prompt_text: str, refs=(), model: str = IMAGE_MODEL) -> bytes:
    """The exact body of an image request (the texts used here hold nothing
    that the program escapes differently from json.dumps)."""
    doc = {"model": model, "prompt": prompt_text}
    if refs:
        doc["input_references"] = list(refs)
    doc["output_format"] = "png"
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def turn_stats(last, session) -> bytes:
    """The statistics after an image turn of IMAGE_MODEL (context 33,000);
    last and session are (in, out, cost) and (in, out, cost, requests)."""
    s_in, s_out, s_cost, reqs = session
    used = s_in + s_out
    return stats(f"last:    in {last[0]:,}  out {last[1]:,}  ${last[2]:.4f}  {{secs}}s",
                 f"session: in {s_in:,}  out {s_out:,}  ${s_cost:.4f}  {reqs} reqs  "
                 f"ctx {used:,}/33,000 ({100 * used / 33000:.0f}%)")


# ---------------------------------------------------------------------------
# One-shot: -p with an image model writes the picture to the -o file.


class WorkFiles:
    """Reading what a run left in the test's work folder."""

    def read(self, name: str):
        """The bytes of the file name in the work folder, or None when there is none."""
        path = os.path.join(self.work, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()


class OneShotImageCase(WorkFiles, NuskCase):
    def draw(self, *replies, args=None, out="out.png", prompt_text="a red bicycle", base_url=None):
        """Runs a one-shot image prompt; returns the result and the requests."""
        if args is None:
            args = ["-m", IMAGE_MODEL, "-p", prompt_text, "-o", out]
        with FakeService(replies) as service:
            result = self.nusk(args, base_url=base_url or service.base_url)
            requests = service.requests
        self.assertNoKeyLeak(result)
        return result, requests


class OneShotImageTest(OneShotImageCase):
    def test_request_and_saved_picture(self):
        pic = picture(3000, 1)
        old_umask = os.umask(0o022)
        self.addCleanup(os.umask, old_umask)
        result, requests = self.draw(image_answer(b64(pic)))
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"saved out.png\n", b""), str(result))
        self.assertEqual(self.read("out.png"), pic)
        self.assertEqual(os.stat(os.path.join(self.work, "out.png")).st_mode & 0o777, 0o644)
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual((request.method, request.path), ("POST", PATH))
        self.assertEqual(request.header_values("Authorization"), ["Bearer " + TEST_KEY])
        self.assertEqual(request.header_values("Content-Type"), ["application/json"])
        self.assertEqual(request.header_values("Accept"), [])
        self.assertEqual(request.body,
                         b'{"model":"google/gemini-2.5-flash-image","prompt":"a red bicycle","output_format":"png"}')

    def test_answers_and_output_paths(self):
        pic, other = picture(2000, 2), picture(900, 3)
        wrapped = "\r\n".join(b64(pic)[i:i + 76] for i in range(0, len(b64(pic)), 76))
        os.mkdir(os.path.join(self.work, "sub"))
        cases = [
            # name, answer, args, file name, file before, file after
            ("two pictures, another media type, no usage, text after the document",
             image_answer(b64(pic), b64(other), media_type="image/svg+xml", usage=None, after=b"\nnot json"),
             None, "out.png", None, pic),
            ("line breaks inside the data", image_answer(wrapped), None, "out.png", None, pic),
            ("an existing file is replaced", image_answer(b64(other)), None, "sub/pic.png", pic, other),
            ("long options, the path as given", image_answer(b64(pic), media_type=None),
             ["--model", IMAGE_MODEL_2, "--prompt", "a red bicycle", "--image-output=./sub/../x.png"],
             "./sub/../x.png", None, pic),
            ("empty data gives an empty file", image_answer(""), None, "out.png", None, b""),
            ("JSON escapes inside the strings", json_answer(
                b'{"data":[{"media_type":"image\\/png","b64_json":"'
                + b64(pic).replace("/", "\\/").replace("+", "\\u002b").encode() + b'"}],"created":1}'),
             None, "out.png", None, pic),
            ("answer in small chunks", Reply(headers=[("Content-Type", "application/json")],
                                             pieces=[p for piece in split(image_answer(b64(pic)).body(), 500)
                                                     for p in (piece, 0.002)]),
             None, "out.png", None, pic),
        ]
        for name, answer, args, path, before, after in cases:
            with self.subTest(name):
                target = os.path.join(self.work, path)
                if before is None:
                    if os.path.exists(target):
                        os.remove(target)
                else:
                    self.write_file(path, before)
                result, requests = self.draw(answer, args=args, out=path)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (0, f"saved {path}\n".encode(), b""), str(result))
                self.assertEqual(self.read(path), after)
                model = IMAGE_MODEL_2 if args else IMAGE_MODEL
                self.assertEqual([r.body for r in requests], [image_body("a red bicycle", model=model)])

    def test_prompt_and_attached_files(self):
        ref = picture(500, 4)
        self.write_file("ref.png", ref)
        notes = "\n  bold lines\nno text\n\n"
        self.write_file("notes.txt", notes)
        self.write_file("style.txt", "watercolour")
        pic = picture(700, 5)
        cases = [
            (["-p", "@ref.png draw this"], attached("ref.png", len(ref)),
             image_body("draw this", [image_part("image/png", ref)])),
            (["-p", "@ref.png"], attached("ref.png", len(ref)),
             image_body("(see attached files)", [image_part("image/png", ref)])),
            # text files are references too, in the order written
            (["-p", "@notes.txt @ref.png as a poster"],
             attached("notes.txt", len(notes)) + attached("ref.png", len(ref)),
             image_body("as a poster", [text_part("notes.txt:\nbold lines\nno text"), image_part("image/png", ref)])),
            # a missing file only gives its note; its reference stays in the text
            (["-p", "draw @gone.png now"], not_found("gone.png"), image_body("draw @gone.png now")),
            # the system prompt plays no part: no note, no reference, no message
            (["-p", "draw", "-s", "use @style.txt"], b"", image_body("draw")),
            # the prompt is escaped as in every request body
            (["-p", 'a "red" <bike> & \u00e9\tok'], b"",
             b'{"model":"google/gemini-2.5-flash-image","prompt":"a \\"red\\" \\u003cbike\\u003e \\u0026 '
             b'\xc3\xa9\\tok","output_format":"png"}'),
        ]
        for args, printed, body in cases:
            with self.subTest(args=args):
                result, requests = self.draw(image_answer(b64(pic)), args=["-m", IMAGE_MODEL, "-o", "out.png", *args])
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (0, printed + b"saved out.png\n", b""), str(result))
                self.assertEqual([r.body for r in requests], [body])
                self.assertEqual(self.read("out.png"), pic)

    def test_failures_write_nothing(self):
        credits = b'{"error":{"code":402,"message":"Insufficient credits"}}'
        cases = [
            (error_reply(402, b"\n  " + credits + b" \n"), b"error: HTTP 402: " + credits + b"\n"),
            (error_reply(500, b""), b"error: HTTP 500: \n"),
            (json_answer(b'{"created":1,"data":[]}'), b"error: no images returned\n"),
            (json_answer(b'{"created":1,"usage":{"prompt_tokens":1}}'), b"error: no images returned\n"),
            (image_answer("AAAA!AAA"), b"error: decoding base64: illegal base64 data at input byte 4\n"),
            (image_answer("QUJD\r\nRE*G"), b"error: decoding base64: illegal base64 data at input byte 8\n"),
            (image_answer("QQ==QUJD"), b"error: decoding base64: illegal base64 data at input byte 4\n"),
        ]
        existing = b"an older picture"
        for reply, stderr in cases:
            for before in (None, existing):
                with self.subTest(stderr=stderr, existing=before is not None):
                    target = os.path.join(self.work, "out.png")
                    if before is None:
                        if os.path.exists(target):
                            os.remove(target)
                    else:
                        self.write_file("out.png", before)
                    result, requests = self.draw(reply)
                    self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", stderr), str(result))
                    self.assertEqual(len(requests), 1)
                    self.assertEqual(self.read("out.png"), before)

    def test_failures_in_the_system_words(self):
        port = free_port()
        cases = [
            ("connection refused", None, f"http://127.0.0.1:{port}", "out.png",
             re.compile(rb'error: Post "http://127\.0\.0\.1:' + str(port).encode()
                        + rb'/api/v1/images": \S[^\n]*\n')),
            ("output directory missing", image_answer(b64(picture(100, 6))), None, "nodir/out.png",
             re.compile(rb"error: [^\n]*no such file or directory[^\n]*\n", re.I)),
            ("answer is not JSON", json_answer(b"<html>busy</html>"), None, "out.png",
             re.compile(rb"error: \S[^\n]*\n")),
            ("answer cut short", Reply(pieces=[image_answer(b64(picture(100, 6))).body()[:60]], framing="length",
                                       cut=True), None, "out.png", re.compile(rb"error: \S[^\n]*\n")),
        ]
        for name, reply, base_url, out, stderr in cases:
            with self.subTest(name):
                result, requests = self.draw(*([reply] if reply else []), out=out, base_url=base_url)
                self.assertEqual((result.status, result.stdout), (1, b""), str(result))
                self.assertRegex(result.stderr, stderr)
                # a missing output folder is found out before the picture is asked for
                self.assertEqual(len(requests), 0 if reply is None or out.startswith("nodir/") else 1)
                self.assertEqual(os.listdir(self.work), [])

    def test_output_file_that_cannot_be_written_is_refused_before_the_request(self):
        self.write_file("plain", "x")
        os.mkdir(os.path.join(self.work, "folder"))
        cases = [
            ("nodir/out.png", b"error: open nodir/out.png: no such file or directory\n"),
            ("plain/out.png", b"error: open plain/out.png: not a directory\n"),
            ("folder", b"error: open folder: is a directory\n"),
        ]
        for out, stderr in cases:
            with self.subTest(out):
                result, requests = self.draw(image_answer(b64(picture(100, 6))), out=out)
                self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", stderr), str(result))
                self.assertEqual(requests, [])
                self.assertEqual(sorted(os.listdir(self.work)), ["folder", "plain"])
                self.assertEqual(os.listdir(os.path.join(self.work, "folder")), [])

    def test_interrupt_ends_the_process(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        with FakeService([image_answer(b64(picture(100, 7)), hold=gate)]) as service:
            proc = subprocess.Popen([binary(), "-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"],
                                    env=self.env(service.base_url), cwd=self.work, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                service.wait_requests(1)
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
                gate.set()
        self.assertEqual((proc.returncode, out, err), (-signal.SIGINT, b"", b""))
        self.assertEqual(os.listdir(self.work), [])


# ---------------------------------------------------------------------------
# Start-up: the interactive mode needs a terminal that shows images.


class TerminalCheckTest(NuskCase):
    def test_interactive_image_model_needs_a_kitty_terminal(self):
        refused = [
            {},
            {"NUSK_FORCE_KITTY": "true"},
            {"NUSK_FORCE_KITTY": "0"},
            {"NUSK_FORCE_KITTY": " 1"},
            {"KITTY_WINDOW_ID": ""},
            {"TERM": "xterm-256color"},
            {"TERM": "xterm-Kitty"},
            {"TERM_PROGRAM": "wezterm"},
            {"TERM_PROGRAM": "kitty-like"},
            {"TERM_PROGRAM": "Ghostty"},
        ]
        accepted = [
            {"KITTY_WINDOW_ID": "1"},
            {"NUSK_FORCE_KITTY": "1", "TERM": "dumb"},
            {"TERM": "xterm-kitty"},
            {"TERM": "xterm-ghostty"},
            {"TERM_PROGRAM": "WezTerm", "TERM": "xterm-256color"},
            {"TERM_PROGRAM": "kitty"},
            {"TERM_PROGRAM": "ghostty"},
        ]
        with FakeService() as service:
            for env in refused:
                with self.subTest(refused=env):
                    result = self.nusk(["-m", IMAGE_MODEL], base_url=service.base_url, extra_env=env,
                                       input=b"/model\n/exit\n")
                    self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", NO_KITTY), str(result))
            for env in accepted:
                with self.subTest(accepted=env):
                    result = self.nusk(["-m", IMAGE_MODEL_2], base_url=service.base_url, extra_env=env,
                                       input=b"/model\n/exit\n")
                    self.assertEqual((result.status, result.stdout, result.stderr),
                                     (0, P2 + b"current model: " + IMAGE_MODEL_2.encode() + b"\n" + P2, b""),
                                     str(result))
            # one-shot needs no such terminal, but an output file
            result = self.nusk(["-m", IMAGE_MODEL, "-p", "a cat"], base_url=service.base_url, extra_env=KITTY)
            self.assertEqual((result.status, result.stdout, result.stderr),
                             (1, b"", b"--image-output is required when using an image model with --prompt\n"))
            self.assertEqual(service.requests, [])


# ---------------------------------------------------------------------------
# Interactive sessions with an image model, through pipes.


class ImageSessionCase(WorkFiles, NuskCase):
    def talk(self, lines, replies=(), args=("-m", IMAGE_MODEL), extra_env=KITTY):
        """Runs the interactive mode with lines on standard input; returns the
        result (stdout normalized) and the requests the service received."""
        data = b"".join(line.encode() + b"\n" for line in lines)
        with FakeService(replies) as service:
            result = self.nusk(list(args), base_url=service.base_url, extra_env=extra_env, input=data)
            requests = service.requests
        self.assertNoKeyLeak(result)
        self.raw_stdout = result.stdout
        result.stdout = normalize(result.stdout)
        return result, requests

    def assertOutput(self, result, stdout: bytes):
        self.assertEqual((result.status, result.stdout, result.stderr), (0, stdout, b""), str(result))


class KittyOutputTest(ImageSessionCase):
    def test_picture_is_sent_in_chunks_of_4096_bytes(self):
        def sequences(t: bytes) -> dict:
            return {
                0: b"\n",
                4096: b"\x1b_Ga=T,f=100,m=0;" + t + b"\x1b\\\n",
                4097: b"\x1b_Ga=T,f=100,m=1;" + t[:4096] + b"\x1b\\\x1b_Gm=0;" + t[4096:] + b"\x1b\\\n",
                8192: b"\x1b_Ga=T,f=100,m=1;" + t[:4096] + b"\x1b\\\x1b_Gm=0;" + t[4096:] + b"\x1b\\\n",
                12289: (b"\x1b_Ga=T,f=100,m=1;" + t[:4096] + b"\x1b\\\x1b_Gm=1;" + t[4096:8192] + b"\x1b\\"
                        + b"\x1b_Gm=1;" + t[8192:12288] + b"\x1b\\\x1b_Gm=0;" + t[12288:] + b"\x1b\\\n"),
            }[len(t)]

        for size in (0, 4096, 4097, 8192, 12289):
            with self.subTest(size=size):
                # the text goes out as it came, even when it is not valid base64
                text = b64_text(size, size)
                result, requests = self.talk(["a cat", "/exit"], [image_answer(text, usage=None)])
                self.assertOutput(result, P + b"\n" + SPIN + sequences(text.encode()) + P)
                self.assertEqual([r.body for r in requests], [image_body("a cat")])


class ImageConversationTest(ImageSessionCase):
    def test_each_picture_is_made_from_the_previous_one(self):
        sketch = picture(300, 10)
        self.write_file("sketch.png", sketch)
        self.write_file("notes.txt", "keep it simple\n")
        first, second, third = b64_text(4096, 11), b64_text(4097, 12), b64(picture(6144, 13))
        result, requests = self.talk(
            ["a cat", "@sketch.png make it blue", "@notes.txt again", "again", "/exit"],
            [image_answer(first, media_type="image/webp", hold=0.5),
             # no media type, no usage: recorded as PNG, nothing counted
             image_answer(second, media_type=None, usage=None),
             error_reply(500, b' {"error":"boom"}\n'),
             image_answer(third, usage=(16, 272, 0.011))])
        self.assertOutput(
            result,
            P + b"\n" + SPIN + shown(first) + turn_stats(USAGE, (0, 4175, 0.04, 1))
            + P + attached("sketch.png", len(sketch)) + USING_PREVIOUS + b"\n" + SPIN + shown(second)
            + P + attached("notes.txt", 15) + USING_PREVIOUS + b"\n" + SPIN + b'error: HTTP 500: {"error":"boom"}\n'
            + P + USING_PREVIOUS + b"\n" + SPIN + shown(third)
            + turn_stats((16, 272, 0.011), (16, 4447, 0.051, 2))
            + P)
        self.assertEqual([r.body for r in requests], [
            image_body("a cat"),
            image_body("make it blue", [image_part("image/png", sketch), image_part("image/webp", first)]),
            image_body("again", [text_part("notes.txt:\nkeep it simple"), image_part("image/png", second)]),
            # the failed turn left nothing behind: the same picture is the reference
            image_body("again", [image_part("image/png", second)]),
        ])
        # an image turn times its own request (the service held the first answer)
        self.assertEqual(len(durations(self.raw_stdout)), 2, str(result))
        self.assertGreaterEqual(durations(self.raw_stdout)[0], 0.5, str(result))

    def test_retry_makes_the_last_picture_again_from_the_one_before(self):
        first, second, again = b64_text(40, 70), b64_text(44, 71), b64_text(48, 72)
        _, requests = self.talk(["a cat", "make it blue", "/retry", "/retry", "/exit"],
                                [image_answer(first), image_answer(second), image_answer(again),
                                 error_reply(500, b'{"error":"boom"}')])
        reference = image_body("make it blue", [image_part("image/png", first)])
        self.assertEqual([r.body for r in requests], [image_body("a cat"), reference, reference, reference])

    def test_image_turns_are_saved_with_the_session(self):
        self.write_file("sketch.png", b"sketch")
        first, second = b64_text(40, 60), b64_text(80, 61)
        result, _ = self.talk(["a cat", "@sketch.png make it blue", "/save-session s", "/exit"],
                              [image_answer(first, media_type="image/webp"),
                               image_answer(second, media_type=None, usage=None)])
        printed = turn_stats(USAGE, (0, 4175, 0.04, 1))
        self.assertOutput(result, P + b"\n" + SPIN + shown(first) + printed
                          + P + attached("sketch.png", 6) + USING_PREVIOUS + b"\n" + SPIN + shown(second)
                          + P + b"saved s.txt and s.jsonl (4 messages)\n" + P)
        model = IMAGE_MODEL.encode()
        with open(os.path.join(self.work, "s.jsonl"), "rb") as f:
            self.assertEqual(f.read(), (
                b'{"role":"user","content":"a cat"}\n'
                b'{"role":"assistant","content":[{"type":"text","text":"[generated image]"},'
                b'{"type":"image_url","image_url":{"url":"data:image/webp;base64,' + first.encode() + b'"}}],'
                b'"usage":{"prompt_tokens":0,"completion_tokens":4175,"total_tokens":4175,"cost":0.04},'
                b'"model":"' + model + b'"}\n'
                b'{"role":"user","content":"make it blue"}\n'
                b'{"role":"assistant","content":[{"type":"text","text":"[generated image]"},'
                b'{"type":"image_url","image_url":{"url":"data:image/png;base64,' + second.encode() + b'"}}],'
                b'"model":"' + model + b'"}\n'))
        with open(os.path.join(self.work, "s.txt"), "rb") as f:
            transcript = f.read()
        self.assertEqual(normalize(transcript),
                         model + b"> a cat\n\n[generated image]\n\n" + printed[len(DIM):-len(RESET) - 1] + b"\n\n"
                         + model + b"> @sketch.png make it blue\n\n[generated image]\n\n")
        # the transcript shows the duration that was printed
        self.assertEqual(durations(transcript), durations(self.raw_stdout))

    def test_failed_request_records_nothing(self):
        cases = [
            (error_reply(402, b'{"error":{"code":402,"message":"Insufficient credits"}}'),
             b'error: HTTP 402: {"error":{"code":402,"message":"Insufficient credits"}}\n'),
            (json_answer(b'{"created":1,"data":[]}'), b"error: no images returned\n"),
            (json_answer(b'{"created":1,"data":"none"}'), None),
        ]
        for reply, error in cases:
            with self.subTest(error=error):
                # with nothing recorded the conversation is still empty, so
                # switching to a text model is allowed
                result, requests = self.talk(
                    ["a cat", "/image-save out.png", "/model openrouter/auto", "/model", "/exit"], [reply])
                out = result.stdout
                if error is None:
                    out = re.sub(rb"\A(" + re.escape(P + b"\n" + SPIN) + rb")error: \S[^\n]*\n", rb"\1<error>", out)
                    error = b"<error>"
                self.assertEqual((result.status, out, result.stderr),
                                 (0, P + b"\n" + SPIN + error + P + b"no generated image to save\n"
                                  + P + P_TEXT + b"current model: openrouter/auto\n" + P_TEXT, b""), str(result))
                self.assertEqual([r.body for r in requests], [image_body("a cat")])
                self.assertIsNone(self.read("out.png"))

    def test_model_type_is_kept_once_a_picture_exists(self):
        first, second = b64_text(100, 20), b64_text(200, 21)
        result, requests = self.talk(
            ["a cat", "/model openrouter/auto", "/model", f"/model {IMAGE_MODEL_2}", "again", "/model openai/gpt-5.5",
             "/exit"],
            [image_answer(first, usage=None), image_answer(second, usage=None)])
        refused = b"cannot switch from image to text model mid-session\n"
        self.assertOutput(result, P + b"\n" + SPIN + shown(first)
                          + P + refused + P + b"current model: " + IMAGE_MODEL.encode() + b"\n"
                          + P + P2 + USING_PREVIOUS + b"\n" + SPIN + shown(second) + P2 + refused + P2)
        self.assertEqual([r.body for r in requests],
                         [image_body("a cat"), image_body("again", [image_part("image/png", first)], IMAGE_MODEL_2)])

    def test_session_reaching_an_image_model_without_kitty_terminal(self):
        self.write_file("a.txt", "A\n")
        result, requests = self.talk(
            [f"/model {IMAGE_MODEL}", "@a.txt draw", "/model openrouter/auto", "hi", "/exit"],
            [stream_reply(sse(chunk("ok")))], args=(), extra_env=None)
        self.assertOutput(result, P_TEXT + P + attached("a.txt", 2)
                          + b"error: image models require a Kitty-compatible terminal; set NUSK_FORCE_KITTY=1 "
                            b"to override\n"
                          + P + P_TEXT + b"\n" + SPIN + b"ok\n" + P_TEXT)
        self.assertEqual([r.body for r in requests], [request_body([user("hi")])])


class ImageSaveTest(ImageSessionCase):
    def test_saving_the_last_picture(self):
        pic = picture(1000, 30)
        no_file = re.compile(rb"error: [^\n]*no such file or directory[^\n]*\n", re.I)
        cases = [
            # media type, data, file name, answer, saved bytes
            ("image/png", b64(pic), "out.img", b"saved out.img\n", pic),
            (None, b64(pic), "out.img", b"saved out.img\n", pic),
            ("image/jpeg", b64(pic), "out.img", b"saved out.img\n", pic),
            ("image/webp", b64(pic), "./out.img", b"saved ./out.img\n", pic),
            ("image/svg+xml", b64(pic), "out.img", b"saved out.img\n", pic),
            # no prefix removed: the ":" of "data:" is the first bad byte
            ("image/gif", b64(pic), "out.img",
             b"error: decoding base64: illegal base64 data at input byte 4\n", None),
            # shown as it came, but it cannot be saved
            ("image/png", "QUJD\r\nRE*G", "out.img",
             b"error: decoding base64: illegal base64 data at input byte 8\n", None),
            ("image/png", b64(pic), "nodir/out.img", no_file, None),
        ]
        for media_type, data, name, answer, saved in cases:
            with self.subTest(media_type=media_type, data=data[:10], name=name):
                result, requests = self.talk(["draw", f"/image-save {name}", "/exit"],
                                             [image_answer(data, media_type=media_type, usage=None)])
                before = P + b"\n" + SPIN + shown(data) + P
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))
                self.assertTrue(result.stdout.startswith(before) and result.stdout.endswith(P), str(result))
                reply = result.stdout[len(before):-len(P)]
                if isinstance(answer, bytes):
                    self.assertEqual(reply, answer)
                else:
                    self.assertIsNotNone(answer.fullmatch(reply), reply)
                self.assertEqual(self.read(name), saved)
                for leftover in os.listdir(self.work):
                    os.remove(os.path.join(self.work, leftover))

    def test_a_file_in_the_home_folder(self):
        pic = picture(1000, 30)
        os.mkdir(os.path.join(self.home, "pictures"))
        result, _ = self.talk(["draw", "/image-save ~/pictures/out.img", "/exit"],
                              [image_answer(b64(pic), usage=None)])
        path = os.path.join(self.home, "pictures", "out.img")
        self.assertOutput(result, P + b"\n" + SPIN + shown(b64(pic)) + P + b"saved " + path.encode() + b"\n" + P)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), pic)
        self.assertEqual(os.listdir(self.work), [])

    def test_loaded_session_gives_the_reference(self):
        old, new = picture(600, 40), b64_text(300, 41)
        records = [
            {"role": "user", "content": "a lighthouse"},
            {"role": "assistant",
             "content": [text_part("[generated image]"), image_part("image/jpeg", old)],
             "usage": {"prompt_tokens": 0, "completion_tokens": 4175, "total_tokens": 4175, "cost": 0.04},
             "model": IMAGE_MODEL},
            # only answers count, and only well-formed image parts in them
            {"role": "user", "content": [image_part("image/png", b"not this")]},
            {"role": "assistant", "content": "a plain answer"},
            {"role": "assistant", "content": [
                url_part(""), {"type": "image_url"}, {"type": "image_url", "image_url": "data:image/png;base64,QQ=="},
                "data:image/png;base64,QQ==", 5, {"type": "text", "text": "t"}]},
            {"role": "Assistant", "content": [image_part("image/png", b"nor this")]},
        ]
        self.write_file("old.jsonl", "".join(json.dumps(r) + "\n" for r in records))
        result, requests = self.talk(["/load-session old", "/image-save pic.jpg", "once more", "/exit"],
                                     [image_answer(new, usage=None)])
        self.assertOutput(result, P + b"loaded 6 messages from old.jsonl\n" + P + b"saved pic.jpg\n"
                          + P + USING_PREVIOUS + b"\n" + SPIN + shown(new) + P)
        self.assertEqual(self.read("pic.jpg"), old)
        self.assertEqual([r.body for r in requests], [image_body("once more", [image_part("image/jpeg", old)])])


# ---------------------------------------------------------------------------
# On a terminal: Ctrl-C during an image request.


class ImageInterruptTest(NuskCase):
    def test_ctrl_c_cancels_the_request_and_keeps_the_previous_picture(self):
        gate = threading.Event()
        self.addCleanup(gate.set)  # lets the held answer end before the service stops
        first, late, third = b64(picture(4000, 50)), b64(picture(700, 51)), b64_text(5000, 52)
        service = FakeService([image_answer(first), image_answer(late, hold=gate), image_answer(third)]).start()
        self.addCleanup(service.stop)
        env = session_env(make_env(self.home, service.base_url, extra=KITTY), self.home)
        term = PtySession(["-m", IMAGE_MODEL], env=env, cwd=self.work)
        self.addCleanup(term.close)
        term.expect(P)

        def enter(line: bytes) -> int:
            term.send(line + b"\r")
            term.expect(line + b"\n")
            return term.position

        def until_prompt(start: int) -> bytes:
            term.expect(P)
            return normalize(term.since(start))

        start = enter(b"a cat")
        self.assertEqual(until_prompt(start), b"\n" + SPIN + shown(first) + turn_stats(USAGE, (0, 4175, 0.04, 1)) + P)

        start = enter(b"make it blue")
        service.wait_requests(2)
        # The spinner's first frame is read before the interrupt: the terminal throws away output
        # not yet read when Ctrl-C makes its signal.
        term.expect(b"|")
        term.interrupt()
        # whether the terminal shows the interrupt as "^C" is not the point here
        self.assertEqual(until_prompt(start).replace(b"^C", b""), USING_PREVIOUS + b"\n" + SPIN + b"[cancelled]\n" + P)
        gate.set()
        self.assertIsNone(term.proc.poll(), "the program ended")

        # the cancelled turn left nothing: the first picture is still the latest
        start = enter(b"/image-save out.png")
        self.assertEqual(until_prompt(start), b"saved out.png\n" + P)
        with open(os.path.join(self.work, "out.png"), "rb") as f:
            self.assertEqual(f.read(), base64.b64decode(first))

        start = enter(b"again")
        self.assertEqual(until_prompt(start), USING_PREVIOUS + b"\n" + SPIN + shown(third)
                         + turn_stats(USAGE, (0, 8350, 0.08, 2)) + P)
        term.eof()
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.stderr, b"")
        self.assertNotIn(b"error", term.output)
        self.assertEqual([r.body for r in service.requests], [
            image_body("a cat"),
            image_body("make it blue", [image_part("image/png", first)]),
            image_body("again", [image_part("image/png", first)]),
        ])


# ---------------------------------------------------------------------------
# On a terminal that reports its size in pixels: a picture wider than the
# window is scaled to its columns.

RECORDINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recordings")


def png_of_width(width: int, size: int, seed: int) -> str:
    """A PNG header of that width followed by random bytes, in base64."""
    head = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + width.to_bytes(4, "big") + (768).to_bytes(4, "big")
    return b64(head + random.Random(seed).randbytes(size - len(head)))


class PictureFitTest(NuskCase):
    def show(self, answer: Reply, columns: int, pixels: tuple) -> bytes:
        """What one image prompt shows on a terminal of that size, up to the
        next prompt (spinner and durations marked)."""
        service = FakeService([answer]).start()
        self.addCleanup(service.stop)
        env = session_env(make_env(self.home, service.base_url, extra=KITTY), self.home)
        term = PtySession(["-m", IMAGE_MODEL], env=env, cwd=self.work, columns=columns, pixels=pixels)
        self.addCleanup(term.close)
        term.expect(P)
        term.send(b"a cat\r")
        term.expect(b"a cat\n")
        start = term.position
        term.expect(P)
        shown_now = normalize(term.since(start))
        term.eof()
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.stderr, b"")
        return shown_now

    def test_a_picture_wider_than_the_window_is_scaled_to_its_columns(self):
        # The service's own answer: a 1024-pixel JPEG whose frame header follows three segments.
        with open(os.path.join(RECORDINGS, "122-ruby-llm-image-edit-2026-08.json"), "rb") as f:
            recorded = f.read()
        jpeg = json.loads(recorded)["data"][0]["b64_json"]
        recorded_stats = turn_stats((1125, 1120, 0.03388125), (1125, 1120, 0.03388125, 1))
        png = png_of_width(1024, 6000, 60)
        narrow = png_of_width(640, 300, 61)

        def fitted(image: str, columns: int) -> bytes:
            return shown(image).replace(b"\x1b_Ga=T,f=100,m=", b"\x1b_Ga=T,f=100,c=%d,m=" % columns, 1)

        cases = [
            # (picture, its answer's statistics, columns, pixels (width, height), what is shown)
            ("the service's JPEG in 700 pixels", jpeg, recorded_stats, 80, (700, 420), fitted(jpeg, 80)),
            ("a PNG in 700 pixels", png, turn_stats(USAGE, USAGE + (1,)), 80, (700, 420), fitted(png, 80)),
            ("a PNG in 1023 pixels", png, turn_stats(USAGE, USAGE + (1,)), 117, (1023, 600), fitted(png, 117)),
            ("a PNG as wide as the window", png, turn_stats(USAGE, USAGE + (1,)), 128, (1024, 600), shown(png)),
            ("a PNG narrower than the window", narrow, turn_stats(USAGE, USAGE + (1,)), 80, (700, 420), shown(narrow)),
            ("a window that does not say its pixels", png, turn_stats(USAGE, USAGE + (1,)), 80, (0, 0), shown(png)),
            ("no picture header", b64_text(5000, 62), turn_stats(USAGE, USAGE + (1,)), 80, (700, 420),
             shown(b64_text(5000, 62))),
        ]
        for name, image, after, columns, pixels, expected in cases:
            with self.subTest(name):
                answer = (Reply(headers=[("Content-Type", "application/json")], pieces=[recorded], framing="length")
                          if image is jpeg else image_answer(image))
                self.assertEqual(self.show(answer, columns, pixels), b"\n" + SPIN + expected + after + P)


if __name__ == "__main__":
    unittest.main()
