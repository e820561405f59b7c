"""Output for scripts in the one-shot mode: --json (the reply, its usage,
citations, code blocks and notes as one JSON object; failures as an error
object) and -x N (one code block of the reply alone), through pipes against
the fake service. Every output is parsed with the json module and compared
byte for byte.
"""

import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    FakeService, Reply, chunk, citation, error_reply, split, sse, stream_reply, usage_chunk,
)
from harness import NuskCase, free_port, run_pty  # noqa: E402
from interactive_run import read, run_lines, write_script  # noqa: E402
from test_cli import HELP  # noqa: E402

PATH = "/api/v1/chat/completions"
RECORDINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recordings")
CACHED_REASONING = "070-req-llm-r1-distill-chutes-cached.sse"
IMAGE_MODEL = "google/gemini-2.5-flash-image"
NO_RETRIES = {"NUSK_RETRIES": "0"}

# A reply with two code blocks (one without a tag, one only white space, which is skipped), cited
# sources and the usage counts a reasoning model reports.
CODE_REPLY = ("Run this:\n```sh\nls -l | wc -l\n```\nthen\n```\n  print(\"a\\tb\")\n\n```\n"
              "```py\n   \n```\nand <done> & \u00e9.")
BLOCKS = [("sh", "ls -l | wc -l"), ("text", 'print("a\\tb")')]


def usage_event(details=True, **counts) -> dict:
    event = usage_chunk(prompt_tokens=194, completion_tokens=150, cost=0.0021)
    event["model"] = "anthropic/claude-sonnet-4.6"
    if details:
        event["usage"]["completion_tokens_details"] = {"reasoning_tokens": 126, "image_tokens": 0}
        event["usage"]["prompt_tokens_details"] = {"cached_tokens": 5, "audio_tokens": 0}
    else:
        del event["usage"]["completion_tokens_details"]
        del event["usage"]["prompt_tokens_details"]
    event["usage"].update(counts)
    return event


def finished(reason: str) -> dict:
    event = chunk(None, model="anthropic/claude-sonnet-4.6")
    event["choices"][0]["finish_reason"] = reason
    return event


def code_stream(*extra_events) -> Reply:
    """CODE_REPLY in three pieces with two citations (one repeated), answered by another model
    than the requested one, then the given events."""
    model = "anthropic/claude-sonnet-4.6"
    return stream_reply(sse(
        chunk(CODE_REPLY[:20], model=model, annotations=[citation("https://a.example/1", "Alpha")]),
        chunk(CODE_REPLY[20:50], model=model, annotations=[citation("https://b.example/2"),
                                                           citation("https://a.example/1", "Alpha again")]),
        chunk(CODE_REPLY[50:], model=model), *extra_events), 23)


class ScriptCase(NuskCase):
    maxDiff = None

    def oneshot(self, *replies, args, **kw):
        with FakeService(replies) as service:
            result = self.nusk(list(args), base_url=service.base_url, **kw)
            requests = service.requests
        self.assertNoKeyLeak(result)
        return result, requests

    def assertJson(self, result, status: int, expected: dict, stderr: bytes = b""):
        """One JSON object on one line of standard output, equal to `expected` (keys in its order)."""
        self.assertEqual((result.status, result.stderr), (status, stderr), str(result))
        self.assertTrue(result.stdout.endswith(b"\n") and result.stdout.count(b"\n") == 1, str(result))
        got = json.loads(result.stdout)
        self.assertEqual(got, expected)
        self.assertEqual(list(got), list(expected), "the order of the keys")
        return got


