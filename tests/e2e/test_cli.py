"""Command line: options, help, version and the start-up checks.

Every case compares exit status, standard output and standard error byte for
byte. None of these runs may reach the service.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService  # noqa: E402
from harness import UNSET, NuskCase, free_port  # noqa: E402

HELP = (
    b"Usage: nusk [options]\n"
    b"\n"
    b"A simple CLI for chatting with LLMs via OpenRouter (v002).\n"
    b"\n"
    b"Options:\n"
    b"  -m, --model <name>         model to use (default: openrouter/auto)\n"
    b"  -p, --prompt <text>        one-shot prompt; print response and exit\n"
    b"  -s, --system <text>        system prompt (prepended to every request)\n"
    b"  -S, --session-dir <dir>    directory for session files (default: .)\n"
    b"  -o, --image-output <path>  save generated image to file (requires -p)\n"
    b"  -x, --extract <n>          print only code block n of the reply (requires -p)\n"
    b"      --json                 print the reply as one JSON object (requires -p)\n"
    b"  -c, --continue             continue this terminal's last kept conversation\n"
    b"  -t, --template <name>      use a template: its prompt, model and settings\n"
    b"  -v, --version              show version\n"
    b"  -h, --help                 show this help\n"
    b"\n"
    b"Environment:\n"
    b"  NUSK_OPENROUTER_API_KEY         required\n"
)
VERSION = b"nusk v002\n"
NO_KEY = b"NUSK_OPENROUTER_API_KEY environment variable is required\n"
BAD_KEY = b"NUSK_OPENROUTER_API_KEY must not contain line breaks or other control characters\n"
IMAGE_MODEL = "google/gemini-2.5-flash-image"


def usage_error(message: bytes) -> bytes:
    return message + b"\n" + HELP


# (args, key, status, stdout, stderr). key: UNSET leaves the variable out,
# None gives the test key. Cases that would start the interactive mode run
# without a key, so they end at the key check.
HELP_AND_VERSION = [
    (["--help"], None, 0, b"", HELP),
    (["-h"], None, 0, b"", HELP),
    (["--h"], None, 0, b"", HELP),
    (["-help"], None, 0, b"", HELP),
    (["--help"], UNSET, 0, b"", HELP),
    (["--version"], None, 0, VERSION, b""),
    (["-v"], UNSET, 0, VERSION, b""),
    (["-version"], None, 0, VERSION, b""),
    (["--version=true"], UNSET, 0, VERSION, b""),
    (["-v=T"], UNSET, 0, VERSION, b""),
    (["--help", "--version"], None, 0, b"", HELP),
    (["--version", "--help"], None, 0, b"", HELP),
    (["--version", "-m", "bogus"], None, 0, VERSION, b""),
    (["-p", "hi", "--version"], None, 0, VERSION, b""),
]

# Parse errors: the parser's message, the help text, status 2.
PARSE_ERRORS = [
    (["--bogus"], None, 2, b"", usage_error(b"flag provided but not defined: -bogus")),
    (["-bogus=1"], None, 2, b"", usage_error(b"flag provided but not defined: -bogus")),
    (["-p", "hi", "-q"], None, 2, b"", usage_error(b"flag provided but not defined: -q")),
    (["--help", "--bogus"], None, 2, b"", usage_error(b"flag provided but not defined: -bogus")),
    (["-p", "hi", "-m"], None, 2, b"", usage_error(b"flag needs an argument: -m")),
    (["--system"], UNSET, 2, b"", usage_error(b"flag needs an argument: -system")),
    (["---x"], None, 2, b"", usage_error(b"bad flag syntax: ---x")),
    (["-=x"], None, 2, b"", usage_error(b"bad flag syntax: -=x")),
    (["--version=maybe"], None, 2, b"",
     usage_error(b'invalid boolean value "maybe" for -version: parse error')),
    (["-v="], None, 2, b"", usage_error(b'invalid boolean value "" for -v: parse error')),
    (["--continue=maybe"], None, 2, b"", usage_error(b'invalid boolean value "maybe" for -continue: parse error')),
]

START_UP_CHECKS = [
    # the model must be in the catalogue, exactly as written
    (["-m", "bogus/model"], None, 1, b"", b"unknown model: bogus/model\n"),
    (["-m", "OpenRouter/Auto", "-p", "hi"], None, 1, b"", b"unknown model: OpenRouter/Auto\n"),
    (["-m", " openrouter/auto"], None, 1, b"", b"unknown model:  openrouter/auto\n"),
    (["-m", "x", "--model", "y"], None, 1, b"", b"unknown model: y\n"),
    (["--model", "y", "-m", "x"], None, 1, b"", b"unknown model: y\n"),
    (["--model", "", "-m", "x"], None, 1, b"", b"unknown model: x\n"),
    (["-m", "a", "-m", "b"], None, 1, b"", b"unknown model: b\n"),
    (["--model=z"], None, 1, b"", b"unknown model: z\n"),
    (["-m", "bogus", "-o", "out.png"], UNSET, 1, b"", b"unknown model: bogus\n"),
    # option combinations, checked before the key
    (["-o", "out.png"], UNSET, 1, b"", b"--image-output requires --prompt\n"),
    (["--image-output", "out.png", "-p", ""], UNSET, 1, b"", b"--image-output requires --prompt\n"),
    (["-m", IMAGE_MODEL, "-p", "a cat"], UNSET, 1, b"",
     b"--image-output is required when using an image model with --prompt\n"),
    (["-m", "google/gemini-3.1-flash-image", "-p", "a cat"], None, 1, b"",
     b"--image-output is required when using an image model with --prompt\n"),
    # the key
    ([], UNSET, 1, b"", NO_KEY),
    ([], "", 1, b"", NO_KEY),
    (["-p", "hi"], UNSET, 1, b"", NO_KEY),
    (["-p", "hi"], "", 1, b"", NO_KEY),
    (["--model", ""], UNSET, 1, b"", NO_KEY),
    (["-m", IMAGE_MODEL], UNSET, 1, b"", NO_KEY),
    # a key that would break the request header, refused without showing it
    ([], "abc\r", 1, b"", BAD_KEY),
    (["-p", "hi"], "abc\r", 1, b"", BAD_KEY),
    (["-p", "hi"], "abc\n", 1, b"", BAD_KEY),
    (["-p", "hi"], "sk-secret\r\nX-Injected: 1", 1, b"", BAD_KEY),
    (["-p", "hi"], "\tsk-secret", 1, b"", BAD_KEY),
    (["-p", "hi"], "sk\x01secret", 1, b"", BAD_KEY),
    (["-p", "hi"], "sk\x1fsecret", 1, b"", BAD_KEY),
    (["-p", "hi"], "sk-secret\x7f", 1, b"", BAD_KEY),
    (["-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"], "abc\n", 1, b"", BAD_KEY),
    (["-m", IMAGE_MODEL], "abc\r", 1, b"", BAD_KEY),
    (["-m", "bogus/model"], "abc\r", 1, b"", b"unknown model: bogus/model\n"),
    (["-o", "out.png"], "abc\r", 1, b"", b"--image-output requires --prompt\n"),
    # a text option takes the next argument whatever it looks like
    (["-p", "-v"], UNSET, 1, b"", NO_KEY),
    (["--version=false"], UNSET, 1, b"", NO_KEY),
    # parsing stops at the first non-option, a lone "-", or after "--"
    (["hello", "--version"], UNSET, 1, b"", NO_KEY),
    (["--", "--version"], UNSET, 1, b"", NO_KEY),
    (["-", "-v"], UNSET, 1, b"", NO_KEY),
    (["-m", "perplexity/sonar", "stop", "-m", "bogus"], UNSET, 1, b"", NO_KEY),
]


class CommandLineTest(NuskCase):
    @classmethod
    def setUpClass(cls):
        cls.service = FakeService().start()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_help_and_version(self):
        self.check(HELP_AND_VERSION)

    def test_parse_errors(self):
        self.check(PARSE_ERRORS)

    def test_start_up_checks(self):
        self.check(START_UP_CHECKS)

    def test_wrap_width_variable_is_checked_after_the_options_and_the_key(self):
        def refused(value: str) -> bytes:
            return b'NUSK_WRAP_WIDTH must be a whole number from 20 to 1000 or "auto", not "' + value.encode() + b'"\n'
        # (value, args, key, stderr); every one ends with status 1 before any request
        cases = [(value, args, None, refused(value))
                 for value in ["19", "1001", "0", "wide", " 80", "80px", "Auto", "-20"]
                 for args in ([], ["-p", "hi"], ["-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"])]
        cases += [
            ("wide", ["-o", "out.png"], None, b"--image-output requires --prompt\n"),
            ("wide", [], UNSET, NO_KEY),
            ("wide", ["-p", "hi"], "", NO_KEY),
        ]
        for value, args, key, stderr in cases:
            with self.subTest(args=args, value=value):
                result = self.nusk(args, base_url=self.service.base_url, extra_env={"NUSK_WRAP_WIDTH": value},
                                   **({} if key is None else {"key": key}))
                self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", stderr), str(result))
        self.assertEqual(self.service.requests, [])
        # accepted values start the program as usual; empty counts as unset
        for value in ["20", "1000", "auto", "072", ""]:
            with self.subTest(value=value):
                result = self.nusk([], extra_env={"NUSK_WRAP_WIDTH": value}, input=b"/exit\n")
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))

    def test_plain_http_to_another_host_is_refused_unless_allowed(self):
        refused = (b"NUSK_OPENROUTER_BASE_URL: http:// sends the key unencrypted; use https:// (plain http is "
                   b"allowed only for 127.0.0.1, ::1 and localhost)\n")
        port = free_port()
        for base in (f"http://127.0.0.2:{port}", f"HTTP://gateway.invalid:{port}", f"http://u:p@10.1.2.3:{port}/x"):
            for args in ([], ["-p", "hi"], ["-m", IMAGE_MODEL, "-p", "a cat", "-o", "out.png"]):
                with self.subTest(base=base, args=args):
                    result = self.nusk(args, base_url=base, input=b"hi\n")
                    self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", refused), str(result))
        # the options and the key come first, as for every variable
        result = self.nusk(["--no-such-option"], base_url=f"http://127.0.0.2:{port}")
        self.assertEqual(result.status, 2, str(result))
        result = self.nusk(["-p", "hi"], base_url=f"http://127.0.0.2:{port}", key=UNSET)
        self.assertEqual((result.status, result.stderr), (1, NO_KEY), str(result))
        # NUSK_ALLOW_HTTP=1 (or on) lets it through: the request is made (and here finds nobody listening)
        for allow, shown in (("1", True), ("on", True), ("0", False), ("off", False)):
            with self.subTest(allow=allow):
                result = self.nusk(["-p", "hi"], base_url=f"http://127.0.0.2:{port}",
                                   extra_env={"NUSK_ALLOW_HTTP": allow})
                self.assertEqual(result.status, 1, str(result))
                self.assertEqual(result.stderr.startswith(f'error: Post "http://127.0.0.2:{port}/'.encode()), shown,
                                 str(result))
                self.assertEqual(result.stderr == refused, not shown, str(result))
        result = self.nusk(["-p", "hi"], base_url=f"http://127.0.0.2:{port}", extra_env={"NUSK_ALLOW_HTTP": "yes"})
        self.assertEqual((result.status, result.stderr), (1, b'NUSK_ALLOW_HTTP must be on, off, 1 or 0, not "yes"\n'),
                         str(result))
        # loopback by name or number is plain http's own place
        for host in ("localhost", "127.0.0.1", "[::1]", "LOCALHOST"):
            with self.subTest(host=host):
                result = self.nusk(["-p", "hi"], base_url=f"http://{host}:{port}")
                self.assertEqual(result.status, 1, str(result))
                self.assertTrue(result.stderr.startswith(b'error: Post "http://'), str(result))
        self.assertEqual(self.service.requests, [])

    def check(self, cases):
        for args, key, status, stdout, stderr in cases:
            with self.subTest(args=args, key="unset" if key is UNSET else key):
                before = len(self.service.requests)
                result = self.nusk(args, base_url=self.service.base_url,
                                   **({} if key is None else {"key": key}))
                self.assertEqual(
                    (result.status, result.stdout, result.stderr), (status, stdout, stderr), str(result)
                )
                self.assertEqual(len(self.service.requests), before, "the service was contacted")


if __name__ == "__main__":
    unittest.main()
