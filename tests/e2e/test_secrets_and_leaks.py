"""The service key stays secret, and a long session leaks nothing.

The key goes out in the Authorization header and nowhere else: not in any
message of a failed request (refused connection, dead proxy, an error answer
that echoes the request), not in session files, transcripts or the editor's
temporary files. A session of more than a hundred requests, editor runs and
cancellations ends with as many open descriptors and threads as it had early
on, no child processes (zombies included) and an empty temporary folder.
"""

import os
import re
import signal
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, sse, stream_reply  # noqa: E402
from fault_service import RawService, head  # noqa: E402
from harness import TEST_KEY, NuskCase, PipedProgram, binary, free_port  # noqa: E402
from interactive_output import prompt  # noqa: E402
from interactive_run import write_script  # noqa: E402

KEY = TEST_KEY.encode()
P = prompt()
PROXY_PASSWORD = "proxy-pw-5be1c09d"


def echo(request) -> bytes:
    """An error answer whose body is the request as received, head included,
    as a debugging gateway might send it."""
    seen = f"{request.method} {request.path} HTTP/1.1\r\n".encode()
    seen += b"".join(f"{name}: {value}\r\n".encode() for name, value in request.headers)
    return head(400, "text/plain") + b"bad request, you sent:\r\n" + seen + b"\r\n" + request.body


def files_under(*folders):
    for folder in folders:
        for root, _, names in os.walk(folder):
            for name in names:
                yield os.path.join(root, name)


class KeyTest(NuskCase):
    def failures(self, base_url, extra_env=None):
        """One-shot and interactive runs of a request that fails."""
        oneshot = self.nusk(["-p", "hello"], base_url=base_url, extra_env=extra_env)
        interactive = self.nusk([], base_url=base_url, extra_env=extra_env, input=b"hello\n/exit\n")
        return oneshot, interactive

    def assertFailedWithoutKey(self, oneshot, interactive, error: bytes):
        self.assertEqual(oneshot.status, 1, str(oneshot))
        self.assertIn(error, oneshot.stderr, str(oneshot))
        self.assertEqual(interactive.status, 0, str(interactive))
        self.assertIn(error, interactive.stdout, str(interactive))
        for result in (oneshot, interactive):
            self.assertNoKeyLeak(result)
            self.assertNotIn(PROXY_PASSWORD.encode(), result.stdout + result.stderr)

    def test_connection_refused(self):
        port = free_port()
        self.assertFailedWithoutKey(*self.failures(f"http://127.0.0.1:{port}"), b"error: Post ")

    def test_dead_proxy(self):
        proxy = f"http://user:{PROXY_PASSWORD}@127.0.0.1:{free_port()}"
        for variable in ("http_proxy", "ALL_PROXY"):
            with self.subTest(variable):
                with FakeService() as service:
                    results = self.failures(service.base_url, {variable: proxy})
                    requests = service.requests
                self.assertFailedWithoutKey(*results, b"error: Post ")
                self.assertEqual(requests, [], "the request went around the proxy")

    def test_keys_of_printable_bytes_are_sent_as_they_are(self):
        keys = ["sk with inner spaces", "sk-~!#$%&'()*+,-./:;<=>?@[\\]^_`{|}\"", "sk-\u00e9\u4e2d"]
        for key in keys:
            with self.subTest(key=key):
                with FakeService([stream_reply(sse(chunk("ok")))]) as service:
                    result = self.nusk(["-p", "hello"], base_url=service.base_url, key=key)
                    requests = service.requests
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"ok\n", b""), str(result))
                self.assertEqual(len(requests), 1)
                # The head is read as Latin-1: each byte of the key is one character there.
                sent = [v.encode("latin-1") for v in requests[0].header_values("Authorization")]
                self.assertEqual(sent, [b"Bearer " + key.encode()])

    def test_error_answer_that_echoes_the_request(self):
        with RawService([[echo], [echo]]) as service:
            results = self.failures(service.base_url)
            requests = service.requests
        self.assertEqual(len(requests), 2)
        for request in requests:
            self.assertEqual(request.header_values("Authorization"), ["Bearer " + TEST_KEY])
            self.assertNotIn(KEY, request.body)
            self.assertNotIn(KEY, request.path.encode())
        self.assertFailedWithoutKey(*results, b"error: HTTP 400: bad request, you sent:")


