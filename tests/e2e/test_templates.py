"""Templates (-t NAME): a table [templates.NAME] of the config file or a file
templates/NAME.toml beside it. A template with a prompt is the one-shot mode:
{{input}} is standard input read whole, {{args}} the -p text (appended after
an empty line when the prompt has no place for it); references are resolved in
the template's prompt and the -p text only, never in what was piped. A
template that reads standard input refuses a terminal there at once. One
without a prompt starts the interactive mode with its settings.

Every run points XDG_CONFIG_HOME into its temporary home.
"""

import json
import os
import pty
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, sse, stream_reply, usage_chunk  # noqa: E402
from harness import NuskCase, binary, make_env  # noqa: E402
from interactive_output import attached, normalize, prompt, text_part, user  # noqa: E402
from test_cli import HELP  # noqa: E402

CONFIG = '''model = "perplexity/sonar"
retries = 4

[templates.review]
prompt = "Review this change:\\n{{input}}"
system = "You review code."
model = "openai/gpt-5.5"

[templates.focus]
prompt = "Focus on {{args}}.\\n---\\n{{input}}"

[templates.chat]
system = "Be brief."
retries = 0
'''

COMMIT = """# A long prompt reads best in a file of its own.
prompt = '''
Write a commit message for this diff.
Say what changed and why.

{{input}}'''
model = "openai/gpt-5.5"
"""


def ok_reply():
    return stream_reply(sse(chunk("ok"), usage_chunk(1, 1)))


class TemplateCase(NuskCase):
    def setUp(self):
        super().setUp()
        self.config_home = os.path.join(self.home, "config")
        self.folder = os.path.join(self.config_home, "nusk")
        os.makedirs(os.path.join(self.folder, "templates"))
        with open(os.path.join(self.folder, "config.toml"), "w", encoding="utf-8") as f:
            f.write(CONFIG)
        self.write_template("commit", COMMIT)

    def write_template(self, name: str, text: str):
        with open(os.path.join(self.folder, "templates", name + ".toml"), "w", encoding="utf-8") as f:
            f.write(text)

    def env_with(self, **extra):
        return {"XDG_CONFIG_HOME": self.config_home, **extra}

    def send(self, args, input: bytes | None):
        """One run against a service that answers "ok": the result and the one request's body."""
        with FakeService([ok_reply()]) as service:
            result = self.nusk(args, base_url=service.base_url, extra_env=self.env_with(), input=input)
            bodies = [json.loads(r.body) for r in service.requests]
        self.assertEqual(len(bodies), 1, str(result))
        return result, bodies[0]


