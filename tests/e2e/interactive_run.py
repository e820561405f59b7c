"""Shared pieces for the session-file, editor and completion tests.

run_lines() runs the interactive mode with a script of lines on standard
input, like the pipe tests do, and can also set the program's umask and a
limit on the size of the files it writes (with SIGXFSZ ignored, so that a
write past the limit fails with EFBIG, as on a full disk, instead of killing
the program).
"""

from __future__ import annotations

import os
import stat
import subprocess
import sys
from typing import Sequence

from fake_service import FakeService, Reply, chunk, sse, stream_reply, usage_chunk
from harness import Result, binary, make_env
from interactive_output import normalize

# Started in place of the program: sets the umask and the file size limit,
# then becomes the program.
_LAUNCHER = (
    "import os, resource, signal, sys\n"
    "umask, fsize = sys.argv[1], sys.argv[2]\n"
    "if umask != '-': os.umask(int(umask, 8))\n"
    "if fsize != '-':\n"
    "    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
    "    resource.setrlimit(resource.RLIMIT_FSIZE, (int(fsize), int(fsize)))\n"
    "os.execv(sys.argv[3], sys.argv[3:])\n"
)


def reply(text: str | None, *, model: str = "openai/gpt-4o", usage=None) -> Reply:
    """A streamed reply with one text event; usage (prompt tokens,
    completion tokens, cost) adds the final usage event, naming the same
    model."""
    events = [chunk(text, model=model)]
    if usage is not None:
        event = usage_chunk(*usage)
        event["model"] = model
        events.append(event)
    return stream_reply(sse(*events))


def msg(role: str, content) -> dict:
    return {"role": role, "content": content}


class Run:
    """What one run gave: the result (standard output normalized), the raw
    standard output and the requests the service received."""

    def __init__(self, result: Result, raw: bytes, requests: list):
        self.result = result
        self.raw = raw
        self.requests = requests

    @property
    def bodies(self) -> list:
        return [r.body for r in self.requests]


def run_lines(home: str, cwd: str, lines: Sequence, replies=(), args=(), extra_env: dict | None = None,
              umask: int | None = None, fsize: int | None = None, timeout: float = 30) -> Run:
    data = b"".join((line.encode() if isinstance(line, str) else line) + b"\n" for line in lines)
    with FakeService(replies) as service:
        env = make_env(home, service.base_url, extra=extra_env)
        command = [sys.executable, "-c", _LAUNCHER, "-" if umask is None else oct(umask),
                   "-" if fsize is None else str(fsize), binary(), *args]
        proc = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError(f"nusk {list(args)!r} did not exit within {timeout}s\nstdout: {out!r}\n"
                                 f"stderr: {err!r}") from None
        requests = service.requests
    return Run(Result(proc.returncode, normalize(out), err), out, requests)


def write_script(path: str, text: str) -> str:
    """Writes an executable shell script."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, stat.S_IRWXU)
    return path


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()
