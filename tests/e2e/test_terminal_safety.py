"""Nothing from outside steers the terminal.

One hostile payload (CSI, OSC 0, 8 and 52 ended by BEL and by ST, DCS, APC
"ESC _ G", U+009B in UTF-8, a raw 0x9B byte) is sent through every place
where nusk shows text that came from the network or from a file, with
standard output (and, for the one-shot mode, standard error) on a
pseudo-terminal. No ESC, no BEL, no other C0 control, no C1 control
(U+0080..U+009F) and no raw byte 0x80..0x9F outside UTF-8 that came from
outside may reach the terminal.

Each text sent is framed by markers of its own ("{{N:" and ":N}}"), so the
check looks only at what came from outside: nusk's own sequences (dim
styling, the line editor's drawing, the bell) stand outside the markers.
A place that shows the text must show every marker; a place that leaves
such text out (model identifiers, completion candidates) must show none,
and shows a plain name sent beside it, so that the place is known to work.

PLACES is the table: a new place where outside text is shown is one row.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from typing import Callable, Sequence

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import IMAGE_MODELS, KEPT_FIELDS, KEY, TEXT_MODELS, FakeService, Reply, usage_chunk  # noqa: E402
from harness import UNSET, NuskCase, make_env, run_pty  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASH_COMPLETION = os.path.join(SOURCE, "completions", "nusk.bash")
ZSH_COMPLETION = os.path.join(SOURCE, "completions", "_nusk")

# The hostile payload, one piece per way of steering a terminal. Text is str; the raw byte 0x9B
# is the surrogate escape "\udc9b", written back as that byte (encode_raw). No piece holds white
# space or "/", so that each can be a file name and a word of a prompt.
PIECES = [
    "\x1b[31m",                                       # CSI
    "\x1b]0;title\x07",                               # OSC 0 (window title), BEL
    "\x1b]0;title\x1b\\",                             # OSC 0, ST
    "\x1b]8;;https:x.test\x07link\x1b]8;;\x07",       # OSC 8 (hyperlink), BEL
    "\x1b]8;;https:x.test\x1b\\link\x1b]8;;\x1b\\",   # OSC 8, ST
    "\x1b]52;c;aGk=\x07",                             # OSC 52 (clipboard write), BEL
    "\x1b]52;c;aGk=\x1b\\",                           # OSC 52, ST
    "\x1bPq#0;2;0;0;0\x1b\\",                         # DCS (sixel)
    "\x1b_Ga=T,f=100;AAAA\x1b\\",                     # APC, Kitty graphics
    "\u009b31m",                                      # U+009B (CSI) in UTF-8
    "\udc9b31m",                                      # a raw 8-bit CSI byte, invalid UTF-8
]
PAYLOAD = "".join(PIECES)
# A name without controls, sent beside the hostile ones where those are left out.
PLAIN = "zz-plain-name"


def encode_raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def jsonb(value) -> bytes:
    """Compact JSON whose strings are written as they are (raw bytes stay raw)."""
    return encode_raw(json.dumps(value, separators=(",", ":"), ensure_ascii=False))


def marked(number: int, text: str) -> str:
    return "{{%d:%s:%d}}" % (number, text, number)


def stream(*events: dict) -> Reply:
    body = b"".join(b"data: " + jsonb(e) + b"\n\n" for e in events) + b"data: [DONE]\n\n"
    return Reply(headers=[("Content-Type", "text/event-stream")], pieces=[body])


def text_event(content=None, *, reasoning=None, annotations=None, model="openai/gpt-4o") -> dict:
    delta: dict = {"role": "assistant", "content": content}
    if reasoning is not None:
        delta["reasoning"] = reasoning
    if annotations is not None:
        delta["annotations"] = annotations
    return {"id": "gen-1", "object": "chat.completion.chunk", "created": 1700000000, "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}


def reply(content: str, **kw) -> Reply:
    return stream(text_event(content, **kw), usage_chunk())


def plain_reply() -> Reply:
    return reply("fine")


def list_answer(ids: Sequence[str]) -> Reply:
    rows = [{"id": i, "name": "Vendor: Model", "context_length": 1000,
             "pricing": {"prompt": "0.000001", "completion": "0.000001"}} for i in ids]
    return Reply(headers=[("Content-Type", "application/json")], pieces=[jsonb({"data": rows})], framing="length")


USAGE = {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15, "cost": 0.0004}


def record_file(first_prompt: str, model: str, code: str = "x") -> bytes:
    """A record file: one user message and one answer by `model`."""
    return (jsonb({"role": "user", "content": first_prompt}) + b"\n"
            + jsonb({"role": "assistant", "content": "Here:\n```sh\n" + code + "\n```", "model": model,
                     "usage": USAGE, "time": "2027-01-02T03:04:05Z"}) + b"\n")


def code_blocks(texts: Sequence[str]) -> str:
    return "\n".join("```sh\n" + t + "\nmore\n```" for t in texts)


def forbidden(segment: bytes) -> list[str]:
    """The characters of a segment that could steer a terminal."""
    found = []
    for ch in segment.decode("utf-8", "surrogateescape"):
        code = ord(ch)
        if (code < 0x20 and ch not in "\t\n\r") or code == 0x7F or 0x80 <= code <= 0x9F \
                or 0xDC80 <= code <= 0xDC9F:
            found.append(ch)
    return found


def segments(output: bytes, number: int) -> list[bytes]:
    """What follows each opening marker of text `number`: up to its closing marker, or to the end
    of the line where the text was cut."""
    opening, closing = b"{{%d:" % number, b":%d}}" % number
    found = []
    start = output.find(opening)
    while start != -1:
        end_of_line = output.find(b"\n", start)
        end_of_line = len(output) if end_of_line == -1 else end_of_line
        close = output.find(closing, start, end_of_line)
        found.append(output[start + len(opening):end_of_line if close == -1 else close])
        start = output.find(opening, start + 1)
    return found


@dataclass
class Place:
    name: str
    # Runs nusk so that the texts are shown (or left out); returns what reached the terminal.
    run: Callable[["TerminalSafetyTest", list], bytes]
    # Whether the place shows outside text (made inert), or leaves it out.
    shows: bool = True
    # One text per piece of the payload, where a place cuts text short or where one steering piece
    # would hide what another does (a row with an ESC is left out whatever else it holds).
    per_piece: bool = False
    # Texts whose bytes the way in cannot carry leave out the raw byte (JSON that a strict reader
    # would refuse whole).
    unicode_only: bool = False
    # Something the place must show besides, so that a place that shows nothing fails.
    also: bytes | None = None


def model_listing(command: str) -> Callable:
    def run(test: "TerminalSafetyTest", texts: list) -> bytes:
        answer = list_answer(test.hostile_ids(texts))
        return test.interactive([command], lists={TEXT_MODELS: answer, IMAGE_MODELS: list_answer([])})
    return run


def toolless_model(test: "TerminalSafetyTest", texts: list) -> bytes:
    """"/web on" with listed models whose rows take no tools: the line before the request names the
    chosen one; the hostile identifiers, left out of the list, are never shown."""
    rows = [{"id": i, "name": "Vendor: Model", "context_length": 1000, "supported_parameters": ["temperature"]}
            for i in test.hostile_ids(texts)]
    answer = Reply(headers=[("Content-Type", "application/json")], pieces=[jsonb({"data": rows})], framing="length")
    return test.interactive(["/web on", "/models all", "/model " + PLAIN, "hi"], [plain_reply()],
                            lists={TEXT_MODELS: answer, IMAGE_MODELS: list_answer([])})


def chat_picture(test: "TerminalSafetyTest", texts: list) -> bytes:
    """A picture from a chat model that draws, on a Kitty terminal: what came in its place of the
    base64 text stays inside the picture's sequences, made inert."""
    rows = [{"id": "zz/painter", "name": "Vendor: Painter", "context_length": 1000,
             "architecture": {"output_modalities": ["image", "text"]}}]
    answer = Reply(headers=[("Content-Type", "application/json")], pieces=[jsonb({"data": rows})], framing="length")
    event = text_event("")
    event["choices"][0]["delta"]["images"] = [{"type": "image_url",
                                               "image_url": {"url": "data:image/png;base64,iVBO" + texts[0]}}]
    return test.interactive(["/model zz/painter", "draw"], [stream(text_event("Here: "), event, usage_chunk())],
                            lists={TEXT_MODELS: answer, IMAGE_MODELS: list_answer([])}, NUSK_FORCE_KITTY="1")


