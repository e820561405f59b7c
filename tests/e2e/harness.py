"""Runs the nusk binary for end-to-end tests.

The binary comes from the environment variable NUSK_BIN (an absolute path).
Every run gets a controlled environment: a temporary HOME (and a state
directory inside it, for the line history and the kept conversations), the service
address of a fake service, a test key, and no proxy variables, so nothing can
leave the machine and nothing from the developer's own setup leaks in.
"""

from __future__ import annotations

import errno
import fcntl
import os
import pty
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from dataclasses import dataclass
from typing import Sequence, Union

# The service key given to the program. Distinctive, so that a test can check
# that it never shows up in anything the program prints.
TEST_KEY = "sk-or-v1-e2e-0c9f7a1b3d5e7f9a2468ace0"

# Marks "leave this variable out of the environment".
UNSET = object()

Arg = Union[str, bytes]

# Sanitizer settings are passed through so that a sanitizer build reports the
# way the developer configured it.
_PASS_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MSAN_OPTIONS", "TSAN_OPTIONS")


def binary() -> str:
    path = os.environ.get("NUSK_BIN", "")
    if not path:
        raise AssertionError(
            "NUSK_BIN is not set: point it at the nusk binary, "
            "e.g. NUSK_BIN=$PWD/build/release/nusk python3 tests/e2e/test_cli.py"
        )
    if not os.path.isabs(path):
        raise AssertionError(f"NUSK_BIN must be an absolute path, got {path!r}")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"NUSK_BIN={path!r} is not an executable file")
    return path


def free_port() -> int:
    """A loopback port on which nothing listens (bound, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes

    def __str__(self):
        def show(data: bytes) -> str:
            return repr(data) if len(data) <= 4000 else f"{data[:4000]!r}... ({len(data)} bytes)"

        return f"exit {self.status}\nstdout: {show(self.stdout)}\nstderr: {show(self.stderr)}"


def make_env(home: str, base_url: str | None, key=TEST_KEY, extra: dict | None = None) -> dict:
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": home,
        "TMPDIR": home,
        "XDG_STATE_HOME": os.path.join(home, "state"),
    }
    for name in _PASS_THROUGH:
        if name in os.environ:
            env[name] = os.environ[name]
    # Without a fake service the address still points at loopback, at a port
    # where nothing listens.
    env["NUSK_OPENROUTER_BASE_URL"] = base_url or f"http://127.0.0.1:{free_port()}"
    if key is not UNSET:
        env["NUSK_OPENROUTER_API_KEY"] = key
    for name, value in (extra or {}).items():
        if value is UNSET:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def start(args: Sequence[Arg], *, env: dict, cwd: str, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
          stdin=subprocess.DEVNULL) -> subprocess.Popen:
    return subprocess.Popen([binary(), *args], env=env, cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr)


def run(args: Sequence[Arg], *, env: dict, cwd: str, timeout: float = 20, input: bytes | None = None) -> Result:
    """Runs nusk with its output on pipes and waits for it to exit. With input,
    standard input is a pipe that delivers those bytes and then ends;
    otherwise it is the null device."""
    proc = start(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL if input is None else subprocess.PIPE)
    try:
        out, err = proc.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(
            f"nusk {list(args)!r} did not exit within {timeout}s\nstdout: {out!r}\nstderr: {err!r}"
        ) from None
    return Result(proc.returncode, out, err)


def run_pty(args: Sequence[Arg], *, env: dict, cwd: str, timeout: float = 20,
            columns: int = 132, rows: int = 40, stderr_too: bool = False) -> Result:
    """Runs nusk with standard output on a pseudo-terminal.

    Output post-processing is switched off on the terminal (no "\\n" to "\\r\\n"
    mapping), so the bytes collected are exactly the bytes the program wrote.
    Standard error stays a pipe and is returned separately, or with `stderr_too`
    goes to the same terminal (its bytes then come in stdout, in order).
    """
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~(termios.OPOST | termios.ONLCR)
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    try:
        proc = start(args, env=env, cwd=cwd, stdout=slave, stderr=slave if stderr_too else subprocess.PIPE)
    finally:
        os.close(slave)
    out = bytearray()
    err = bytearray()
    fds = {master: out}
    if proc.stderr:
        fds[proc.stderr.fileno()] = err
    deadline = time.monotonic() + timeout
    try:
        while fds:
            left = deadline - time.monotonic()
            if left <= 0:
                proc.kill()
                proc.wait()
                raise AssertionError(
                    f"nusk {list(args)!r} did not finish within {timeout}s\n"
                    f"stdout: {bytes(out)!r}\nstderr: {bytes(err)!r}"
                )
            ready, _, _ = select.select(list(fds), [], [], min(left, 0.5))
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError as e:  # EIO: the last writer of the pty closed it
                    if e.errno != errno.EIO:
                        raise
                    data = b""
                if data:
                    fds[fd] += data
                else:
                    del fds[fd]
        status = proc.wait(timeout=max(deadline - time.monotonic(), 1))
    finally:
        os.close(master)
        if proc.stderr:
            proc.stderr.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
    return Result(status, bytes(out), bytes(err))


class NuskCase(unittest.TestCase):
    """Base class: a fresh temporary HOME and working directory per test."""

    def setUp(self):
        binary()  # fail early and clearly without NUSK_BIN
        self.tmp = tempfile.mkdtemp(prefix="nusk-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.home = os.path.join(self.tmp, "home")
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.home)
        os.mkdir(self.work)

    def env(self, base_url: str | None = None, key=TEST_KEY, **extra) -> dict:
        return make_env(self.home, base_url, key, extra)

    def nusk(self, args: Sequence[Arg], *, base_url: str | None = None, key=TEST_KEY,
             extra_env: dict | None = None, timeout: float = 20, input: bytes | None = None) -> Result:
        return run(args, env=make_env(self.home, base_url, key, extra_env), cwd=self.work, timeout=timeout,
                   input=input)

    def nusk_pty(self, args: Sequence[Arg], *, base_url: str | None = None, key=TEST_KEY,
                 extra_env: dict | None = None, timeout: float = 20) -> Result:
        return run_pty(args, env=make_env(self.home, base_url, key, extra_env), cwd=self.work, timeout=timeout)

    def write_file(self, name: str, data: Union[bytes, str], base: str | None = None) -> str:
        path = os.path.join(base or self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
        return path

    def assertNoKeyLeak(self, result: Result):
        self.assertNotIn(TEST_KEY.encode(), result.stdout, "service key printed on standard output")
        self.assertNotIn(TEST_KEY.encode(), result.stderr, "service key printed on standard error")


# ---------------------------------------------------------------------------
# Listening on 127.0.0.1, for the fake services and the relay.


class KeptConversations:
    """For a NuskCase whose setUp sets self.conversations: the kept conversation files there."""

    def kept(self) -> list:
        """The kept conversation files, oldest name first."""
        if not os.path.isdir(self.conversations):
            return []
        return sorted(n for n in os.listdir(self.conversations) if n.endswith(".jsonl"))

    def read_kept(self, name: str) -> bytes:
        with open(os.path.join(self.conversations, name), "rb") as f:
            return f.read()


def listen_local(port: int = 0, reuse: bool = False) -> socket.socket:
    """A listening socket on 127.0.0.1 (port 0: any free one) whose accept()
    gives up every 50 ms, so that an accept loop notices when to stop."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if reuse:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.settimeout(0.05)
    return listener


