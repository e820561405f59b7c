"""What a reply made, copied and saved: "/copy [N]" and "/copy reply" (the
text in an OSC 52 sequence for the terminal's clipboard, wrapped for tmux or
screen), "/artifact-save N FILE", and their refusals.

The sequences are compared byte for byte on a pseudo-terminal; the
refusals, which print the same on a pipe, through pipes.
"""

import base64
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, sse, stream_reply  # noqa: E402
from harness import UNSET, NuskCase, make_env  # noqa: E402
from interactive_output import SPIN, normalize, prompt  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

P = prompt()
# Two code blocks: 1 is Python, 2 two lines of shell.
REPLY = "Here:\n```python\nprint('hi')\n```\nand then\n```sh\nls -l\necho done\n```\n"
BLOCK_1 = b"print('hi')"
BLOCK_2 = b"ls -l\necho done"
MIB = 1 << 20


def reply(text: str):
    return stream_reply(sse(chunk(text)))


def osc52(text: bytes) -> bytes:
    return b"\x1b]52;c;" + base64.b64encode(text) + b"\x1b\\"


def tmux(text: bytes) -> bytes:
    return b"\x1bPtmux;" + osc52(text).replace(b"\x1b", b"\x1b\x1b") + b"\x1b\\"


def screen(text: bytes) -> bytes:
    encoded = base64.b64encode(text)
    pieces = [encoded[i:i + 76] for i in range(0, len(encoded), 76)]
    return b"\x1bP\x1b]52;c;" + b"\x1b\\\x1bP".join(pieces) + b"\x07\x1b\\"


def sent(what: bytes, lines: int, size: int) -> bytes:
    counts = (b"1 line" if lines == 1 else b"%d lines" % lines) + b", " + (b"1 byte" if size == 1 else b"%d bytes" % size)
    return b"sent " + what + b" to the terminal's clipboard (" + counts + b")\n"


class CopyOnATerminalTest(NuskCase):
    def open(self, extra_env):
        service = FakeService([reply(REPLY)]).start()
        self.addCleanup(service.stop)
        env = session_env(make_env(self.home, service.base_url, extra=extra_env), self.home)
        term = PtySession([], env=env, cwd=self.work)
        self.addCleanup(term.close)
        term.expect(P)
        return term

    def after(self, term, line: bytes) -> bytes:
        term.send(line + b"\r")
        term.expect(line + b"\n")
        start = term.position
        term.expect(P)
        return normalize(term.since(start))

    def test_copy_sends_the_block_or_the_reply_in_osc_52(self):
        text = REPLY.encode()
        cases = [
            # (environment, how the sequence is wrapped)
            ("a terminal", {"TMUX": UNSET, "STY": UNSET}, osc52),
            ("inside tmux", {"TMUX": "/tmp/tmux-1000/default,4242,0", "STY": UNSET}, tmux),
            ("inside screen", {"TMUX": UNSET, "STY": "4242.pts-3.host"}, screen),
            ("tmux inside screen", {"TMUX": "/tmp/tmux-1000/default,4242,0", "STY": "4242.pts-3.host"}, tmux),
            ("TMUX empty", {"TMUX": "", "STY": UNSET}, osc52),
        ]
        for name, env, wrapped in cases:
            with self.subTest(name):
                term = self.open(env)
                self.assertEqual(self.after(term, b"/copy reply"), b"no reply to copy\n" + P)
                self.assertEqual(self.after(term, b"/copy"), b"no code blocks to copy\n" + P)
                self.assertEqual(self.after(term, b"code please"), b"\n" + SPIN + text + b"\n" + P)
                self.assertEqual(self.after(term, b"/copy"), wrapped(BLOCK_2) + sent(b"code block 2", 2, 15) + P)
                self.assertEqual(self.after(term, b"/copy 1"), wrapped(BLOCK_1) + sent(b"code block 1", 1, 11) + P)
                self.assertEqual(self.after(term, b"/copy +2"), wrapped(BLOCK_2) + sent(b"code block 2", 2, 15) + P)
                self.assertEqual(self.after(term, b"/copy reply"),
                                 wrapped(text) + sent(b"the last reply", 9, len(text)) + P)
                for bad in (b"/copy 3", b"/copy 0", b"/copy x", b"/copy -1"):
                    self.assertEqual(self.after(term, bad), b"invalid artifact index\n" + P, bad)
                term.eof()
                self.assertEqual(term.wait(), 0)
                self.assertEqual(term.stderr, b"")


