"""The program on real networks: a gateway with a private certificate
authority, connections kept or dropped between prompts, a connection that died
silently, a TLS handshake that never ends.

The gateway is relay.Relay in front of the fake service: with TLS it presents
a certificate from a throw-away authority made with the openssl tool; it
counts the connections the program opens.
"""

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, Reply, chunk, sse, stream_reply  # noqa: E402
from harness import UNSET, NuskCase, binary  # noqa: E402
from interactive_output import SPIN, normalize, prompt  # noqa: E402
from relay import MuteListener, Relay, TestAuthority  # noqa: E402

P = prompt()
PATH = "/api/v1/chat/completions"
CA_VARIABLES = ("NUSK_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")


def reply(*texts, **kw) -> Reply:
    return stream_reply(sse(*(chunk(t) for t in texts)), **kw)


def ca_env(**chosen) -> dict:
    """Every certificate variable unset except those given."""
    env = {name: UNSET for name in CA_VARIABLES}
    env.update(chosen)
    return env


class Interactive:
    """The interactive mode on pipes, fed one line at a time."""

    def __init__(self, case: NuskCase, base_url: str, extra_env: dict | None = None):
        env = case.env(base_url, **(extra_env or {}))
        self.proc = subprocess.Popen([binary()], env=env, cwd=case.work, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = bytearray()
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        case.addCleanup(self.kill)

    def _read(self):
        while data := self.proc.stdout.read1(65536):
            with self._lock:
                self.out += data
                self._lock.notify_all()

    def send(self, line: str):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_prompts(self, count: int, timeout: float = 10.0) -> float:
        """Waits until count prompts have been printed; returns when the last one came."""
        with self._lock:
            if not self._lock.wait_for(lambda: self.out.count(P) >= count, timeout):
                raise AssertionError(f"no prompt #{count} within {timeout}s; output so far: {bytes(self.out)!r}")
        return time.monotonic()

    def finish(self, timeout: float = 20.0):
        """Sends "/exit"; returns the exit status, the normalized output and standard error."""
        self.send("/exit")
        self.proc.stdin.close()
        self.proc.wait(timeout)
        self._reader.join(5)
        return self.proc.returncode, normalize(bytes(self.out)), self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


class AuthorityCase(NuskCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.ca_tmp = tempfile.TemporaryDirectory(prefix="nusk-e2e-ca-")
        cls.authority = TestAuthority(cls.ca_tmp.name, "gateway")
        cls.stranger = TestAuthority(cls.ca_tmp.name, "stranger")  # trusted by nobody

    @classmethod
    def tearDownClass(cls):
        cls.ca_tmp.cleanup()


class TrustTest(AuthorityCase):
    def oneshot_through_gateway(self, env: dict):
        with FakeService([reply("Hello", " there")]) as service, \
                Relay(service.port, self.authority.server_context()) as gateway:
            result = self.nusk(["-p", "hi"], base_url=gateway.base_url, extra_env=env)
            return result, service.requests

    def test_each_variable_trusts_the_gateways_authority(self):
        gw, other = self.authority, self.stranger
        cases = [
            ("extra bundle", ca_env(NUSK_CA_BUNDLE=gw.ca_pem)),
            ("curl bundle", ca_env(CURL_CA_BUNDLE=gw.ca_pem)),
            ("certificate file", ca_env(SSL_CERT_FILE=gw.ca_pem)),
            ("certificate directory", ca_env(SSL_CERT_DIR=gw.cert_dir)),
            # the first one set decides; an empty one counts as unset
            ("extra bundle before the others", ca_env(NUSK_CA_BUNDLE=gw.ca_pem, CURL_CA_BUNDLE=other.ca_pem,
                                                      SSL_CERT_FILE=other.ca_pem, SSL_CERT_DIR=other.cert_dir)),
            ("curl bundle before the file", ca_env(CURL_CA_BUNDLE=gw.ca_pem, SSL_CERT_FILE=other.ca_pem)),
            ("file before the directory", ca_env(SSL_CERT_FILE=gw.ca_pem, SSL_CERT_DIR=other.cert_dir)),
            ("empty is unset", ca_env(NUSK_CA_BUNDLE="", CURL_CA_BUNDLE="", SSL_CERT_DIR=gw.cert_dir)),
        ]
        for name, env in cases:
            with self.subTest(name):
                result, requests = self.oneshot_through_gateway(env)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"Hello there\n", b""), result)
                self.assertEqual(len(requests), 1)

    def test_an_authority_not_trusted_is_refused(self):
        gw, other = self.authority, self.stranger
        cases = [
            ("no variable", ca_env()),
            ("extra bundle of another authority", ca_env(NUSK_CA_BUNDLE=other.ca_pem)),
            ("first set wins over a later good one", ca_env(SSL_CERT_FILE=other.ca_pem, SSL_CERT_DIR=gw.cert_dir)),
            ("directory of another authority", ca_env(SSL_CERT_DIR=other.cert_dir)),
        ]
        for name, env in cases:
            with self.subTest(name):
                result, requests = self.oneshot_through_gateway(env)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.stdout, b"\n")
                self.assertTrue(result.stderr.startswith(b'error: Post "https://127.0.0.1:'), result)
                self.assertIn(b"certificate", result.stderr)
                self.assertEqual(requests, [])

    def test_a_missing_file_or_directory_is_refused_at_start(self):
        missing = os.path.join(self.tmp, "missing.pem")
        a_file, a_dir = self.authority.ca_pem, self.authority.cert_dir
        cases = [
            (ca_env(NUSK_CA_BUNDLE=missing), f"NUSK_CA_BUNDLE: {missing}: no such file or directory"),
            (ca_env(CURL_CA_BUNDLE=missing), f"CURL_CA_BUNDLE: {missing}: no such file or directory"),
            (ca_env(SSL_CERT_FILE=missing), f"SSL_CERT_FILE: {missing}: no such file or directory"),
            (ca_env(SSL_CERT_DIR=missing), f"SSL_CERT_DIR: {missing}: no such file or directory"),
            # the variable that decides is checked, even when a later one would do
            (ca_env(CURL_CA_BUNDLE=missing, SSL_CERT_FILE=a_file), f"CURL_CA_BUNDLE: {missing}: no such file or directory"),
            (ca_env(NUSK_CA_BUNDLE=a_dir), f"NUSK_CA_BUNDLE: {a_dir}: is a directory"),
            (ca_env(SSL_CERT_DIR=a_file), f"SSL_CERT_DIR: {a_file}: not a directory"),
        ]
        with FakeService() as service:
            for env, line in cases:
                for args in (["-p", "hi"], []):
                    with self.subTest(line=line, args=args):
                        result = self.nusk(args, base_url=service.base_url, extra_env=env, input=b"hi\n")
                        self.assertEqual((result.status, result.stdout, result.stderr),
                                         (1, b"", line.encode() + b"\n"), result)
            self.assertEqual(service.requests, [])

    def test_option_and_key_checks_come_first(self):
        env = ca_env(SSL_CERT_FILE=os.path.join(self.tmp, "missing.pem"))
        bad_option = self.nusk(["--no-such-option"], extra_env=env)
        self.assertEqual(bad_option.status, 2, bad_option)
        self.assertNotIn(b"SSL_CERT_FILE", bad_option.stderr)
        no_key = self.nusk(["-p", "hi"], key=UNSET, extra_env=env)
        self.assertEqual((no_key.status, no_key.stderr),
                         (1, b"NUSK_OPENROUTER_API_KEY environment variable is required\n"), no_key)


