"""PDF files and sounds attached as the service reads them: the parts the
request carries, the PDF engine, the service's file annotations sent back on
later turns (and never shown as citations), and a PDF conversation saved,
loaded and resumed sending the same parts again."""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (IMAGE_MODELS, TEXT_MODELS, FakeService, chunk, citation, model_row,  # noqa: E402
                          sse, stream_reply)
from harness import NuskCase  # noqa: E402
from interactive_output import DIM, RESET, encode, text_part, user  # noqa: E402
from interactive_run import run_lines  # noqa: E402


def small_pdf(text: str) -> bytes:
    """A one-page PDF showing `text`, with a correct cross-reference table."""
    stream = f"BT /F1 24 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length " + str(len(stream)).encode() + b" >>\nstream\n" + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{offset:010d} 00000 n \n".encode() for offset in offsets)
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


PDF = small_pdf("Quarterly figures")
# The first bytes of an MP3 file with an ID3 tag, and a frame header.
MP3 = b"ID3\x04\x00\x00\x00\x00\x00\x00\xff\xfb\x90\x64" + bytes(range(64))
B64 = base64.b64encode

# The parse the service sends back, in the shape its guide shows.
PARSED = {"hash": "5f1c0a", "name": "paper.pdf",
          "content": [{"type": "text", "text": "Quarterly figures"}]}


def note(text: str) -> bytes:
    return DIM + text.encode() + RESET + b"\n"


def pdf_part(name: str, data: bytes) -> dict:
    return {"type": "file",
            "file": {"filename": name, "file_data": "data:application/pdf;base64," + B64(data).decode()}}


def body(messages: list, model: str = "openrouter/auto", engine: str | None = None) -> bytes:
    value = {"messages": messages, "model": model}
    if engine:
        value["plugins"] = [{"id": "file-parser", "pdf": {"engine": engine}}]
    value.update({"provider": {"zdr": True}, "stream": True, "usage": {"include": True}})
    return encode(value)


def parsed_reply(text: str) -> "object":
    """A reply that carries the file annotation and a web citation."""
    return stream_reply(sse(chunk(text),
                            chunk(annotations=[{"type": "file", "file": PARSED},
                                               citation("https://example.com/q", "Q")])))


ASKED = [text_part("Summarise"), pdf_part("paper.pdf", PDF)]
ANNOTATIONS = [{"type": "file", "file": PARSED}]


class OneShotDocuments(NuskCase):
    def send(self, args, replies=None, **env):
        with FakeService(replies or [stream_reply(sse(chunk("ok")))]) as service:
            result = self.nusk(args, base_url=service.base_url, extra_env=env)
            bodies = [r.body for r in service.requests]
        return result, bodies

    def test_pdf_and_audio_parts_with_and_without_an_engine(self):
        self.write_file("paper.pdf", PDF)
        self.write_file("talk.MP3", MP3)
        os.mkdir(os.path.join(self.work, "docs"))
        self.write_file("docs/scan", PDF)  # a PDF by its first bytes, whatever its name
        cases = [
            ("a PDF", ["-p", "Summarise @paper.pdf"], {}, f"attached paper.pdf (PDF, {len(PDF)} bytes)",
             [user(ASKED)], None),
            ("a PDF by its bytes, named by its last component", ["-p", "Read @docs/scan."], {},
             f"attached docs/scan (PDF, {len(PDF)} bytes)",
             [user([text_part("Read"), pdf_part("scan", PDF)])], None),
            ("the engine setting", ["-p", "Summarise @paper.pdf"], {"NUSK_PDF_ENGINE": "mistral-ocr"},
             f"attached paper.pdf (PDF, {len(PDF)} bytes)", [user(ASKED)], "mistral-ocr"),
            ("the engine without a PDF", ["-p", "hi"], {"NUSK_PDF_ENGINE": "native"}, None,
             [user("hi")], "native"),
            ("an empty engine is the service's default", ["-p", "hi"], {"NUSK_PDF_ENGINE": ""}, None,
             [user("hi")], None),
            ("a sound", ["-p", "Transcribe @talk.MP3"], {}, f"attached talk.MP3 (audio, {len(MP3)} bytes)",
             [user([text_part("Transcribe"),
                    {"type": "input_audio", "input_audio": {"data": B64(MP3).decode(), "format": "mp3"}}])],
             None),
        ]
        for name, args, env, attached, messages, engine in cases:
            with self.subTest(name):
                result, bodies = self.send(args, **env)
                notes = note(attached) if attached else b""
                self.assertEqual((result.status, result.stdout, result.stderr), (0, notes + b"ok\n", b""),
                                 str(result))
                self.assertEqual(bodies, [body(messages, engine=engine)])

    def test_a_bad_engine_is_refused_at_start_up(self):
        result = self.nusk(["-p", "hi"], extra_env={"NUSK_PDF_ENGINE": "ocr"})
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", b'NUSK_PDF_ENGINE must be cloudflare-ai, mistral-ocr, native or pdf-text, '
                                  b'not "ocr"\n'), str(result))

    def test_refused_for_the_system_prompt_and_a_model_that_takes_no_files(self):
        self.write_file("paper.pdf", PDF)
        self.write_file("talk.wav", b"RIFF\x24\x00\x00\x00WAVEfmt ")
        result, bodies = self.send(["-s", "Use @paper.pdf", "-p", "hi @talk.wav"])
        self.assertEqual(result.stdout, note("attached talk.wav (audio, 16 bytes)")
                         + note("not attached paper.pdf: the system prompt takes no PDF files") + b"ok\n",
                         str(result))
        self.assertEqual(json.loads(bodies[0])["messages"][0], {"role": "system", "content": "Use @paper.pdf"})

        # A model whose list row names what it takes: text alone here.
        rows = [model_row("t/plain", context_length=1000),
                model_row("t/reader", context_length=1000,
                          architecture={"input_modalities": ["text", "file"]})]
        for model, notes, parts in [
                ("t/plain", note("not attached paper.pdf: t/plain takes no files")
                 + note("not attached talk.wav: t/plain takes no audio"), None),
                ("t/reader", note(f"attached paper.pdf (PDF, {len(PDF)} bytes)")
                 + note("not attached talk.wav: t/reader takes no audio"), 1)]:
            with self.subTest(model):
                with FakeService([stream_reply(sse(chunk("ok")))]) as service:
                    service.lists[TEXT_MODELS] = rows
                    service.lists[IMAGE_MODELS] = []
                    result = self.nusk(["-m", model, "-p", "see @paper.pdf @talk.wav"], base_url=service.base_url,
                                       extra_env={"XDG_CACHE_HOME": os.path.join(self.tmp, "cache")})
                    chats = [r.body for r in service.requests]
                self.assertEqual((result.status, result.stdout), (0, notes + b"ok\n"), str(result))
                sent = json.loads(chats[0])["messages"][0]["content"]
                if parts is None:
                    self.assertEqual(sent, "see @paper.pdf @talk.wav")
                else:
                    self.assertEqual(sent, [text_part("see @talk.wav"), pdf_part("paper.pdf", PDF)])

    def test_a_continued_conversation_sends_the_pdf_and_its_annotations_again(self):
        self.write_file("paper.pdf", PDF)
        first = run_lines(self.home, self.work, ["Summarise @paper.pdf", "/exit"], [parsed_reply("Figures.")])
        self.assertEqual(first.result.status, 0, str(first.result))
        self.assertEqual(first.bodies, [body([user(ASKED)])])
        with FakeService([stream_reply(sse(chunk("More."))), stream_reply(sse(chunk("Last.")))]) as service:
            for prompt in ("more", "last"):
                result = self.nusk(["-c", "-p", prompt], base_url=service.base_url)
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))
            bodies = [json.loads(r.body) for r in service.requests]
        kept = [user(ASKED), {"role": "assistant", "content": "Figures.", "annotations": ANNOTATIONS}]
        self.assertEqual(bodies[0]["messages"], kept + [user("more")])
        self.assertEqual(bodies[1]["messages"], kept + [user("more"), {"role": "assistant", "content": "More."},
                                                        user("last")])


