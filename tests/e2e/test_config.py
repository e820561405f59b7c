"""The settings in layers and the config file: where the file is, what it
sets, what overrides it (a variable, an option), its mistakes (an unknown key,
a bad value, a syntax error, a file that cannot be read) with the file and the
line, "/config" with every source, and --help and --version reading no file.

Every run points XDG_CONFIG_HOME (or NUSK_CONFIG) into its temporary home, so
nothing reads the developer's own config file.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, error_reply, sse, stream_reply, usage_chunk  # noqa: E402
from harness import UNSET, NuskCase, make_env  # noqa: E402
from interactive_output import normalize, prompt  # noqa: E402

WORDS = [f"w{i:08d}" for i in range(6)]  # 9 characters each


def busy():
    return error_reply(503, b'{"error":{"code":503,"message":"busy"}}', headers=[("Retry-After", "0")])


def words_reply():
    return stream_reply(sse(chunk(" ".join(WORDS) + "\n"), usage_chunk(1, 1)))


class ConfigCase(NuskCase):
    def setUp(self):
        super().setUp()
        self.config_home = os.path.join(self.home, "config")
        self.config_path = os.path.join(self.config_home, "nusk", "config.toml")

    def write_config(self, text: str, path: str | None = None) -> str:
        path = path or self.config_path
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def env_with(self, **extra):
        return {"XDG_CONFIG_HOME": self.config_home, **extra}

    def models_of(self, requests):
        import json
        return [json.loads(r.body)["model"] for r in requests]


class LayersTest(ConfigCase):
    def test_the_file_sets_model_width_and_retries_and_a_variable_or_option_overrides_each(self):
        self.write_config('model = "openai/gpt-5.5"\nwrap_width = 20\nretries = 0\n')
        # From the file: the model asked for, two words of nine a line, no retry.
        with FakeService([words_reply()]) as service:
            result = self.nusk_pty(["-p", "hi"], base_url=service.base_url, extra_env=self.env_with())
            self.assertEqual(self.models_of(service.requests), ["openai/gpt-5.5"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, ("w00000000 w00000001\nw00000002 w00000003\nw00000004 w00000005\n\n").encode(), b""),
                         str(result))
        with FakeService([busy()]) as service:
            result = self.nusk(["-p", "hi"], base_url=service.base_url, extra_env=self.env_with())
            self.assertEqual(len(service.requests), 1)
        self.assertEqual((result.status, result.stderr), (1, b'error: HTTP 503: {"error":{"code":503,"message":"busy"}}\n'), str(result))

        # The variables and -m win over the file.
        env = self.env_with(NUSK_WRAP_WIDTH="30", NUSK_RETRIES="1")
        with FakeService([busy(), words_reply()]) as service:
            result = self.nusk_pty(["-m", "perplexity/sonar", "-p", "hi"], base_url=service.base_url, extra_env=env)
            self.assertEqual(self.models_of(service.requests), ["perplexity/sonar", "perplexity/sonar"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, b"w00000000 w00000001 w00000002\nw00000003 w00000004 w00000005\n\n",
                          b"HTTP 503: retrying in 0s (try 2 of 2)\n"), str(result))

    def test_where_the_file_is(self):
        """$NUSK_CONFIG, else $XDG_CONFIG_HOME/nusk/config.toml (when absolute), else
        ~/.config/nusk/config.toml; NUSK_CONFIG set and empty reads none."""
        bad = "# first\nmodle = 1\n"
        named = self.write_config(bad, os.path.join(self.home, "named.toml"))
        xdg = self.write_config(bad)
        home = self.write_config(bad, os.path.join(self.home, ".config", "nusk", "config.toml"))
        cases = [
            ({"NUSK_CONFIG": named, "XDG_CONFIG_HOME": self.config_home}, named),
            ({"XDG_CONFIG_HOME": self.config_home}, xdg),
            ({"XDG_CONFIG_HOME": "config"}, home),
            ({}, home),
            ({"NUSK_CONFIG": "", "XDG_CONFIG_HOME": self.config_home}, None),
            ({"NUSK_CONFIG": os.path.join(self.home, "missing.toml")}, None),
        ]
        for env, path in cases:
            with self.subTest(env=env):
                with FakeService([words_reply()]) as service:
                    result = self.nusk(["-p", "hi"], base_url=service.base_url, extra_env=env)
                if path is None:
                    self.assertEqual((result.status, result.stderr), (0, b""), str(result))
                else:
                    self.assertEqual((result.status, result.stdout, result.stderr),
                                     (1, b"", path.encode() + b":2: modle: unknown key\n"), str(result))


class MistakesTest(ConfigCase):
    def test_unknown_keys_and_bad_values_name_the_file_and_line_after_the_key_check(self):
        cases = [
            ('modle = "openai/gpt-5.5"\n', ':1: modle: unknown key'),
            ('retries = 3\n\n[colour]\nreply = "red"\n', ':3: colour: unknown key'),
            ('retries = 11\n', ':1: retries: must be a whole number from 0 to 10, not 11'),
            ('wrap_width = "wide"\n', ':1: wrap_width: must be a whole number from 20 to 1000 or "auto", not "wide"'),
            ('reasoning = "off"\n', ':1: reasoning: must be true or false, not "off"'),
            ('keep = 0\n', ':1: keep: must be true or false, not 0'),
            ('stats = "no"\n', ':1: stats: must be true or false, not "no"'),
            ('system = 1\n', ':1: system: must be a string, not 1'),
            ('templates = "none"\n', ':1: templates: must be a table of templates, not "none"'),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.write_config(text)
                result = self.nusk(["-p", "hi"], extra_env=self.env_with())
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"", self.config_path.encode() + message.encode() + b"\n"), str(result))
                # The key is checked first, as before the variables.
                result = self.nusk(["-p", "hi"], key=UNSET, extra_env=self.env_with())
                self.assertEqual((result.status, result.stderr),
                                 (1, b"NUSK_OPENROUTER_API_KEY environment variable is required\n"), str(result))
        # A bad variable is still told in its own words, before nothing else is sent.
        self.write_config("retries = 1\n")
        result = self.nusk(["-p", "hi"], extra_env=self.env_with(NUSK_KEEP="yes"))
        self.assertEqual((result.status, result.stderr), (1, b'NUSK_KEEP must be on, off, 1 or 0, not "yes"\n'), str(result))

    def test_syntax_errors_unreadable_files_and_a_bad_model_before_the_model_check(self):
        os.makedirs(os.path.join(self.home, "a-folder"))
        fifo = os.path.join(self.home, "fifo")
        os.mkfifo(fifo)
        cases = [
            ('retries = 1\nmodel "x"\n', None,
             ':2:7: Error while parsing key-value pair: expected \'=\', saw \'"\''),
            ('model = "a\n', None, ':1:11: Error while parsing string: unescaped control characters other than TAB '
             '(U+0009) are explicitly prohibited'),
            ('\n  model = 5\n', None, ':2:11: model: must be a non-empty string, not 5'),
            ('# caf\u00e9\nsystem = "caf\u00e9"\nretries = 2\u00e9\n', None,
             ':3:12: characters outside ASCII are allowed only in strings and comments'),
            ('model = ""\n', None, ':1:9: model: must be a non-empty string, not ""'),
            (None, os.path.join(self.home, "a-folder"), ': not a regular file'),
            (None, fifo, ': not a regular file'),
            (None, os.path.join(self.home, "fifo", "x"), ': not a directory'),
        ]
        for text, path, message in cases:
            with self.subTest(text=text, path=path):
                if text is not None:
                    path = self.write_config(text)
                # Without a key and with a model nobody knows: the file is told first.
                result = self.nusk(["-m", "no/such-model", "-p", "hi"] if text and "model" not in text else ["-p", "hi"],
                                   key=UNSET, extra_env={"NUSK_CONFIG": path}, timeout=10)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"", path.encode() + message.encode() + b"\n"), str(result))
        # With -m the file's model is not needed, and a bad one waits for the other checks.
        self.write_config("model = 5\n")
        with FakeService([words_reply()]) as service:
            result = self.nusk(["-m", "openai/gpt-5.5", "-p", "hi"], base_url=service.base_url,
                               extra_env=self.env_with())
        self.assertEqual((result.status, result.stderr),
                         (1, self.config_path.encode() + b":1: model: must be a non-empty string, not 5\n"), str(result))

    def test_the_files_model_is_checked_as_the_options_is(self):
        self.write_config('model = "no/such-model"\n')
        service = FakeService([])
        with service:
            result = self.nusk(["-p", "hi"], base_url=service.base_url, extra_env=self.env_with())
        self.assertEqual((result.status, result.stderr), (1, b"unknown model: no/such-model\n"), str(result))


class ConfigCommandTest(ConfigCase):
    def test_every_setting_with_its_value_and_source(self):
        self.write_config('model = "openai/gpt-5.5"\n# retries come next\nretries = 4\n'
                          'histfile = "~/history"\n')
        history = os.path.join(self.home, "history")
        script = b"/config\n/stats off\n/reasoning on\n/model perplexity/sonar\n/config\n"
        with FakeService([]) as service:
            result = self.nusk(["-s", "Be \"brief\".", "-S", "."], base_url=service.base_url, input=script,
                               extra_env=self.env_with(NUSK_REASONING="off", NUSK_KEEP="1",
                                                       NUSK_PDF_ENGINE="native"))
        path = self.config_path
        width = len('"' + history + '"') + 2
        def row(key, value, source):
            return f"{key:<14}{value:<{width}}{source}\n"
        before = [
            row("model", '"openai/gpt-5.5"', path + ":1"),
            row("system", '"Be \\"brief\\"."', "command line"),
            row("session_dir", '"."', "command line"),
            row("wrap_width", "100", "default"),
            row("retries", "4", path + ":3"),
            row("reasoning", "false", "NUSK_REASONING"),
            row("effort", '"default"', "default"),
            row("web", "false", "default"),
            row("keep", "true", "NUSK_KEEP"),
            row("keep_max", "100", "default"),
            row("histfile", '"' + history + '"', path + ":4"),
            row("stats", "true", "default"),
            row("allow_http", "false", "default"),
            row("pdf_engine", '"native"', "NUSK_PDF_ENGINE"),
            row("max_cost", "none", "default"),
            row("max_cost_day", "none", "default"),
            row("cache", '"off"', "default"),
            row("markdown", "false", "default"),
            row("hyperlinks", "true", "default"),
        ]
        after = list(before)
        after[0] = row("model", '"perplexity/sonar"', "command")
        after[5] = row("reasoning", "true", "command")
        after[11] = row("stats", "false", "command")
        expected = (prompt("openai/gpt-5.5") + "".join(before).encode() + prompt("openai/gpt-5.5")
                    + prompt("openai/gpt-5.5") + b"reasoning: on\n" + prompt("openai/gpt-5.5")
                    + prompt("perplexity/sonar") + "".join(after).encode() + prompt("perplexity/sonar"))
        # At the end of the input the line editor may end the line.
        self.assertEqual((result.status, normalize(result.stdout).removesuffix(b"\n"), result.stderr),
                         (0, expected, b""), str(result))


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class ReadNothingTest(ConfigCase):
    def files_touched(self, args) -> str:
        log = os.path.join(self.tmp, "trace")
        env = make_env(self.home, None, extra=self.env_with())
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file", "-o", log, os.environ["NUSK_BIN"], *args],
                       env=env, cwd=self.work, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        with open(log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_help_and_version_read_no_config_file(self):
        self.write_config("retries = 1\n")
        for args in (["--version"], ["-v"], ["--help"], ["-h"]):
            with self.subTest(args=args):
                self.assertNotIn(self.config_path, self.files_touched(args))
                self.assertNotIn(os.path.dirname(self.config_path), self.files_touched(args))
        # The same trace sees the file read when the program starts for work.
        self.assertIn(self.config_path, self.files_touched(["-m", "no/such-model", "-p", "hi"]))


if __name__ == "__main__":
    unittest.main()
