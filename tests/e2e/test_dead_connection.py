"""A kept connection that died in silence (a Wi-Fi change, a NAT timeout):
the next prompt written on it costs the 20 s limit on unacknowledged data and
one retry on a fresh connection, not the quarter of an hour the kernel takes
to give up by itself.

The test needs a network where packets really vanish: a relay that merely
stops reading is no good, since the kernel still acknowledges what arrives. As
root it runs itself again in a network namespace of its own (`unshare -n`),
where an nftables rule drops every packet of that one connection, both ways,
so that nothing of the request is acknowledged. Without root, `unshare` or
`nft` it is skipped with a message saying so.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, sse, stream_reply  # noqa: E402
from harness import NuskCase  # noqa: E402
from interactive_output import SPIN, prompt  # noqa: E402
from relay import Relay, TestAuthority  # noqa: E402
from test_networks import Interactive, ca_env  # noqa: E402

P = prompt()
# Set in the copy of this test that runs inside its own network namespace.
PATH = "/api/v1/chat/completions"
INSIDE = "NUSK_E2E_OWN_NETWORK"
TABLE = "nusk_e2e"


def reply(*texts, **kw):
    return stream_reply(sse(*(chunk(t) for t in texts)), **kw)


def namespace_missing() -> str | None:
    """Why no network namespace can be made here, or None."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("unshare", "nft", "ip"):
        if shutil.which(tool) is None:
            return f"no {tool} command"
    tried = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if tried.returncode != 0:
        return "unshare -n failed: " + tried.stderr.decode(errors="replace").strip()
    return None


def nft(*commands: str):
    for command in commands:
        done = subprocess.run(["nft", command], capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"nft {command!r} failed: {done.stderr}")


def black_hole(port: int):
    """Drops every packet to or from local port `port` as it arrives."""
    nft(f"add table inet {TABLE}",
        f"add chain inet {TABLE} input {{ type filter hook input priority -300; }}",
        f"add rule inet {TABLE} input tcp sport {port} drop",
        f"add rule inet {TABLE} input tcp dport {port} drop")


class InOwnNetwork(NuskCase):
    """The cases, each run by OwnNetworkTest in a network namespace of its own."""

    @classmethod
    def setUpClass(cls):
        if os.environ.get(INSIDE) != "1":
            raise unittest.SkipTest("run by OwnNetworkTest, inside a network namespace")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.ca_tmp = tempfile.TemporaryDirectory(prefix="nusk-e2e-ca-")
        cls.authority = TestAuthority(cls.ca_tmp.name, "gateway")

    @classmethod
    def tearDownClass(cls):
        cls.ca_tmp.cleanup()

    def start(self, service: FakeService, gateway: Relay) -> Interactive:
        """The interactive mode after one good turn, on a connection kept for the next."""
        session = Interactive(self, gateway.base_url, ca_env(NUSK_CA_BUNDLE=self.authority.ca_pem))
        session.send("one")
        session.wait_prompts(2)
        self.assertEqual(len(gateway.client_ports), 1)
        return session

    def test_a_prompt_on_a_dead_connection_is_sent_again_on_a_fresh_one(self):
        with FakeService([reply("before", framing="length"), reply("after")]) as service, \
                Relay(service.port, self.authority.server_context()) as gateway:
            session = self.start(service, gateway)
            black_hole(gateway.client_ports[0])
            sent = time.monotonic()
            session.send("two")
            answered = session.wait_prompts(3, timeout=60)
            status, out, err = session.finish()
            connections = gateway.connections
        self.assertEqual((status, err), (0, b""))
        # 20 s for the request to go unacknowledged; then it goes out again at once on a fresh
        # connection, since nothing of it reached the service
        self.assertGreater(answered - sent, 19)
        self.assertLess(answered - sent, 30)
        self.assertEqual(out, P + b"\n" + SPIN + b"before\n" + P + b"\n" + SPIN + b"after\n" + P)
        self.assertEqual(len(service.requests), 2)
        self.assertEqual(connections, 2)

    def test_a_request_the_other_end_acknowledged_is_not_sent_again(self):
        with FakeService([reply("before", framing="length"), reply("after")]) as service, \
                Relay(service.port, self.authority.server_context()) as gateway:
            session = self.start(service, gateway)
            url = gateway.base_url + PATH
            gateway.go_silent()  # the gateway takes the request, so the kernel acknowledges it...
            sent = time.monotonic()
            session.send("two")
            gateway.wait_held()
            time.sleep(0.3)
            black_hole(gateway.client_ports[0])  # ...and then the connection dies
            failed = session.wait_prompts(3, timeout=70)
            session.send("three")
            session.wait_prompts(4)
            status, out, err = session.finish()
        self.assertEqual((status, err), (0, b""))
        # nothing of ours is unacknowledged, so the keep-alive probes find the connection dead: the
        # first after 30 s of quiet goes unanswered, and the next, 10 s later, ends it
        self.assertGreater(failed - sent, 35)
        self.assertLess(failed - sent, 50)
        self.assertEqual(out, P + b"\n" + SPIN + b"before\n" + P + b"\n" + SPIN
                         + f'error: Post "{url}": Recv failure: Connection timed out\n'.encode()
                         + P + b"\n" + SPIN + b"after\n" + P)
        # the service may have had the second prompt: it was not sent again
        self.assertEqual(len(service.requests), 2)
        self.assertIn(b"three", service.requests[1].body)


class OwnNetworkTest(unittest.TestCase):
    def test_each_case_in_a_network_namespace_of_its_own(self):
        missing = namespace_missing()
        if missing:
            self.skipTest(f"needs a network namespace of its own (root, unshare, nft, ip): {missing}")
        # All at once, so that the file lasts as long as its longest case.
        children = {
            name: subprocess.Popen(["unshare", "-n", "--", sys.executable, os.path.abspath(__file__), "-v",
                                    f"{InOwnNetwork.__name__}.{name}"], env={**os.environ, INSIDE: "1"},
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for name in unittest.TestLoader().getTestCaseNames(InOwnNetwork)
        }
        self.assertEqual(len(children), 2)
        for name, child in children.items():
            with self.subTest(name):
                _, err = child.communicate(timeout=180)
                self.assertEqual(child.returncode, 0, err)
                self.assertRegex(err, r"\nOK\n")


if __name__ == "__main__":
    unittest.main()