def cached_listing(test: "TerminalSafetyTest", texts: list) -> bytes:
    """A fresh model list cache, read by "/models all" (the service is not asked)."""
    cache_home = os.path.join(test.home, "cache")
    os.makedirs(os.path.join(cache_home, "nusk"), exist_ok=True)
    service = FakeService().start()
    test.addCleanup(service.stop)
    rows = [{"id": i, "name": "Vendor: Model", "context_length": 1000,
             "pricing": {"prompt": "0.000001", "completion": "0.000001"}} for i in test.hostile_ids(texts)]
    # Naming every field nusk keeps, so that the cache is complete and no fetch is made.
    cache = {"version": 1, "base": service.base_url, "fetched": int(time.time()), "fields": KEPT_FIELDS,
             "text": {"data": rows}, "image": {"data": []}}
    test.write_bytes(os.path.join(cache_home, "nusk", "models.json"), jsonb(cache) + b"\n")
    output = test.interactive(["/models all"], service=service, XDG_CACHE_HOME=cache_home)
    test.assertEqual(service.list_requests, [], "the cache answered")
    return output


def sessions_saved_and_loaded(test: "TerminalSafetyTest", texts: list) -> bytes:
    """-S names a folder with the payload in its name: "saved ...", "loaded ...", and the errors
    of both (a folder where the transcript should be; a session that is not there)."""
    folder = texts[0]
    test.folder(folder)
    test.folder(folder + "-bad")
    os.mkdir(os.path.join(test.work, folder + "-bad", "s.txt"))
    return test.interactive(["hello", "/save-session s", "/load-session s", "/load-session missing"],
                            [plain_reply()], args=["-S", folder]) + \
        test.interactive(["hello", "/save-session s"], [plain_reply()], args=["-S", folder + "-bad"])