class LongSessionTest(NuskCase):
    ROUNDS = 10      # each: ten prompts, an /editor prompt, an /artifact and a cancelled prompt
    PER_ROUND = 10

    def setUp(self):
        super().setUp()
        self.tmpdir = os.path.join(self.tmp, "tmpdir")
        self.copies = os.path.join(self.tmp, "copies")
        os.mkdir(self.tmpdir)
        os.mkdir(self.copies)
        self.log = os.path.join(self.tmp, "editor.log")
        # The editor notes its parent, the parent's descriptor count and the
        # descriptors it inherited itself (beyond standard input, output
        # and error), keeps a copy of the file and, for /editor, writes a prompt.
        self.editor = write_script(os.path.join(self.tmp, "editor.sh"), f"""
inherited=$(for fd in /proc/$$/fd/*; do n=${{fd##*/}}; [ "$n" -gt 2 ] && readlink "$fd"; done | tr '\\n' ' ')
echo "$PPID $(ls /proc/$PPID/fd | wc -l) $inherited" >> '{self.log}'
cp "$1" '{self.copies}/'
case "$1" in *nusk-editor-*) printf 'composed prompt' > "$1";; esac
""")

    def snapshot(self, pid: int) -> dict:
        """What the program holds while it waits at the prompt."""
        children = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == pid:
                    children.append((int(entry), fields[0]))
        return {
            "fds": sorted(os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")),
            "threads": len(os.listdir(f"/proc/{pid}/task")),
            "children": children,
            "tmpdir": sorted(os.listdir(self.tmpdir)),
        }

    def test_hundred_requests_editor_runs_and_cancellations(self):
        code_reply = stream_reply(sse(chunk("Here:\n```py\nx = 1\n```\n")))
        gates = [threading.Event() for _ in range(self.ROUNDS)]
        for gate in gates:
            self.addCleanup(gate.set)
        replies = []
        for r in range(self.ROUNDS):
            replies += [code_reply if r == 0 and i == 0 else stream_reply(sse(chunk(f"r{r}.{i}")), 7)
                        for i in range(self.PER_ROUND)]
            replies.append(stream_reply(sse(chunk("from the editor"))))
            replies.append(Reply(headers=[("Content-Type", "text/event-stream")], hold=gates[r],
                                 pieces=[sse(chunk("late"))]))
        with FakeService(replies) as service:
            env = self.env(service.base_url, EDITOR=self.editor, TMPDIR=self.tmpdir)
            program = PipedProgram([binary(), "-S", self.work], env=env, cwd=self.work)
            self.addCleanup(program.kill)
            pid = program.proc.pid
            program.expect(P)
            sent = 0
            snapshots = []
            for r in range(self.ROUNDS):
                for i in range(self.PER_ROUND):
                    program.send(f"q{r}.{i}\n".encode())
                    program.expect(P)
                program.send(b"/editor\n")
                program.expect(b"from the editor\n" + P)
                program.send(b"/artifact 1\n")
                program.expect(P)
                sent += self.PER_ROUND + 2
                program.send(f"stall {r}\n".encode())
                service.wait_requests(sent)
                program.proc.send_signal(signal.SIGINT)
                program.expect(b"[cancelled]\n" + P)
                gates[r].set()
                snapshots.append(self.snapshot(pid))
            program.send(b"/save-session s\n")
            program.expect(P)
            program.send(b"/exit\n")
            status = program.finish()
            requests = service.requests

        self.assertEqual((status, program.stderr), (0, b""))
        self.assertEqual(len(requests), self.ROUNDS * (self.PER_ROUND + 2))
        self.assertEqual(requests[-1].body.count(b'"role":"user"'), len(requests))
        self.assertNotIn(b"error", program.output)

        first, last = snapshots[0], snapshots[-1]
        self.assertEqual(last["children"], [], "child processes left (zombies show as Z)")
        self.assertEqual(last["tmpdir"], [], "temporary files left behind")
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertLessEqual(len(last["fds"]), len(first["fds"]) + 2,
                             f"descriptors grew from\n{first['fds']}\nto\n{last['fds']}")
        self.assertLessEqual(last["threads"], first["threads"], "threads left running")

        with open(self.log) as f:
            runs = [line.split(None, 2) for line in f.read().splitlines()]
        self.assertEqual(len(runs), 2 * self.ROUNDS)
        self.assertEqual({int(ppid) for ppid, _, _ in runs}, {pid})
        counts = [int(count) for _, count, _ in runs]
        self.assertLessEqual(counts[-1], counts[0] + 2, f"descriptor counts at the editor runs: {counts}")

        # the key is in no file the program wrote or handed to the editor
        written = list(files_under(self.work, self.copies, self.home))
        self.assertIn(os.path.join(self.work, "s.jsonl"), written)
        self.assertEqual(len(os.listdir(self.copies)), 2 * self.ROUNDS)
        for path in written:
            with open(path, "rb") as f:
                self.assertNotIn(KEY, f.read(), path)
        self.assertNotIn(KEY, program.output)

        # the editor gets no descriptor of the program's beyond the standard
        # three (pipes are left out: the shell makes its own for $(...))
        for _, _, inherited in runs:
            self.assertIsNone(re.search(r"socket:|anon_inode:", inherited),
                              f"the editor inherited descriptors: {inherited}")


if __name__ == "__main__":
    unittest.main()