class PipeCase(NuskCase):
    def talk(self, lines, replies=()):
        data = b"".join(line.encode() + b"\n" for line in lines)
        with FakeService(list(replies)) as service:
            result = self.nusk([], base_url=service.base_url, input=data, extra_env={"TMUX": UNSET, "STY": UNSET})
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        return normalize(result.stdout)


class CopyRefusedTest(PipeCase):
    def test_refused_without_a_terminal_and_past_one_mebibyte(self):
        # Block 1 is 1 MiB exactly, block 2 one byte more; nothing is sent for either.
        exact = "x" * 1023 + ("\n" + "x" * 1023) * 1023 + "x"
        over = exact + "y"
        self.assertEqual(len(exact), MIB)
        text = REPLY + f"```\n{exact}\n```\n```\n{over}\n```\n"
        out = self.talk(["/copy", "/copy reply", "go", "/copy 3", "/copy 4", "/copy 1", "/copy reply", "/copy 5",
                         "/exit"], [reply(text)])
        self.assertEqual(out, P + b"no code blocks to copy\n" + P + b"no reply to copy\n" + P + b"\n" + SPIN
                         + text.encode() + b"\n" + P + b"cannot copy code block 3: standard output is not a terminal\n"
                         + P + b"cannot copy code block 4: 1048577 bytes, more than 1 MiB\n"
                         + P + b"cannot copy code block 1: standard output is not a terminal\n"
                         + P + b"cannot copy the last reply: %d bytes, more than 1 MiB\n" % len(text)
                         + P + b"invalid artifact index\n" + P)
        self.assertNotIn(b"\x1b]52", out)


class ArtifactSaveTest(PipeCase):
    def setUp(self):
        super().setUp()
        self.old_umask = os.umask(0o022)
        self.addCleanup(os.umask, self.old_umask)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_saves_a_block_replacing_a_file(self):
        kept = os.path.join(self.work, "kept.py")
        with open(kept, "wb") as f:
            f.write(b"old text, longer than the block that replaces it\n")
        os.chmod(kept, 0o600)
        os.mkdir(os.path.join(self.home, "code"))
        home_file = os.path.join(self.home, "code", "list.sh")
        out = self.talk(["go", "/artifact-save 1 kept.py", "/artifact-save 2 ~/code/list.sh", "/artifact-save 2 new.sh",
                         "/exit"], [reply(REPLY)])
        self.assertEqual(out, P + b"\n" + SPIN + REPLY.encode() + b"\n" + P
                         + b"saved code block 1 to kept.py\n" + P
                         + b"saved code block 2 to " + home_file.encode() + b"\n" + P
                         + b"saved code block 2 to new.sh\n" + P)
        for path, content in ((kept, BLOCK_1 + b"\n"), (home_file, BLOCK_2 + b"\n"),
                              (os.path.join(self.work, "new.sh"), BLOCK_2 + b"\n")):
            with self.subTest(path):
                self.assertEqual(self.read(path), content)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        # no temporary file is left beside them
        self.assertEqual(sorted(os.listdir(self.work)), ["kept.py", "new.sh"])

    def test_refusals_and_errors_leave_the_files_alone(self):
        kept = os.path.join(self.work, "kept.py")
        with open(kept, "wb") as f:
            f.write(b"old\n")
        out = self.talk(["/artifact-save 1 kept.py", "go", "/artifact-save", "/artifact-save 1",
                         "/artifact-save 1 two words", "/artifact-save 3 kept.py", "/artifact-save x kept.py",
                         "/artifact-save 1 no/x.py", "/exit"], [reply(REPLY)])
        usage = b"usage: /artifact-save <n> <file>\n"
        self.assertEqual(out, P + b"invalid artifact index\n" + P + b"\n" + SPIN + REPLY.encode() + b"\n" + P
                         + usage + P + usage + P + usage + P
                         + b"invalid artifact index\n" + P + b"invalid artifact index\n" + P
                         + b"error: open no/x.py: no such file or directory\n" + P)
        self.assertEqual(self.read(kept), b"old\n")
        self.assertEqual(sorted(os.listdir(self.work)), ["kept.py"])


if __name__ == "__main__":
    unittest.main()