class InteractiveDocuments(NuskCase):
    def talk(self, lines, replies, args=(), **env):
        run = run_lines(self.home, self.work, list(lines) + ["/exit"], replies, args, env)
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        return run

    def test_annotations_go_back_and_survive_saving_loading_and_resuming(self):
        self.write_file("paper.pdf", PDF)
        os.mkdir(os.path.join(self.work, "sess"))
        run = self.talk(["Summarise @paper.pdf", "and the totals?", "/save-session notes", "/clear",
                         "/load-session notes", "again"],
                        [parsed_reply("Figures."), stream_reply(sse(chunk("Totals."))),
                         stream_reply(sse(chunk("Again.")))],
                        ["-S", "sess"], NUSK_PDF_ENGINE="cloudflare-ai")
        kept = [user(ASKED), {"role": "assistant", "content": "Figures.", "annotations": ANNOTATIONS}]
        second = kept + [user("and the totals?")]
        self.assertEqual(run.bodies[0], body([user(ASKED)], engine="cloudflare-ai"))
        self.assertEqual([json.loads(b) for b in run.bodies[1:]], [
            json.loads(body(second, engine="cloudflare-ai")),
            json.loads(body(second + [{"role": "assistant", "content": "Totals."}, user("again")],
                            engine="cloudflare-ai")),
        ])
        out = run.result.stdout
        # The web citation is listed; the parse of the file never is.
        self.assertIn(b"Figures.\n\n[1] Q - https://example.com/q\n", out)
        self.assertNotIn(b"5f1c0a", out)
        self.assertNotIn(b"Quarterly", out)
        self.assertIn(note(f"attached paper.pdf (PDF, {len(PDF)} bytes)"), out)
        with open(os.path.join(self.work, "sess", "notes.jsonl"), "rb") as f:
            records = f.read().splitlines()
        self.assertEqual(records[0], encode({"role": "user", "content": ASKED}))
        self.assertEqual(json.loads(records[1])["annotations"], ANNOTATIONS)
        # A turn without them has neither key nor change.
        self.assertNotIn(b"annotations", records[3])

        # The kept conversation, resumed, sends the same parts again.
        resumed = self.talk(["/resume 1", "once more"], [stream_reply(sse(chunk("Once.")))])
        sent = json.loads(resumed.bodies[0])["messages"]
        self.assertEqual(sent[:2], kept)
        self.assertEqual(sent[-1], user("once more"))

    def test_an_image_prompt_takes_no_documents(self):
        self.write_file("paper.pdf", PDF)
        run = run_lines(self.home, self.work, ["draw @paper.pdf", "/exit"], [], ["-m", "google/gemini-2.5-flash-image"],
                        {"NUSK_FORCE_KITTY": "1"})
        self.assertIn(b"> " + note("not attached paper.pdf: image prompts take no PDF files"), run.result.stdout)
        self.assertEqual([json.loads(b) for b in run.bodies],
                         [{"model": "google/gemini-2.5-flash-image", "prompt": "draw @paper.pdf", "output_format": "png"}])


if __name__ == "__main__":
    unittest.main()
