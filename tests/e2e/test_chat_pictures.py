"""Pictures from chat models that draw: a text model whose list row's output
modalities include "image" is asked with "modalities":["image","text"]; the
picture of its reply (delta.images, as the recorded stream 010 carries one) is
shown as an image turn shows one on a Kitty terminal, announced with one dim
line elsewhere, saved by "/image-save", kept in the record, and sent back as
the reply's text with the placeholder; in the one-shot mode -o FILE receives
it. A model whose row does not draw is asked as always.
"""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    IMAGE_MODELS, TEXT_MODELS, FakeService, chunk, model_row, sse, stream_reply, usage_chunk,
)
from harness import NuskCase  # noqa: E402
from interactive_output import DIM, RESET, SPIN, normalize, prompt, request_body, stats, user  # noqa: E402
from test_images import shown  # noqa: E402

RECORDINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recordings")
DRAWN = "010-pydantic-ai-image-stream-text-and-image.sse"
PAINTER = "google/gemini-2.5-flash-image-preview"
ROWS = [model_row(PAINTER, "Google: Gemini 2.5 Flash Image Preview", context_length=32768,
                  prompt="0.0000003", completion="0.0000025",
                  architecture={"input_modalities": ["image", "text"], "output_modalities": ["image", "text"]}),
        model_row("vendor/plain", "Vendor: Plain", context_length=8192)]
ANNOUNCED = DIM + b"[picture received: /image-save FILE writes it]" + RESET + b"\n"
STATS = stats("last:    in 2  out 1,295  $0.0387  {secs}s",
              "session: in 2  out 1,295  $0.0387  1 reqs  ctx 1,297/32,768 (4%)")


def drawn_reply():
    with open(os.path.join(RECORDINGS, DRAWN), "rb") as f:
        return stream_reply(f.read(), piece_size=65536)


def drawn_picture() -> str:
    """The data URL of the recorded picture."""
    with open(os.path.join(RECORDINGS, DRAWN), "rb") as f:
        for line in f:
            if b'"images"' in line:
                return json.loads(line[len(b"data: "):])["choices"][0]["delta"]["images"][0]["image_url"]["url"]
    raise AssertionError("no picture in the recording")


def asked(messages, model=PAINTER) -> bytes:
    """The body of a request to a model that draws."""
    return json.dumps({"messages": messages, "modalities": ["image", "text"], "model": model,
                       "provider": {"zdr": True}, "stream": True, "usage": {"include": True}},
                      separators=(",", ":"), ensure_ascii=False).encode()


class PictureCase(NuskCase):
    def run_nusk(self, args, lines=None, replies=(), extra_env=None):
        data = None if lines is None else b"".join(line.encode() + b"\n" for line in lines)
        with FakeService(replies) as service:
            service.lists[TEXT_MODELS] = ROWS
            service.lists[IMAGE_MODELS] = []
            env = {"XDG_CACHE_HOME": os.path.join(self.tmp, "cache"), **(extra_env or {})}
            result = self.nusk(args, base_url=service.base_url, extra_env=env, input=data)
            bodies = [r.body for r in service.requests]
        self.assertNoKeyLeak(result)
        return result, bodies