class JsonTest(ScriptCase):
    def test_reply_with_citations_code_blocks_usage_and_notes(self):
        self.write_file("notes.txt", "some notes")
        args = ["--json", "-p", "see @notes.txt and @missing.txt", "-s", "Be brief."]
        result, requests = self.oneshot(code_stream(finished("stop"), usage_event()), args=args)
        self.assertJson(result, 0, {
            "text": CODE_REPLY,
            "model": "anthropic/claude-sonnet-4.6",
            "finish_reason": "stop",
            "usage": {"prompt_tokens": 194, "completion_tokens": 150, "cost": 0.0021, "reasoning_tokens": 126,
                      "cached_tokens": 5},
            "citations": [{"url": "https://a.example/1", "title": "Alpha"},
                          {"url": "https://b.example/2", "title": ""}],
            "artifacts": [{"language": language, "content": content} for language, content in BLOCKS],
            "notes": ["file 'missing.txt': not found", "attached notes.txt (10 bytes)"],
        })
        # Written with the program's JSON rules: the escapes of the request bodies, no spaces.
        self.assertIn(b'"text":"Run this:\\n```sh\\nls -l | wc -l\\n```', result.stdout)
        self.assertIn(b'and \\u003cdone\\u003e \\u0026 \xc3\xa9."', result.stdout)
        self.assertIn(b'"usage":{"prompt_tokens":194,"completion_tokens":150,"cost":0.0021,'
                      b'"reasoning_tokens":126,"cached_tokens":5}', result.stdout)
        # The request is the one the streamed mode sends.
        with FakeService([code_stream(usage_event())]) as service:
            plain = self.nusk(args[1:], base_url=service.base_url)
            self.assertEqual([r.body for r in requests], [r.body for r in service.requests])
        # The notes are those the streamed mode prints as lines.
        self.assertTrue(plain.stdout.startswith(b"\x1b[2mfile 'missing.txt': not found\x1b[0m\n"
                                                b"\x1b[2mattached notes.txt (10 bytes)\x1b[0m\nRun this:"), str(plain))

    def test_what_the_service_leaves_out(self):
        cases = [
            ("usage without details: no reasoning or cached counts",
             [chunk("hi"), usage_event(details=False)],
             {"text": "hi", "model": "anthropic/claude-sonnet-4.6", "finish_reason": None,
              "usage": {"prompt_tokens": 194, "completion_tokens": 150, "cost": 0.0021}}),
            ("zero counts are given counts",
             [chunk("hi"), usage_chunk()],
             {"text": "hi", "model": "openai/gpt-4o", "finish_reason": None,
              "usage": {"prompt_tokens": 12, "completion_tokens": 3, "cost": 0.00042, "reasoning_tokens": 0,
                        "cached_tokens": 0}}),
            ("no usage, no model: the requested model",
             [{"choices": [{"delta": {"content": ""}, "finish_reason": "length"}]}],
             {"text": "", "model": "perplexity/sonar", "finish_reason": "length", "usage": None}),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                result, _ = self.oneshot(stream_reply(sse(*events)), args=["-m", "perplexity/sonar", "--json",
                                                                           "-p", "hi"])
                expected = {**expected, "citations": [], "artifacts": [], "notes": []}
                note = b"[cut short: the model reached its output limit]\n" if expected["finish_reason"] else b""
                self.assertJson(result, 0, expected, note)

    def test_usage_of_a_recorded_reasoning_reply(self):
        # A real stream (see recordings/*.source): reasoning first, then the text, then a usage
        # event with both details objects among other fields nusk does not read.
        with open(os.path.join(RECORDINGS, CACHED_REASONING), "rb") as f:
            recorded = f.read()
        text = "".join(json.loads(line[6:])["choices"][0]["delta"].get("content") or ""
                       for line in recorded.split(b"\n")
                       if line.startswith(b"data: {") and json.loads(line[6:]).get("choices"))
        self.assertEqual(len(text), 458)
        result, _ = self.oneshot(stream_reply(recorded, 405), args=["--json", "-p", "What is 15 times 3?"])
        self.assertJson(result, 0, {
            "text": text, "model": "deepseek/deepseek-r1-distill-llama-70b", "finish_reason": "stop",
            "usage": {"prompt_tokens": 34, "completion_tokens": 248, "cost": 0.00003326, "reasoning_tokens": 69,
                      "cached_tokens": 5},
            "citations": [], "artifacts": [], "notes": []})

    def test_http_errors(self):
        cases = [
            (error_reply(401, b'  {"error":"unauthorized"} \n'), 401, 'HTTP 401: {"error":"unauthorized"}'),
            (error_reply(500, b""), 500, "HTTP 500: "),
            (stream_reply(sse(chunk("X")), status=201), 201, "HTTP 201: " + sse(chunk("X")).decode().strip()),
        ]
        for reply, status, message in cases:
            with self.subTest(status=status):
                result, requests = self.oneshot(reply, args=["--json", "-p", "hi"], extra_env=NO_RETRIES)
                self.assertJson(result, 1, {"error": {"message": message, "status": status}})
                self.assertEqual(len(requests), 1)
        result, _ = self.oneshot(error_reply(401, b'{"error":"unauthorized"}'), args=["--json", "-p", "hi"])
        self.assertEqual(result.stdout, b'{"error":{"message":"HTTP 401: {\\"error\\":\\"unauthorized\\"}",'
                                        b'"status":401}}\n')

    def test_failures_without_a_status(self):
        port = free_port()
        result = self.nusk(["--json", "-p", "hi"], base_url=f"http://127.0.0.1:{port}")
        got = self.assertJson(result, 1, {"error": {"message": json.loads(result.stdout)["error"]["message"]}})
        self.assertTrue(got["error"]["message"].startswith(f'Post "http://127.0.0.1:{port}{PATH}": '), got)
        # A note on an attached file is not lost with the request.
        result = self.nusk(["--json", "-p", "see @gone.txt"], base_url=f"http://127.0.0.1:{port}")
        self.assertEqual(list(json.loads(result.stdout)), ["notes", "error"], str(result))

    def test_reply_cut_after_some_text(self):
        events = sse(chunk("partial ", annotations=[citation("https://a.example/")]), chunk("text"), done=False)
        cut = Reply(headers=[("Content-Type", "text/event-stream")], pieces=[*split(events, 40), 0.05], cut=True)
        result, _ = self.oneshot(cut, args=["--json", "-p", "hi"])
        got = json.loads(result.stdout)
        self.assertJson(result, 1, {"text": "partial text", "error": got["error"]})
        self.assertEqual(list(got["error"]), ["message"])
        self.assertNotEqual(got["error"]["message"], "")

        error_event = {"error": {"code": "server_error", "message": "Provider disconnected unexpectedly"},
                       "choices": [{"index": 0, "delta": {"content": ""}, "finish_reason": "error"}]}
        result, _ = self.oneshot(stream_reply(sse(chunk("Hello"), chunk(" there"), error_event)),
                                 args=["--json", "-p", "hi"])
        self.assertJson(result, 1, {"text": "Hello there",
                                    "error": {"message": "stream error: Provider disconnected unexpectedly"}})

    def test_retry_notices_stay_on_standard_error(self):
        busy = error_reply(503, b'{"error":{"code":503,"message":"busy"}}', headers=[("Retry-After", "0")])
        result, requests = self.oneshot(busy, stream_reply(sse(chunk("Fine."), usage_chunk())),
                                        args=["--json", "-p", "hi"])
        self.assertJson(result, 0, {
            "text": "Fine.", "model": "openai/gpt-4o", "finish_reason": None,
            "usage": {"prompt_tokens": 12, "completion_tokens": 3, "cost": 0.00042, "reasoning_tokens": 0,
                      "cached_tokens": 0},
            "citations": [], "artifacts": [], "notes": []}, b"HTTP 503: retrying in 0s (try 2 of 3)\n")
        self.assertEqual(len(requests), 2)

    def test_a_reply_gone_quiet_leaves_standard_output_alone(self):
        # On a terminal a streamed reply that goes quiet for 10 s shows the spinner at the cursor;
        # gathered for a script, nothing is drawn. Both runs wait through the pause at once.
        def stalled() -> Reply:
            return Reply(headers=[("Content-Type", "text/event-stream")],
                         pieces=[sse(chunk("First line.\nHello "), done=False), 11.5,
                                 sse(chunk("world\n```sh\nls\n```\n"))])
        runs = {
            "--json": (["--json", "-p", "hi"],
                       b'{"text":"First line.\\nHello world\\n```sh\\nls\\n```\\n","model":"openai/gpt-4o",'
                       b'"finish_reason":null,"usage":null,"citations":[],"artifacts":[{"language":"sh","content":"ls"}],'
                       b'"notes":[]}\n'),
            "-x": (["-x", "1", "-p", "hi"], b"ls"),
        }
        results = {}

        def one(name, args):
            with FakeService([stalled()]) as service:
                results[name] = run_pty(args, env=self.env(service.base_url), cwd=self.work, timeout=40, columns=80)

        threads = [threading.Thread(target=one, args=(name, args)) for name, (args, _) in runs.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        for name, (_, stdout) in runs.items():
            with self.subTest(name):
                result = results[name]
                self.assertEqual((result.status, result.stdout, result.stderr), (0, stdout, b""), str(result))

    def test_image_model_with_output_file(self):
        body = (b'{"created":1,"data":[{"b64_json":"iVBORw0KGgo=","media_type":"image/png"}],'
                b'"usage":{"prompt_tokens":0,"completion_tokens":4175,"total_tokens":4175,"cost":0.04}}')
        answer = Reply(headers=[("Content-Type", "application/json")], pieces=[body], framing="length")
        self.write_file("ref.png", b"\x89PNG\r\n\x1a\n")
        result, _ = self.oneshot(answer, args=["-m", IMAGE_MODEL, "--json", "-p", "@ref.png as ink", "-o", "out.png"])
        self.assertJson(result, 0, {"saved": "out.png",
                                    "usage": {"prompt_tokens": 0, "completion_tokens": 4175, "cost": 0.04},
                                    "notes": ["attached ref.png (8 bytes)"]})
        with open(os.path.join(self.work, "out.png"), "rb") as f:
            self.assertEqual(f.read(), b"\x89PNG\r\n\x1a\n")

        result, _ = self.oneshot(error_reply(429, b'{"error":"later"}'),
                                 args=["-m", IMAGE_MODEL, "--json", "-p", "ink", "-o", "other.png"],
                                 extra_env=NO_RETRIES)
        self.assertJson(result, 1, {"error": {"message": 'HTTP 429: {"error":"later"}', "status": 429}})
        self.assertFalse(os.path.exists(os.path.join(self.work, "other.png")))

        result, requests = self.oneshot(answer, args=["-m", IMAGE_MODEL, "--json", "-p", "ink", "-o", "no/such.png"])
        got = self.assertJson(result, 1, {"error": {"message": json.loads(result.stdout)["error"]["message"]}})
        self.assertIn("no/such.png", got["error"]["message"])
        self.assertEqual(requests, [], "nothing is paid for a file that cannot be written")


class ExtractTest(ScriptCase):
    def test_one_block_byte_for_byte(self):
        cases = [
            (["-x", "1"], BLOCKS[0][1]),
            (["--extract", "2"], BLOCKS[1][1]),
            (["-x", "-1"], BLOCKS[1][1]),
            (["-x=-2"], BLOCKS[0][1]),
            (["--extract=+1"], BLOCKS[0][1]),
        ]
        for option, content in cases:
            with self.subTest(option=option):
                result, _ = self.oneshot(code_stream(usage_event()), args=[*option, "-p", "hi"])
                self.assertEqual((result.status, result.stdout, result.stderr), (0, content.encode(), b""),
                                 str(result))

    def test_bytes_of_a_block_stay_as_they_came(self):
        text = "```c\nint main() {\r\n\treturn '\x01';  \n}\n```"
        result, _ = self.oneshot(stream_reply(sse(chunk(text))), args=["-x", "1", "-p", "hi"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, b"int main() {\r\n\treturn '\x01';  \n}", b""), str(result))

    def test_the_file_that_artifact_n_opens(self):
        text = ("```c++\n\n  int x;\r\n\t// tab, CRLF, trailing blanks  \n\n```\nthen ```not a fence``` and\n"
                "```\n\u00e9\u20ac\U0001F600 \u2028 < & >\n```")
        copies = os.path.join(self.tmp, "copies")
        os.mkdir(copies)
        editor = write_script(os.path.join(self.tmp, "copying-editor"),
                              'cp "$1" "$E2E_COPIES/$(ls "$E2E_COPIES" | wc -l)"\n')
        run = run_lines(self.home, self.work, ["code", "/artifact 1", "/artifact 2", "/exit"],
                        [stream_reply(sse(chunk(text)))], extra_env={"EDITOR": editor, "E2E_COPIES": copies})
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        for number in (1, 2):
            with self.subTest(block=number):
                result, _ = self.oneshot(stream_reply(sse(chunk(text))), args=["-x", str(number), "-p", "code"])
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))
                self.assertEqual(result.stdout, read(os.path.join(copies, str(number - 1))))

    def test_missing_block(self):
        cases = [
            (["-x", "3"], code_stream(), b"no code block 3 in the reply (it has 2)\n"),
            (["-x", "-3"], code_stream(), b"no code block -3 in the reply (it has 2)\n"),
            (["-x", "-1"], stream_reply(sse(chunk("no code here"))), b"no code block -1 in the reply (it has 0)\n"),
        ]
        for option, reply, stderr in cases:
            with self.subTest(option=option):
                result, _ = self.oneshot(reply, args=[*option, "-p", "hi"])
                self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", stderr), str(result))

    def test_notes_errors_and_the_finish_note_go_to_standard_error(self):
        self.write_file("a.txt", "abc")
        result, _ = self.oneshot(code_stream(finished("length")), args=["-x", "1", "-p", "see @a.txt"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, BLOCKS[0][1].encode(),
                          b"\x1b[2mattached a.txt (3 bytes)\x1b[0m\n[cut short: the model reached its output limit]\n"),
                         str(result))
        result, _ = self.oneshot(error_reply(400, b"bad request"), args=["-x", "1", "-p", "hi"])
        self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", b"error: HTTP 400: bad request\n"),
                         str(result))
        events = sse(chunk("```sh\nls\n```\nmore"), done=False)
        cut = Reply(headers=[("Content-Type", "text/event-stream")], pieces=[events, 0.05], cut=True)
        result, _ = self.oneshot(cut, args=["-x", "1", "-p", "hi"])
        self.assertEqual((result.status, result.stdout), (1, b""), str(result))
        self.assertTrue(result.stderr.startswith(b"error: ") and result.stderr.count(b"\n") == 1, str(result))