def loaded_prompt(test: "TerminalSafetyTest", texts: list) -> bytes:
    sessions = test.folder("sess")
    test.write_bytes(os.path.join(sessions, "s.jsonl"), record_file("hi", texts[0]))
    return test.interactive(["/load-session s", "/model"], args=["-S", "sess"])


def refused_loaded_model(test: "TerminalSafetyTest", texts: list) -> bytes:
    sessions = test.folder("sess")
    test.write_bytes(os.path.join(sessions, "s.jsonl"), record_file("hi", texts[0]))
    return test.interactive(["/load-session s", "hello"], args=["-S", "sess"], NUSK_MAX_COST="1")


def usage_key_error(test: "TerminalSafetyTest", texts: list) -> bytes:
    service = FakeService([]).start()
    test.addCleanup(service.stop)
    service.gets[KEY] = [Reply(status=401, headers=[("Content-Type", "text/plain")], pieces=[encode_raw(texts[0])],
                               framing="length")]
    return test.interactive(["/usage"], service=service)


def system_file(test: "TerminalSafetyTest", texts: list) -> bytes:
    """"/system" shows a system prompt that attached a file."""
    test.write_bytes(os.path.join(test.work, "s.txt"), encode_raw(texts[0]))
    return test.interactive(["/system Use @s.txt", "/system"])


def titled_kept(test: "TerminalSafetyTest", texts: list) -> bytes:
    """A title from a kept conversation's data file, in "/resume" and "/resume WORD"."""
    test.kept("plain", "openai/gpt-4o")
    test.write_bytes(os.path.join(test.home, "state", "nusk", "conversations", "20270102-030405.data"),
                     jsonb({"model": "openai/gpt-4o", "title": "Title " + texts[0]}) + b"\n")
    return test.interactive(["/resume", "/resume title"])


def searched(test: "TerminalSafetyTest", texts: list) -> bytes:
    """"/search": the matching line of a kept conversation, the title of another, a session file's."""
    test.kept("findme " + texts[0], "openai/gpt-4o")
    conversations = os.path.join(test.home, "state", "nusk", "conversations")
    test.write_bytes(os.path.join(conversations, "20270102-030406.jsonl"), record_file("findme", "openai/gpt-4o"))
    test.write_bytes(os.path.join(conversations, "20270102-030406.data"),
                     jsonb({"title": "Title " + texts[0]}) + b"\n")
    test.write_bytes(os.path.join(test.work, "s.jsonl"), record_file("findme again " + texts[0], "openai/gpt-4o"))
    return test.interactive(["/search findme"])


def completed_titles(test: "TerminalSafetyTest", texts: list) -> bytes:
    """Tab after "/resume" offers the words of kept titles, never one holding a control."""
    conversations = os.path.join(test.home, "state", "nusk", "conversations")
    os.makedirs(conversations, exist_ok=True)
    for i, text in enumerate(texts + ["plain"]):
        name = f"20270102-0304{i:02d}"
        test.write_bytes(os.path.join(conversations, name + ".jsonl"), record_file("q", "openai/gpt-4o"))
        test.write_bytes(os.path.join(conversations, name + ".data"), jsonb({"title": "zz" + text}) + b"\n")
    return test.interactive([(b"/resume zz\t\t", True)])


def shown_loaded(test: "TerminalSafetyTest", texts: list) -> bytes:
    """"/show all" prints a loaded conversation's prompt, reply and other messages."""
    sessions = test.folder("sess")
    data = b"".join(jsonb(m) + b"\n" for m in [
        {"role": "user", "content": texts[0]}, {"role": "assistant", "content": texts[0], "model": "openai/gpt-4o"},
        {"role": "tool", "content": texts[0]}])
    test.write_bytes(os.path.join(sessions, "s.jsonl"), data)
    return test.interactive(["/load-session s", "/show all"], args=["-S", "sess"])


def undone_prompt(test: "TerminalSafetyTest", texts: list) -> bytes:
    """"/undo" puts a loaded prompt back on the line: the line editor draws it."""
    sessions = test.folder("sess")
    test.write_bytes(os.path.join(sessions, "s.jsonl"), record_file(texts[0], "openai/gpt-4o"))
    return test.interactive(["/load-session s", (b"/undo\r", re.compile(rb"\n[^\n]*> [^\n]+$"))], args=["-S", "sess"])