class InteractivePictureTest(PictureCase):
    def test_announced_saved_and_sent_back_as_text(self):
        result, bodies = self.run_nusk(["-m", PAINTER], ["draw a cat", "/image-save cat.png", "again", "/exit"],
                                       [drawn_reply(), stream_reply(sse(chunk("Sure."), usage_chunk(12, 3)))])
        me = prompt(PAINTER)
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(normalize(result.stdout),
                         me + b"\n" + SPIN + b"Here you go: \n" + ANNOUNCED + STATS + me + b"saved cat.png\n"
                         + me + b"\n" + SPIN + b"Sure.\n"
                         + stats("last:    in 12  out 3  $0.0004  {secs}s",
                                 "session: in 14  out 1,298  $0.0391  2 reqs  ctx 1,312/32,768 (4%)") + me)
        picture = drawn_picture()
        with open(os.path.join(self.work, "cat.png"), "rb") as f:
            self.assertEqual(f.read(), base64.b64decode(picture.split(",", 1)[1]))
        self.assertEqual(bodies[0], asked([user("draw a cat")]))
        # The picture stays out of the next request: the reply's text and the placeholder go in its place.
        self.assertEqual(bodies[1], asked([user("draw a cat"), {"role": "assistant",
                                                                "content": "Here you go: \n[generated image]"},
                                           user("again")]))

    def test_shown_on_a_kitty_terminal(self):
        result, _ = self.run_nusk(["-m", PAINTER], ["draw a cat", "/exit"], [drawn_reply()],
                                  {"NUSK_FORCE_KITTY": "1"})
        me = prompt(PAINTER)
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        picture = drawn_picture().split(",", 1)[1]
        self.assertEqual(normalize(result.stdout),
                         me + b"\n" + SPIN + b"Here you go: \n" + shown(picture) + STATS + me)

    def test_the_picture_is_kept_in_the_record(self):
        self.write_file("sess/.keep", "")
        result, _ = self.run_nusk(["-m", PAINTER, "-S", "sess"], ["draw a cat", "/save-session s", "/exit"],
                                  [drawn_reply()])
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        with open(os.path.join(self.work, "sess", "s.jsonl"), "rb") as f:
            lines = [json.loads(line) for line in f if line.strip()]
        assistant = [line for line in lines if line.get("role") == "assistant"]
        self.assertEqual(len(assistant), 1, lines)
        self.assertEqual(assistant[0]["content"], [{"type": "text", "text": "Here you go: \n[generated image]"},
                                                   {"type": "image_url", "image_url": {"url": drawn_picture()}}])

    def test_a_model_that_does_not_draw_is_asked_as_always(self):
        # Its reply's picture is left out, as it always was: no line, nothing to save or send back.
        result, bodies = self.run_nusk(["-m", "vendor/plain"], ["hi", "/image-save cat.png", "again", "/exit"],
                                       [drawn_reply(), stream_reply(sse(chunk("ok"), usage_chunk(12, 3)))])
        me = prompt("vendor/plain")
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(normalize(result.stdout),
                         me + b"\n" + SPIN + b"Here you go: \n"
                         + stats("last:    in 2  out 1,295  $0.0387  {secs}s",
                                 "session: in 2  out 1,295  $0.0387  1 reqs  ctx 1,297/8,192 (16%)")
                         + me + b"no generated image to save\n" + me + b"\n" + SPIN + b"ok\n"
                         + stats("last:    in 12  out 3  $0.0004  {secs}s",
                                 "session: in 14  out 1,298  $0.0391  2 reqs  ctx 1,312/8,192 (16%)") + me)
        self.assertEqual(bodies, [request_body([user("hi")], model="vendor/plain"),
                                  request_body([user("hi"), {"role": "assistant", "content": "Here you go: "},
                                                user("again")], model="vendor/plain")])


class OneShotPictureTest(PictureCase):
    def test_o_writes_the_picture(self):
        result, bodies = self.run_nusk(["-m", PAINTER, "-p", "draw a cat", "-o", "cat.png"], replies=[drawn_reply()])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"Here you go: \n", b""), str(result))
        with open(os.path.join(self.work, "cat.png"), "rb") as f:
            self.assertEqual(f.read(), base64.b64decode(drawn_picture().split(",", 1)[1]))
        self.assertEqual(bodies, [asked([user("draw a cat")])])

    def test_without_o_standard_error_says_how_to_keep_it(self):
        result, _ = self.run_nusk(["-m", PAINTER, "-p", "draw a cat"], replies=[drawn_reply()])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, b"Here you go: \n", b"picture received; -o FILE saves it\n"), str(result))
        self.assertEqual(os.listdir(self.work), [])

    def test_o_without_a_picture_writes_no_file(self):
        result, _ = self.run_nusk(["-m", PAINTER, "-p", "hi", "-o", "cat.png"],
                                  replies=[stream_reply(sse(chunk("No picture."), usage_chunk(12, 3)))])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"No picture.\n", b""), str(result))
        self.assertEqual(os.listdir(self.work), [])


if __name__ == "__main__":
    unittest.main()