class CommandLineTest(ScriptCase):
    def test_refused_before_any_request(self):
        cases = [
            (["--json"], 2, b"--json requires --prompt\n" + HELP),
            (["-x", "1", "-m", "openai/gpt-5.5"], 2, b"--extract requires --prompt\n" + HELP),
            (["--json", "-x", "1", "-p", "hi"], 2, b"--json and --extract cannot be used together\n" + HELP),
            (["-p", "hi", "--extract=1", "-json=true", "--help"], 2,
             b"--json and --extract cannot be used together\n" + HELP),
            (["-p", "hi", "-x", "0"], 2,
             b'invalid value "0" for flag -x: code blocks are numbered from 1, or from -1 for the last\n' + HELP),
            (["-p", "hi", "--extract", "last"], 2, b'invalid value "last" for flag -extract: parse error\n' + HELP),
            (["-p", "hi", "-x"], 2, b"flag needs an argument: -x\n" + HELP),
            (["-p", "hi", "--json=2"], 2, b'invalid boolean value "2" for -json: parse error\n' + HELP),
            (["-m", IMAGE_MODEL, "-p", "hi", "-o", "a.png", "-x", "1"], 1,
             b"--extract cannot be used with an image model\n"),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                result, requests = self.oneshot(args=args)
                self.assertEqual((result.status, result.stdout, result.stderr), (status, b"", stderr), str(result))
                self.assertEqual(requests, [])

    def test_switched_off_and_help_and_version_first(self):
        result, _ = self.oneshot(stream_reply(sse(chunk("plain"))), args=["--json=false", "-p", "hi"])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"plain\n", b""), str(result))
        for args, out, err in [(["--json", "--version"], b"nusk v002\n", b""), (["-x", "1", "--help"], b"", HELP)]:
            result, _ = self.oneshot(args=args)
            self.assertEqual((result.status, result.stdout, result.stderr), (0, out, err), str(result))


if __name__ == "__main__":
    unittest.main()