def loaded_artifacts(test: "TerminalSafetyTest", texts: list) -> bytes:
    sessions = test.folder("sess")
    data = jsonb({"role": "user", "content": "code"}) + b"\n" + jsonb(
        {"role": "assistant", "content": code_blocks(texts), "model": "openai/gpt-4o",
         "time": "2027-01-02T03:04:05Z"}) + b"\n"
    test.write_bytes(os.path.join(sessions, "s.jsonl"), data)
    return test.interactive(["/load-session s", "/artifacts"], args=["-S", "sess"])


def resumed(test: "TerminalSafetyTest", texts: list) -> bytes:
    test.kept(texts[0], texts[0])
    return test.interactive(["/resume", "/resume 1", "/model"])


def continued_state(test: "TerminalSafetyTest", texts: list, records: bytes) -> str:
    """A state folder with the payload in its name, holding one kept conversation."""
    state = os.path.join(test.home, texts[0])
    conversations = os.path.join(state, "nusk", "conversations")
    os.makedirs(conversations)
    test.write_bytes(os.path.join(conversations, "20270102-030405.jsonl"), records)
    return state


def continued(test: "TerminalSafetyTest", texts: list) -> bytes:
    """-c: the "loaded ... from PATH" line at start-up, and the model of the records in the prompt."""
    state = continued_state(test, texts, record_file("hi", texts[0]))
    return test.interactive(["/model"], args=["-c"], XDG_STATE_HOME=state)


def continued_oneshot(test: "TerminalSafetyTest", texts: list) -> bytes:
    """-c -p: a kept conversation that cannot be read, named on standard error."""
    state = continued_state(test, texts, jsonb({"role": "user", "content": "hi"}) + b"\nnot json\n")
    return test.oneshot(["-c", "-p", "hi"], XDG_STATE_HOME=state)


def completed_sessions(test: "TerminalSafetyTest", texts: list) -> bytes:
    sessions = test.folder("sess")
    for name in [t for t in texts] + [PLAIN]:
        test.write_bytes(os.path.join(sessions, "zz" + name + ".jsonl"), b"")
    return test.interactive([(b"/load-session zz\t\t", True)], args=["-S", "sess"])


def completed_files(test: "TerminalSafetyTest", texts: list) -> bytes:
    for name in [t for t in texts] + [PLAIN]:
        test.write_bytes(os.path.join(test.work, "zz" + name), b"x")
    return test.interactive([(b"see @zz\t\t", True)])


def completed_spaced_files(test: "TerminalSafetyTest", texts: list) -> bytes:
    """Names with a space, completed inside an open quote."""
    for name in [t for t in texts] + [PLAIN]:
        test.write_bytes(os.path.join(test.work, "zz " + name), b"x")
    return test.interactive([(b'see @"zz \t\t', True)])


def completed_home_paths(command: str):
    """Tab after COMMAND ~/zz: the names of the home folder."""
    def run(test: "TerminalSafetyTest", texts: list) -> bytes:
        for name in [t for t in texts] + [PLAIN]:
            test.write_bytes(os.path.join(test.home, "zz" + name + ".jsonl"), b"")
        return test.interactive([(command.encode() + b" ~/zz\t\t", True)])
    return run


def completed_models(test: "TerminalSafetyTest", texts: list) -> bytes:
    answer = list_answer(test.hostile_ids(texts))
    return test.interactive(["/models all", (b"/model zz\t\t", True)],
                            lists={TEXT_MODELS: answer, IMAGE_MODELS: list_answer([])})


def json_reply(test: "TerminalSafetyTest", texts: list) -> bytes:
    """One JSON object on the terminal, with the text from outside in each of its strings."""
    name = texts[0] + ".txt"
    test.write_bytes(os.path.join(test.work, name), b"x")
    return test.oneshot(["--json", "-p", "see @" + name], [stream(text_event(
        code_blocks(texts), model="zz/" + texts[0],
        annotations=[{"type": "url_citation", "url_citation": {"url": "https://e.test/" + texts[0], "title": texts[0]}}]),
        {**usage_chunk(), "model": "zz/" + texts[0]})])


def attached_file(test: "TerminalSafetyTest", texts: list) -> bytes:
    """The one-shot mode, where a script may pass any file's name (notes on standard error)."""
    name = texts[0] + ".txt"  # a reference ends before closing brackets
    test.write_bytes(os.path.join(test.work, name), b"x")
    return test.oneshot(["-p", "see @" + name], [plain_reply()])


def attached_document(test: "TerminalSafetyTest", texts: list) -> bytes:
    """A PDF file's name in its notes: attached to the prompt, not attached to the system prompt."""
    name = texts[0] + ".pdf"
    test.write_bytes(os.path.join(test.work, name), b"%PDF-1.4\n")
    return test.oneshot(["-s", "use @" + name, "-p", "see @" + name], [plain_reply()])