class ConnectionReuseTest(AuthorityCase):
    def test_three_prompts_share_one_tls_connection(self):
        with FakeService([reply("one"), reply("two"), reply("three")]) as service, \
                Relay(service.port, self.authority.server_context()) as gateway:
            session = Interactive(self, gateway.base_url, ca_env(NUSK_CA_BUNDLE=self.authority.ca_pem))
            for n, line in enumerate(["first", "second", "third"], start=2):
                session.send(line)
                session.wait_prompts(n)
            status, out, err = session.finish()
            self.assertEqual((status, out, err),
                             (0, P + b"\n" + SPIN + b"one\n" + P + b"\n" + SPIN + b"two\n" + P + b"\n" + SPIN
                              + b"three\n" + P, b""))
            self.assertEqual(len(service.requests), 3)
            self.assertEqual(gateway.connections, 1)

    def test_which_answers_keep_their_connection(self):
        error_event = {"error": {"message": "Provider disconnected", "code": 502}, "choices": []}
        cases = [
            # name, first reply, connections for both prompts, output of the first prompt
            ("complete answer", reply("ok"), 1, b"ok\n"),
            ("rest of the body in a later read", Reply(headers=[("Content-Type", "text/event-stream")],
                                                       pieces=[sse(chunk("ok")), 0.03, b": after\n\n"]), 1, b"ok\n"),
            ("error status with its whole body",
             Reply(status=500, headers=[("Content-Type", "application/json")], pieces=[b'{"error":"x"}']), 1,
             b'error: HTTP 500: {"error":"x"}\n'),
            ("error event with more body to come",
             Reply(headers=[("Content-Type", "text/event-stream")],
                   pieces=[sse(chunk("part"), error_event, done=False), sse(chunk("never shown"))]), 2,
             b"part\nerror: stream error: Provider disconnected\n"),
            ("body cut short",
             Reply(headers=[("Content-Type", "text/event-stream")], pieces=[sse(chunk("part"), done=False)],
                   cut=True), 2, None),
            ("end of the body too late", Reply(headers=[("Content-Type", "text/event-stream")],
                                               pieces=[sse(chunk("ok")), 1.5, b": late\n\n"]), 2, b"ok\n"),
        ]
        for name, first, connections, shown in cases:
            with self.subTest(name), FakeService([first, reply("second")]) as service, \
                    Relay(service.port) as gateway:
                session = Interactive(self, gateway.base_url)
                session.send("one")
                session.wait_prompts(2)
                session.send("two")
                session.wait_prompts(3)
                status, out, err = session.finish()
                self.assertEqual((status, err), (0, b""))
                first_answer, second_answer = out.split(P)[1:3]
                if shown is not None:
                    self.assertEqual(first_answer, b"\n" + SPIN + shown)
                else:
                    self.assertIn(b"error: ", first_answer)
                self.assertEqual(second_answer, b"\n" + SPIN + b"second\n")
                self.assertEqual(len(service.requests), 2)
                self.assertEqual(gateway.connections, connections)

    def test_the_end_of_the_body_delays_nothing(self):
        held = threading.Event()
        self.addCleanup(held.set)
        first = Reply(headers=[("Content-Type", "text/event-stream")], pieces=[sse(chunk("ok")), held])
        with FakeService([first]) as service, Relay(service.port) as gateway:
            # one-shot: the program ends as soon as the answer is complete
            started = time.monotonic()
            result = self.nusk(["-p", "hi"], base_url=gateway.base_url)
            self.assertEqual((result.status, result.stdout, result.stderr), (0, b"ok\n", b""), result)
            self.assertLess(time.monotonic() - started, 5)
        held.clear()
        with FakeService([first, reply("second")]) as service, Relay(service.port) as gateway:
            session = Interactive(self, gateway.base_url)
            session.send("one")
            session.wait_prompts(2, timeout=5)  # while the end of the first body is still held
            session.send("two")
            session.wait_prompts(3, timeout=5)
            status, out, err = session.finish()
            self.assertEqual((status, out, err), (0, P + b"\n" + SPIN + b"ok\n" + P + b"\n" + SPIN + b"second\n" + P,
                                                  b""))
            self.assertEqual(gateway.connections, 2)