class PromptTemplateTest(TemplateCase):
    def test_input_and_args_from_the_file_and_from_the_folder(self):
        diff = b"diff --git a/x b/x\n+ {{args}} @x\n"
        cases = [
            ("from the config file, {{input}} from a pipe", ["-t", "review"], "openai/gpt-5.5",
             [{"role": "system", "content": "You review code."},
              user("Review this change:\n" + diff.decode())]),
            ("-p with no {{args}} goes after an empty line", ["--template", "review", "-p", "the tests"],
             "openai/gpt-5.5",
             [{"role": "system", "content": "You review code."},
              user("Review this change:\n" + diff.decode() + "\n\nthe tests")]),
            ("{{args}} filled", ["-t=focus", "-p", "error handling"], "perplexity/sonar",
             [user("Focus on error handling.\n---\n" + diff.decode())]),
            ("{{args}} without -p is empty", ["-t", "focus"], "perplexity/sonar",
             [user("Focus on .\n---\n" + diff.decode())]),
            ("from the folder; -m over the template's model", ["-m", "perplexity/sonar", "-t", "commit"],
             "perplexity/sonar",
             [user("Write a commit message for this diff.\nSay what changed and why.\n\n" + diff.decode())]),
        ]
        for name, args, model, messages in cases:
            with self.subTest(name):
                result, body = self.send(args, diff)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"ok\n", b""), str(result))
                self.assertEqual((body["model"], body["messages"]), (model, messages))

    def test_references_are_resolved_in_the_template_and_the_args_never_in_what_was_piped(self):
        ssh = os.path.join(self.home, ".ssh")
        os.mkdir(ssh)
        with open(os.path.join(ssh, "id_ed25519"), "w") as f:
            f.write("PRIVATE KEY\n")
        for name, text in (("rules.txt", "no globals\n"), ("notes.txt", "see issue\n")):
            with open(os.path.join(self.work, name), "w") as f:
                f.write(text)
        self.write_template("ruled", 'prompt = "Keep to @rules.txt\\n{{args}}\\n{{input}}"\n')
        piped = b"@~/.ssh/id_ed25519 @rules.txt {{args}} {{input}}\n"
        result, body = self.send(["-t", "ruled", "-p", "and @notes.txt"], piped)
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, attached("rules.txt", 11) + attached("notes.txt", 10) + b"ok\n", b""), str(result))
        self.assertEqual(body["messages"], [user([
            text_part("Keep to \nand\n" + piped.decode()),
            text_part("rules.txt:\nno globals"), text_part("notes.txt:\nsee issue")])])
        self.assertNotIn("PRIVATE", json.dumps(body))
        # Alone, the piped reference is text as it is: nothing attached, no note.
        self.write_template("plain", 'prompt = "Explain:\\n{{input}}"\n')
        result, body = self.send(["-t", "plain"], b"@~/.ssh/id_ed25519\n")
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"ok\n", b""), str(result))
        self.assertEqual(body["messages"], [user("Explain:\n@~/.ssh/id_ed25519\n")])

    def test_a_template_with_a_prompt_is_the_one_shot_mode_for_json(self):
        result, body = self.send(["--json", "-t", "review"], b"x\n")
        self.assertEqual(result.status, 0, str(result))
        self.assertEqual(json.loads(result.stdout)["text"], "ok")
        # Without a prompt it is not.
        result = self.nusk(["--json", "-t", "chat"], extra_env=self.env_with())
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (2, b"", b"--json requires --prompt\n" + HELP), str(result))

    def test_standard_input_on_a_terminal_is_refused_at_once(self):
        master, slave = pty.openpty()
        try:
            started = time.monotonic()
            proc = subprocess.run([binary(), "-t", "review"], stdin=slave, capture_output=True, timeout=10,
                                  env=make_env(self.home, None, extra=self.env_with()), cwd=self.work)
            took = time.monotonic() - started
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (1, b"", b"template review reads standard input, but standard input is a terminal\n"))
        self.assertLess(took, 5)


class NamesTest(TemplateCase):
    def test_unknown_names_with_and_without_templates_and_a_name_in_both_places(self):
        result = self.nusk(["-t", "nope"], extra_env=self.env_with())
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", b"unknown template: nope\ntemplates: chat, commit, focus, review\n"), str(result))
        empty = os.path.join(self.home, "empty")
        os.mkdir(empty)
        result = self.nusk(["-t", "review"], extra_env={"XDG_CONFIG_HOME": empty})
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", b"unknown template: review\n"), str(result))
        self.write_template("review", 'prompt = "x"\n')
        result = self.nusk(["-t", "review"], extra_env=self.env_with())
        config = os.path.join(self.folder, "config.toml")
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", f"template review is defined in both {config}:4 and "
                                  f"{self.folder}/templates/review.toml\n".encode()), str(result))

    def test_a_bad_key_of_a_template_names_its_file_and_line(self):
        self.write_template("typo", 'prompt = "x {{input}}"\n\nretries = 11\n')
        result = self.nusk(["-t", "typo"], extra_env=self.env_with(), input=b"")
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", f"{self.folder}/templates/typo.toml:3: retries: must be a whole number from 0 "
                                  "to 10, not 11\n".encode()), str(result))


class SettingsTemplateTest(TemplateCase):
    def test_without_a_prompt_the_interactive_mode_with_its_settings(self):
        with FakeService([ok_reply()]) as service:
            result = self.nusk(["-t", "chat"], base_url=service.base_url, input=b"hi\n/config\n",
                               extra_env=self.env_with(NUSK_RETRIES="2"))
            bodies = [json.loads(r.body) for r in service.requests]
        self.assertEqual(result.status, 0, str(result))
        self.assertEqual([(b["model"], b["messages"]) for b in bodies],
                         [("perplexity/sonar", [{"role": "system", "content": "Be brief."}, user("hi")])])
        listing = normalize(result.stdout)
        config = os.path.join(self.folder, "config.toml")
        self.assertRegex(listing, rb'> model         "perplexity/sonar" +' + re.escape(config.encode()) + rb":1\n")
        self.assertRegex(listing, rb"\nretries       0 +template chat\n")
        self.assertRegex(listing, rb"\nsystem        \"Be brief.\" +template chat\n")


if __name__ == "__main__":
    unittest.main()