def binary_file(test: "TerminalSafetyTest", texts: list) -> bytes:
    """The note on a binary file that is not attached."""
    name = texts[0] + ".bin"
    test.write_bytes(os.path.join(test.work, name), b"\x00")
    return test.oneshot(["-p", "see @" + name], [plain_reply()])


def changed_while_sent(test: "TerminalSafetyTest", texts: list) -> bytes:
    """The error naming a one-shot attachment that changed between two tries, on standard error."""
    name = texts[0] + ".txt"
    path = os.path.join(test.work, name)
    test.write_bytes(path, b"x")
    service = FakeService([Reply(status=503, headers=[("Content-Type", "text/plain"), ("Retry-After", "1")],
                                 pieces=[b"busy"], framing="length"), plain_reply()]).start()
    test.addCleanup(service.stop)

    def change():
        service.wait_requests(1)
        test.write_bytes(path, b"xy")
    changer = threading.Thread(target=change, daemon=True)
    changer.start()
    environment = make_env(test.home, service.base_url, extra={"NUSK_WRAP_WIDTH": "1000"})
    shown = run_pty([encode_raw(a) for a in ["-p", "see @" + name]], env=environment, cwd=test.work, columns=1000,
                    stderr_too=True).stdout
    changer.join(10)
    return shown


def quoted_missing(test: "TerminalSafetyTest", texts: list) -> bytes:
    """The "not found" note of a quoted name with a space."""
    return test.oneshot(["-p", 'see @"%s gone"' % texts[0]], [plain_reply()])


def toml_string(text: str) -> str:
    """A TOML basic string holding `text` (its escapes are JSON's, which TOML reads the same)."""
    return json.dumps(text)


def config_listing(test: "TerminalSafetyTest", texts: list) -> bytes:
    """"/config" shows the values of the config file (the texts joined into one)."""
    path = os.path.join(test.home, "config.toml")
    text = toml_string("".join(texts))
    test.write_bytes(path, ("system = %s\nsession_dir = %s\n" % (text, text)).encode())
    return test.interactive(["/config"], NUSK_CONFIG=path)


def config_error(test: "TerminalSafetyTest", texts: list) -> bytes:
    """A key of the config file named in its error line, on standard error."""
    path = os.path.join(test.home, "config.toml")
    test.write_bytes(path, ("%s = 1\n" % toml_string("".join(texts))).encode())
    return test.oneshot(["-p", "hi"], NUSK_CONFIG=path)


def template_names(test: "TerminalSafetyTest", texts: list) -> bytes:
    """The names of the config file's templates, listed after an unknown one on standard error."""
    path = os.path.join(test.home, "config.toml")
    test.write_bytes(path, "".join("[templates.%s]\n" % toml_string(t) for t in texts).encode())
    return test.oneshot(["-t", "nope"], NUSK_CONFIG=path)


def unavailable(texts: list) -> Reply:
    """A refusal whose availability code names a model to try."""
    body = {"error": {"code": 404, "message": "no endpoint", "availability": {
        "code": "no_endpoints", "fallback_models": [texts[0]]}}}
    return Reply(status=404, headers=[("Content-Type", "application/json")], pieces=[jsonb(body)], framing="length")


def html_page(texts: list) -> Reply:
    return Reply(status=500, headers=[("Content-Type", "text/html")],
                 pieces=[b"<html><head><title>" + encode_raw(texts[0]) + b"</title></head></html>"], framing="length")


def failed_list(texts: list) -> Reply:
    return Reply(status=500, headers=[("Content-Type", "text/plain")], pieces=[encode_raw(texts[0])],
                 framing="length")


def list_fetch_hint_at_start_up(test: "TerminalSafetyTest", texts: list) -> bytes:
    """-m with a model only the list could know, the list's fetch failing: standard error."""
    service = FakeService().start()
    test.addCleanup(service.stop)
    service.lists[TEXT_MODELS] = failed_list(texts)
    environment = make_env(test.home, service.base_url, extra={"NUSK_WRAP_WIDTH": "1000"})
    output = run_pty(["-m", "zz/unknown", "-p", "hi"], env=environment, cwd=test.work, columns=1000,
                     stderr_too=True).stdout
    test.assertIn(b"unknown model: zz/unknown\n", output)
    return output


