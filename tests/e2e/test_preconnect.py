"""The connection opened ahead: when the first prompt shows on a terminal, one connection to the
service is opened in the background, and the first request goes out on it. Nothing is opened
early on pipes, for one-shot prompts or for --version.

A relay in front of the fake service counts the connections that reach it; with TLS, the
handshake of the first request is made on the connection opened ahead.
"""

import os
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, sse, stream_reply  # noqa: E402
from harness import NuskCase  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402
from relay import Relay, TestAuthority  # noqa: E402
from test_networks import Interactive, ca_env  # noqa: E402

PATH = "/api/v1/chat/completions"


def reply(text: str):
    return stream_reply(sse(chunk(text)))


def wait_for(condition, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class PreconnectTest(NuskCase):
    @classmethod
    def setUpClass(cls):
        cls.ca_tmp = tempfile.TemporaryDirectory(prefix="nusk-e2e-ca-")
        cls.authority = TestAuthority(cls.ca_tmp.name, "ahead")

    @classmethod
    def tearDownClass(cls):
        cls.ca_tmp.cleanup()

    def terminal_env(self, base_url: str) -> dict:
        return session_env(self.env(base_url, **ca_env(NUSK_CA_BUNDLE=self.authority.ca_pem)), self.home)

    def test_the_first_prompt_goes_out_on_the_connection_opened_at_the_prompt(self):
        for tls in (False, True):
            with self.subTest(tls=tls), FakeService([reply("first"), reply("second")]) as service, \
                    Relay(service.port, self.authority.server_context() if tls else None) as gateway:
                with PtySession([], env=self.terminal_env(gateway.base_url), cwd=self.work) as term:
                    term.expect(b"> ")
                    # Opened with the prompt, before anything is typed, and nothing sent on it.
                    self.assertTrue(wait_for(lambda: gateway.tcp_connections == 1, 5), gateway.tcp_connections)
                    self.assertEqual(service.requests, [])
                    term.send(b"hello\r")
                    term.expect(b"first")
                    term.expect(b"> ")
                    term.send(b"again\r")
                    term.expect(b"second")
                    term.expect(b"> ")
                    term.eof()
                    self.assertEqual(term.wait(), 0)
                self.assertEqual([r.path for r in service.requests], [PATH, PATH])
                # Both requests on the one connection.
                self.assertEqual((gateway.tcp_connections, gateway.connections), (1, 1))

    def test_nothing_is_opened_early_off_the_interactive_terminal(self):
        with FakeService([reply("piped"), reply("one shot")]) as service, Relay(service.port) as gateway:
            # Piped input: nothing before the line is read.
            session = Interactive(self, gateway.base_url)
            session.wait_prompts(1)
            time.sleep(0.5)
            self.assertEqual(gateway.connections, 0)
            session.send("hi")
            session.wait_prompts(2)
            self.assertEqual(session.finish()[0], 0)
            self.assertEqual(gateway.connections, 1)
            # One-shot and --version on a terminal: the request's one connection, and none.
            for args, connections in ((["-p", "hi"], 2), (["--version"], 2)):
                with PtySession(args, env=self.terminal_env(gateway.base_url), cwd=self.work) as term:
                    self.assertEqual(term.wait(), 0)
                time.sleep(0.3)
                self.assertEqual(gateway.connections, connections, args)
            # With a proxy the connection would go there: none is opened ahead.
            env = {**self.terminal_env(gateway.base_url), "ALL_PROXY": "http://127.0.0.1:9"}
            with PtySession([], env=env, cwd=self.work) as term:
                term.expect(b"> ")
                time.sleep(0.5)
                term.eof()
                self.assertEqual(term.wait(), 0)
            self.assertEqual(gateway.tcp_connections, 2)
        self.assertEqual(len(service.requests), 2)

    def test_ctrl_d_and_exit_do_not_wait_for_a_connect_that_hangs(self):
        # A listener whose queue of unaccepted connections is full: the kernel drops the SYN of
        # every further connect, which then waits for the connect timeout.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        queued = socket.create_connection(listener.getsockname())
        self.addCleanup(queued.close)
        for typed in (b"\x04", b"/exit\r"):
            with self.subTest(typed=typed):
                env = self.terminal_env(f"http://127.0.0.1:{listener.getsockname()[1]}")
                with PtySession([], env=env, cwd=self.work) as term:
                    term.expect(b"> ")
                    started = time.monotonic()
                    term.send(typed)
                    self.assertEqual(term.wait(timeout=5), 0)
                    self.assertLess(time.monotonic() - started, 2)


if __name__ == "__main__":
    unittest.main()
