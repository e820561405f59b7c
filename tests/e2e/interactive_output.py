"""What the interactive mode prints, for building expected output.

Two parts of the output vary from run to run: how many frames the activity
spinner shows, and the duration in the statistics. normalize() replaces them
by fixed marks, after checking that they are well formed, so that the rest
can be compared byte for byte.
"""

from __future__ import annotations

import json
import re

DIM, RESET = b"\x1b[2m", b"\x1b[0m"

# Stands for one whole spinner run: "|", then "\x08" and the next frame of
# "|/-\" any number of times, then "\x08 \x08" erasing it.
SPIN = b"<spinner>"
# Stands for the duration of the last request in a "last:" line.
SECS = b"<secs>"

_FRAMES = b"|/-\\"
_SPINNER = re.compile(rb"\|(?:\x08[|/\\-])*\x08 \x08")
_LAST_LINE = re.compile(rb"(last:    in [0-9,]+  out [0-9,]+  \$[0-9]+\.[0-9]{4}  )([0-9]+\.[0-9])s")


def prompt(model: str = "openrouter/auto") -> bytes:
    return model.encode() + b"> "


def _spinner(match: "re.Match[bytes]") -> bytes:
    run = match.group(0)
    frames = run[:1] + run[2:-3:2]
    if all(frames[i] == _FRAMES[i % 4] for i in range(len(frames))):
        return SPIN
    return run  # frames out of order: left as they are, so the comparison fails


def normalize(out: bytes) -> bytes:
    """out with spinner runs replaced by SPIN and last-request durations by SECS."""
    return _LAST_LINE.sub(lambda m: m.group(1) + SECS + b"s", _SPINNER.sub(_spinner, out))


def durations(out: bytes) -> list[float]:
    """The durations, in seconds, of the "last:" lines in out."""
    return [float(m.group(2)) for m in _LAST_LINE.finditer(out)]


def stats(last: str, session: str) -> bytes:
    """The two dim statistics lines; "{secs}" in last stands for the duration."""
    return DIM + last.replace("{secs}", SECS.decode()).encode() + b"\n" + session.encode() + RESET + b"\n"


def attached(path: str | bytes, size: int) -> bytes:
    path = path.encode() if isinstance(path, str) else path
    return DIM + b"attached " + path + f" ({size} bytes)".encode() + RESET + b"\n"


def not_found(path: str) -> bytes:
    return DIM + f"file '{path}': not found".encode() + RESET + b"\n"


def encode(value) -> bytes:
    """Compact JSON as the program writes it: non-ASCII as UTF-8, and <, >
    and & escaped (the values used here hold these characters only inside
    strings)."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").encode()


def record(role: str, content: str, model: str | None = None) -> bytes:
    """One line of a record file, as the program writes it."""
    value = {"role": role, "content": content}
    if model:
        value["model"] = model
    return encode(value) + b"\n"


def request_body(messages: list, model: str = "openrouter/auto") -> bytes:
    """The exact request body for a message list."""
    return encode({"messages": messages, "model": model, "provider": {"zdr": True}, "stream": True,
                   "usage": {"include": True}})


def user(content) -> dict:
    return {"role": "user", "content": content}


def assistant(content) -> dict:
    return {"role": "assistant", "content": content}


def text_part(text: str) -> dict:
    return {"type": "text", "text": text}