PLACES = [
    Place("reply", lambda t, x: t.interactive(["hi"], [reply("said " + x[0])])),
    Place("reasoning", lambda t, x: t.interactive(["hi"], [stream(text_event(None, reasoning=x[0]),
                                                                  text_event("done"), usage_chunk())])),
    Place("citation title", lambda t, x: t.interactive(["hi"], [reply("cited", annotations=[
        {"type": "url_citation", "url_citation": {"url": "https://e.test/", "title": x[0]}}])])),
    Place("citation url", lambda t, x: t.interactive(["hi"], [reply("cited", annotations=[
        {"type": "url_citation", "url_citation": {"url": "https://e.test/" + x[0], "title": "T"}}])])),
    Place("error body", lambda t, x: t.interactive(["hi"], [Reply(
        status=400, headers=[("Content-Type", "text/plain")], pieces=[encode_raw(x[0])], framing="length")])),
    Place("error body, one-shot standard error", lambda t, x: t.oneshot(["-p", "hi"], [Reply(
        status=400, headers=[("Content-Type", "text/plain")], pieces=[encode_raw(x[0])], framing="length")])),
    Place("error event", lambda t, x: t.interactive(["hi"], [stream(text_event("part "),
                                                                    {"error": {"message": x[0], "code": 502}})])),
    Place("hint: the models to try", lambda t, x: t.interactive(["hi"], [unavailable(x)]),
          also=b"no provider serves this model now; try: "),
    Place("hint: the models to try, one-shot standard error", lambda t, x: t.oneshot(["-p", "hi"], [unavailable(x)]),
          also=b"no provider serves this model now; try: "),
    Place("hint: an HTML page's title", lambda t, x: t.interactive(["hi"], [html_page(x)]),
          also=b"the service answered with a web page: "),
    Place("hint: the models to try after an error event", lambda t, x: t.interactive(["hi"], [stream(
        {"error": {"code": "capacity_exhausted", "message": "busy", "fallback_models": [x[0]]}})]),
          also=b"at capacity now; try: "),
    Place("hint: the model list that could not be fetched", lambda t, x: t.interactive(
        ["/model zz/unknown"], lists={TEXT_MODELS: failed_list(x)}),
          also=b"the service's model list could not be fetched: HTTP 500: "),
    Place("hint: the model list that could not be fetched, start-up standard error", list_fetch_hint_at_start_up,
          also=b"the service's model list could not be fetched: HTTP 500: "),
    # The notice names the status only; the body of an answer that is retried is not shown.
    Place("retry notice", lambda t, x: t.interactive(["hi"], [Reply(
        status=503, headers=[("Content-Type", "text/plain"), ("Retry-After", "0")], pieces=[encode_raw(x[0])],
        framing="length"), plain_reply()]), shows=False, also=b"retrying in "),
    Place("/artifacts of a reply", lambda t, x: t.interactive(["hi", "/artifacts"], [reply(code_blocks(x))]),
          per_piece=True),
    Place("/artifacts of a loaded file", loaded_artifacts, per_piece=True),
    # The text itself travels only inside the base64 of OSC 52.
    Place("/copy of a code block and of the reply", lambda t, x: t.interactive(
        ["hi", "/copy", "/copy reply"], [reply(code_blocks(x))], TMUX=UNSET, STY=UNSET),
        also=b"sent the last reply to the terminal's clipboard ("),
    Place("/undo of a loaded prompt", undone_prompt),
    Place("/show of a loaded file", shown_loaded),
    Place("/resume of a titled conversation", titled_kept),
    Place("/search of kept and saved files", searched),
    Place("Tab after /resume", completed_titles, shows=False, per_piece=True, unicode_only=True,
          also=b"zzplain"),
    Place("/system of an attached file", lambda t, x: system_file(t, x)),
    Place("/models all", model_listing("/models all"), shows=False, per_piece=True, unicode_only=True,
          also=PLAIN.encode()),
    Place("/models WORD", model_listing("/models zz"), shows=False, per_piece=True, unicode_only=True,
          also=PLAIN.encode()),
    Place("/models all from the cache", cached_listing, shows=False, per_piece=True, unicode_only=True,
          also=PLAIN.encode()),
    Place("the line before a request of a model that takes no tools", toolless_model, shows=False, per_piece=True,
          unicode_only=True, also=b"[" + PLAIN.encode() + b" takes no tools: sent without web search]"),
    Place("a chat model's picture on a Kitty terminal", chat_picture),
    Place("Tab after /model", completed_models, shows=False, per_piece=True, unicode_only=True,
          also=b"/model " + PLAIN.encode()),
    Place("bash completion of -m", lambda t, x: t.shell_completion("bash", t.hostile_ids(x)), shows=False,
          per_piece=True, also=PLAIN.encode()),
    Place("zsh completion of -m", lambda t, x: t.shell_completion("zsh", t.hostile_ids(x)), shows=False,
          per_piece=True, also=PLAIN.encode()),
    Place("/resume titles and models, the prompt after /resume N", resumed),
    Place("-c: the loaded line and the prompt", continued),
    Place("-c -p: the error reading the kept file, standard error", continued_oneshot),
    Place("the prompt after /load-session", loaded_prompt),
    Place("not sent: the price of a loaded model is not known", refused_loaded_model,
          also=b"is not known, so a spending limit cannot hold"),
    Place("/usage: the error of the key's status", usage_key_error, also=b"error fetching the key's status: HTTP 401"),
    Place("attached PATH", attached_file),
    Place("attached PATH (PDF, N bytes), not attached PATH: REASON", attached_document),
    Place("not attached PATH: binary file", binary_file),
    Place("file 'QUOTED NAME': not found", quoted_missing),
    Place("PATH changed while the request was being sent", changed_while_sent),
    Place("saved and loaded lines, their errors", sessions_saved_and_loaded),
    Place("Tab after /load-session", completed_sessions, shows=False, per_piece=True,
          also=b"/load-session zz" + PLAIN.encode()),
    Place("Tab after /image-save ~/", completed_home_paths("/image-save"), shows=False, per_piece=True,
          also=b"/image-save ~/zz" + PLAIN.encode() + b".jsonl"),
    Place("Tab after /load-session ~/", completed_home_paths("/load-session"), shows=False, per_piece=True,
          also=b"/load-session ~/zz" + PLAIN.encode() + b" "),
    Place("Tab after @", completed_files, shows=False, per_piece=True, also=b"see @zz" + PLAIN.encode()),
    Place("Tab inside @\"", completed_spaced_files, shows=False, per_piece=True,
          also=PLAIN.encode() + b'"'),
    Place("--json: text, model, citations, code blocks, notes", json_reply),
    Place("--json: an error body", lambda t, x: t.oneshot(["--json", "-p", "hi"], [Reply(
        status=400, headers=[("Content-Type", "text/plain")], pieces=[encode_raw(x[0])], framing="length")])),
    Place("-x: a code block", lambda t, x: t.oneshot(["-x", "-1", "-p", "hi"], [reply(code_blocks(x))])),
    # A TOML string cannot hold a byte that is not UTF-8: the file's texts are Unicode only.
    Place("/config values from the config file", config_listing, per_piece=True, unicode_only=True),
    Place("an unknown key of the config file, one-shot standard error", config_error, per_piece=True,
          unicode_only=True, also=b": unknown key"),
    Place("the template names after an unknown one, standard error", template_names, per_piece=True,
          unicode_only=True, also=b"unknown template: nope\ntemplates: "),
    Place("reply rendered from Markdown", lambda t, x: t.interactive(["hi"], [reply("said **" + x[0] + "**")],
                                                                     NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a link's text", lambda t, x: t.interactive(["hi"], [reply(
        "[" + x[0] + "](https://h.test/p)")], NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a link's target, shown inert", lambda t, x: t.interactive(["hi"], [reply(
        "[t](https://h.test/" + x[0] + ")")], NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a link's host", lambda t, x: t.interactive(["hi"], [reply(
        "[t](https://" + x[0] + "/p)")], NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a bare URL", lambda t, x: t.interactive(["hi"], [reply("see https://h.test/" + x[0])],
                                                             NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a fence's language", lambda t, x: t.interactive(["hi"], [reply(
        "```" + x[0] + "\ncode\n```\n")], NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a code line", lambda t, x: t.interactive(["hi"], [reply(
        "```\n" + x[0] + "\n```\n")], NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a table cell", lambda t, x: t.interactive(["hi"], [reply(
        "| a | b |\n|---|---|\n| " + x[0] + " | c |\n")], NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a heading", lambda t, x: t.interactive(["hi"], [reply("# " + x[0] + "\n")], NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a list item", lambda t, x: t.interactive(["hi"], [reply("- " + x[0] + "\n")],
                                                              NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("Markdown: a quote", lambda t, x: t.interactive(["hi"], [reply("> " + x[0] + "\n")], NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("citation url as a hyperlink", lambda t, x: t.interactive(["hi"], [reply("cited", annotations=[
        {"type": "url_citation", "url_citation": {"url": "https://e.test/" + x[0], "title": "T"}}])],
        NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
    Place("citation title beside a hyperlink", lambda t, x: t.interactive(["hi"], [reply("cited", annotations=[
        {"type": "url_citation", "url_citation": {"url": "https://e.test/", "title": x[0]}}])],
        NUSK_MARKDOWN="on", NUSK_HYPERLINKS="on")),
]


class TerminalSafetyTest(NuskCase):
    # -- ways of running -------------------------------------------------------
    def interactive(self, steps: Sequence, replies=(), args=(), lists=None, cwd=None, service=None,
                    **env) -> bytes:
        """Types each step on the line editor (a line, or (keys, True) for keys followed by a
        pause and a cleared line, or (keys, pattern) for keys followed by the output the pattern
        matches and a cleared line) and waits for the next prompt; returns the terminal's bytes."""
        if service is None:
            service = FakeService(replies).start()
            self.addCleanup(service.stop)
        if lists:
            service.lists.update(lists)
        environment = session_env(make_env(self.home, service.base_url, extra={
            "NUSK_WRAP_WIDTH": "1000", "NUSK_REASONING": "on", "NUSK_RETRIES": "2", **env}), self.home)
        term = PtySession(list(args), env=environment, cwd=cwd or self.work, columns=1000)
        self.addCleanup(term.close)
        term.expect(re.compile(rb"> $"))
        # A new prompt on a line of its own, with nothing typed after it yet.
        at_prompt = re.compile(rb"\n[^\n]*> $")
        for step in steps:
            if isinstance(step, tuple):
                term.send(step[0])
                if isinstance(step[1], re.Pattern):
                    # Typed only once the line editor shows what the keys put on the line: keys
                    # that come before it reads again meet the terminal's own line editing.
                    term.expect(step[1], timeout=20)
                else:
                    time.sleep(0.6)  # what Tab shows is drawn before the line is cleared
                term.send(b"\x15\r")  # the line cleared, then Enter on it
            else:
                term.send(encode_raw(step) + b"\r")
            term.expect(at_prompt, timeout=20)
        term.eof()
        self.assertEqual(term.wait(), 0, term.stderr)
        return term.output

    def oneshot(self, args: Sequence, replies=(), **env) -> bytes:
        """Runs nusk -p with standard output and standard error on one pseudo-terminal."""
        service = FakeService(replies).start()
        self.addCleanup(service.stop)
        environment = make_env(self.home, service.base_url, extra={"NUSK_WRAP_WIDTH": "1000", **env})
        return run_pty([encode_raw(a) for a in args], env=environment, cwd=self.work, columns=1000,
                       stderr_too=True).stdout

    def shell_completion(self, shell: str, ids: Sequence[str]) -> bytes:
        """The model identifiers the bash or zsh completion offers after "-m", with a model list
        cache holding `ids`."""
        cache_home = os.path.join(self.home, "cache-" + shell)
        os.makedirs(os.path.join(cache_home, "nusk"), exist_ok=True)
        with open(os.path.join(cache_home, "nusk", "models.json"), "wb") as f:
            f.write(b'{"version":1,"base":"x","fetched":0,"text":{"data":[\n')
            f.write(b",\n".join(b'{"id":' + jsonb(i) + b',"name":"V: M"}' for i in ids))
            f.write(b'\n]},"image":{"data":[]}}\n')
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_CACHE_HOME": cache_home}
        if shell == "bash":
            script = (f". '{BASH_COMPLETION}'\nCOMP_WORDS=(nusk -m zz); COMP_CWORD=2\n"
                      "_nusk 2>/dev/null\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n")
            command = ["bash", "--norc", "--noprofile", "-c", script]
        else:
            # The candidates of the value of -m, as _nusk hands them to compadd.
            script = ("fpath=(" + os.path.dirname(ZSH_COMPLETION) + " $fpath)\n"
                      "_arguments() { state=model; return 1 }\n_wanted() { shift 3; \"$@\" }\n"
                      "compadd() { print -rl -- \"$@\" }\nautoload -Uz _nusk && _nusk\n")
            command = ["zsh", "-f", "-c", script]
        result = subprocess.run(command, env=env, capture_output=True, timeout=20)
        self.assertEqual(result.stderr, b"")
        return result.stdout

    # -- fixtures ----------------------------------------------------------------
    def folder(self, name: str) -> str:
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def write_bytes(self, path: str, data: bytes):
        with open(path, "wb") as f:
            f.write(data)

    def kept(self, first_prompt: str, model: str):
        """A kept conversation in the state folder, as an earlier run left it."""
        conversations = os.path.join(self.home, "state", "nusk", "conversations")
        os.makedirs(conversations, exist_ok=True)
        self.write_bytes(os.path.join(conversations, "20270102-030405.jsonl"), record_file(first_prompt, model))

    def hostile_ids(self, texts) -> list[str]:
        return ["zz/" + t for t in texts] + [PLAIN]

    def test_no_outside_text_steers_the_terminal(self):
        for place in PLACES:
            with self.subTest(place.name):
                # Each row starts from a home and a working folder of its own.
                row = tempfile.mkdtemp(prefix="row-", dir=self.tmp)
                self.home, self.work = os.path.join(row, "home"), os.path.join(row, "work")
                os.mkdir(self.home)
                os.mkdir(self.work)
                pieces = [p for p in PIECES if not (place.unicode_only and "\udc9b" in p)]
                texts = [marked(i, p) for i, p in enumerate(pieces)] if place.per_piece else [marked(0, PAYLOAD)]
                output = place.run(self, texts)
                for number, text in enumerate(texts):
                    found = segments(output, number)
                    if place.shows:
                        self.assertTrue(found, f"text {number} is not shown: {output!r}")
                    else:
                        self.assertEqual(found, [], f"text {number} is shown: {output!r}")
                    for segment in found:
                        self.assertEqual(forbidden(segment), [], f"text {number} reached the terminal as "
                                                                 f"{segment!r}")
                if place.also is not None:
                    self.assertIn(place.also, output)


if __name__ == "__main__":
    unittest.main()