class DeadConnectionTest(NuskCase):
    def test_after_ctrl_c_a_prompt_goes_to_a_fresh_connection(self):
        # The first answer's length is announced, so that its connection is idle as soon as its
        # last byte is in (with chunks the end of the body could still be on its way when the
        # relay goes silent, and the connection would rightly not be reused).
        with FakeService([reply("before", framing="length"), reply("after")]) as service, \
                Relay(service.port) as gateway:
            session = Interactive(self, gateway.base_url)
            session.send("one")
            session.wait_prompts(2)
            gateway.go_silent()  # the idle connection dies without a word
            session.send("two")
            gateway.wait_held()  # the prompt went to the dead connection and waits there
            time.sleep(0.3)
            session.proc.send_signal(signal.SIGINT)
            session.wait_prompts(3)
            session.send("three")
            session.wait_prompts(4)
            status, out, err = session.finish()
            self.assertEqual((status, out, err),
                             (0, P + b"\n" + SPIN + b"before\n" + P + b"\n" + SPIN + b"[cancelled]\n" + P + b"\n" + SPIN
                              + b"after\n" + P, b""))
            self.assertEqual(len(service.requests), 2)
            self.assertEqual(gateway.connections, 2)


class HandshakeLimitTest(NuskCase):
    def test_a_handshake_that_never_ends_fails_after_ten_seconds(self):
        with MuteListener() as listener:
            url = f"https://127.0.0.1:{listener.port}"
            started = time.monotonic()
            result = self.nusk(["-p", "hi"], base_url=url, timeout=40)
            elapsed = time.monotonic() - started
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"\n", f'error: Post "{url}{PATH}": TLS handshake timed out after 10 seconds\n'.encode()),
                         result)
        self.assertGreaterEqual(elapsed, 9.9)
        self.assertLess(elapsed, 20)


if __name__ == "__main__":
    unittest.main()
