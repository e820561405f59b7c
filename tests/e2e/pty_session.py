"""Drives nusk on a pseudo-terminal, as a user at a keyboard would.

Standard input and standard output are the same pseudo-terminal, which is
also the program's controlling terminal, so the line editor is active and
Ctrl-C typed on it reaches the program as an interrupt. Standard error stays
a pipe and is collected separately.

Output post-processing is switched off on the terminal (no "\\n" to "\\r\\n"
mapping), so the bytes read back are the bytes that were written.

    with PtySession(["-m", "perplexity/sonar"], env=..., cwd=...) as s:
        s.expect(b"perplexity/sonar> ")
        s.send(b"hello\\r")
        s.expect(re.compile(rb"\\[cancelled\\]\\n"), timeout=10)
        s.eof()
        self.assertEqual(s.wait(), 0)

expect() reads incrementally: each call looks only at the output after the
end of the previous match and moves past its own match.
"""

from __future__ import annotations

import errno
import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
from typing import Sequence, Union

from harness import Arg, binary

# Run in the child between fork and the program: it is a session leader there
# (start_new_session), so it can take the terminal on standard input as its
# controlling terminal, which makes the terminal's interrupt character reach
# it. Then it becomes the program.
_LAUNCHER = (
    "import fcntl, os, sys, termios\n"
    "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
    "os.execv(sys.argv[1], sys.argv[1:])\n"
)

Pattern = Union[bytes, "re.Pattern[bytes]"]


class PtySession:
    def __init__(self, args: Sequence[Arg], *, env: dict, cwd: str, columns: int = 132, rows: int = 40,
                 program: str | None = None, pixels: tuple[int, int] = (0, 0)):
        """pixels: the window's width and height in pixels, as a terminal
        that reports them sets them (0: not reported)."""
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~(termios.OPOST | termios.ONLCR)
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, *pixels))
        self._master = master
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._out_closed = False
        self._pos = 0
        self.args = list(args)
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", _LAUNCHER, program or binary(), *args],
                env=env, cwd=cwd, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                start_new_session=True)
        except BaseException:
            os.close(master)
            raise
        finally:
            os.close(slave)
        self._readers = [
            threading.Thread(target=self._read_output, daemon=True),
            threading.Thread(target=self._read_errors, daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    # -- reading -----------------------------------------------------------
    def _read_output(self):
        while True:
            try:
                data = os.read(self._master, 65536)
            except OSError as e:  # EIO: the last holder of the terminal closed it
                if e.errno not in (errno.EIO, errno.EBADF):
                    raise
                data = b""
            with self._cond:
                if data:
                    self._out += data
                else:
                    self._out_closed = True
                self._cond.notify_all()
            if not data:
                return

    def _read_errors(self):
        for data in iter(lambda: self.proc.stderr.read1(65536), b""):
            with self._cond:
                self._err += data
                self._cond.notify_all()

    @property
    def output(self) -> bytes:
        """Everything the program wrote to the terminal so far."""
        with self._cond:
            return bytes(self._out)

    @property
    def stderr(self) -> bytes:
        with self._cond:
            return bytes(self._err)

    @property
    def position(self) -> int:
        """Offset in output just past the last match of expect()."""
        return self._pos

    def expect(self, pattern: Pattern, timeout: float = 10.0) -> "re.Match[bytes]":
        """Waits until pattern (literal bytes or a compiled regular expression)
        shows up in the output after the previous match; returns the match,
        whose positions are offsets in output."""
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, bytes) else pattern
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                match = regex.search(self._out, self._pos)
                if match:
                    self._pos = match.end()
                    return match
                left = deadline - time.monotonic()
                if self._out_closed or left <= 0:
                    why = "the terminal was closed" if self._out_closed else f"nothing matched within {timeout}s"
                    raise AssertionError(
                        f"waiting for {regex.pattern!r}: {why}\n"
                        f"output after the last match: {bytes(self._out[self._pos:])!r}\n"
                        f"stderr: {bytes(self._err)!r}")
                self._cond.wait(min(left, 0.5))

    def since(self, start: int) -> bytes:
        """The output from offset start up to the end of the last match."""
        with self._cond:
            return bytes(self._out[start:self._pos])

    # -- typing ------------------------------------------------------------
    def send(self, data: bytes):
        os.write(self._master, data)

    def resize(self, columns: int, rows: int = 40):
        """Sets the terminal's size, as a resized window would."""
        fcntl.ioctl(self._master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def interrupt(self):
        """Ctrl-C."""
        self.send(b"\x03")

    def eof(self):
        """Ctrl-D."""
        self.send(b"\x04")

    # -- ending ------------------------------------------------------------
    def wait(self, timeout: float = 10.0) -> int:
        """Waits for the program to exit and for its output to be read; returns
        its exit status (negative for a signal, as subprocess reports it)."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(
                f"nusk {self.args!r} did not exit within {timeout}s\n"
                f"output after the last match: {self.output[self._pos:]!r}\nstderr: {self.stderr!r}") from None
        for reader in self._readers:
            reader.join(timeout)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        for reader in self._readers:
            reader.join(5)
        try:
            os.close(self._master)
        except OSError:
            pass
        self.proc.stderr.close()

    def __enter__(self) -> "PtySession":
        return self

    def __exit__(self, *exc):
        self.close()


def session_env(env: dict, home: str, term: str = "dumb") -> dict:
    """The environment of harness.make_env for a terminal session: an empty
    ~/.inputrc, so that no line-editor settings of the machine apply, and TERM."""
    inputrc = os.path.join(home, ".inputrc")
    if not os.path.exists(inputrc):
        open(inputrc, "wb").close()
    return {**env, "TERM": term}