def accept_loop(listener: socket.socket, stopping: threading.Event, on_connection):
    """Hands every connection accepted on listener to on_connection until
    stopping is set or the listener is closed."""
    while not stopping.is_set():
        try:
            conn, _ = listener.accept()
        except (socket.timeout, BlockingIOError):
            continue
        except OSError:
            return
        on_connection(conn)


# ---------------------------------------------------------------------------
# Driving the program through pipes a line at a time, for tests that must
# act between two lines (start a service, send a signal, look at /proc).


class PipedProgram:
    """The program with standard input and output on pipes; standard output
    and standard error are collected by reader threads."""

    def __init__(self, command: list, *, env: dict, cwd: str, preexec_fn=None):
        self.proc = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._closed = 0
        self._pos = 0
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self._err), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, into: bytearray):
        for data in iter(lambda: stream.read1(65536), b""):
            with self._cond:
                into += data
                self._cond.notify_all()
        with self._cond:
            self._closed += 1
            self._cond.notify_all()

    @property
    def output(self) -> bytes:
        with self._cond:
            return bytes(self._out)

    @property
    def stderr(self) -> bytes:
        with self._cond:
            return bytes(self._err)

    def send(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def expect(self, needle: bytes, count: int = 1, timeout: float = 10.0) -> int:
        """Waits until needle has occurred count times after the end of the
        previous match; returns the output position just past the last one."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                pos, found = self._pos, 0
                while found < count:
                    at = self._out.find(needle, pos)
                    if at < 0:
                        break
                    pos, found = at + len(needle), found + 1
                if found == count:
                    self._pos = pos
                    return pos
                left = deadline - time.monotonic()
                if left <= 0 or self._closed == 2:
                    raise AssertionError(
                        f"waiting for {needle!r} x{count}: "
                        f"{'the program closed its output' if self._closed == 2 else f'not seen within {timeout}s'}"
                        f"\noutput after the last match: {bytes(self._out[self._pos:])[-3000:]!r}"
                        f"\nstderr: {bytes(self._err)[-3000:]!r}")
                self._cond.wait(min(left, 0.5))

    def finish(self, timeout: float = 20.0) -> int:
        """Closes standard input and waits for the program to exit."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            status = self.proc.wait(timeout)
        except Exception:
            self.kill()
            raise AssertionError(f"the program did not exit within {timeout}s\n"
                                 f"output: {self.output[-3000:]!r}\nstderr: {self.stderr[-3000:]!r}") from None
        self._close_pipes()
        return status

    def _close_pipes(self):
        for reader in self._readers:
            reader.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close_pipes()
