"""The external editor ("/artifact N", "/editor") and tab completion.

The editor is a small shell script written by each test; it logs the path it
was given and copies or fills the file. Editor runs go through a pipe (exact
standard output, as in test_interactive_pipe.py) except where the line
editor matters: its history after an editor run, and tab completion, which
only the terminal line editor offers (pty_session.py). There the tests type
keys, press Enter and check what the program did.
"""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService  # noqa: E402
from harness import UNSET, NuskCase, make_env  # noqa: E402
from interactive_output import SPIN, attached, normalize, prompt, request_body  # noqa: E402
from interactive_run import msg, read, reply, run_lines, write_script  # noqa: E402
from pty_session import PtySession, session_env  # noqa: E402

P = prompt()
AUTO = "openrouter/auto"
UP = b"\x1b[A"
CURRENT = b"current model: openrouter/auto\n"

# Logs its arguments, keeps a copy of the file (the last argument), then
# changes the file (which must not reach the program's artifact).
# Each editor also notes the mode of the folder the file is in, and the file.
NOTE_FOLDER = 'printf "%s %s\\n" "$(stat -c %a "$(dirname "$file")")" "$file" >> "${E2E_FOLDERS:-/dev/null}"\n'
COPYING_EDITOR = ('printf "%s\\n" "$*" >> "$E2E_LOG"\n'
                  'for file; do :; done\n'
                  + NOTE_FOLDER +
                  'cp "$file" "$E2E_COPIES/$(basename "$file")"\n'
                  'echo changed >> "$file"\n')
# Logs its argument, writes $E2E_TEXT into the file and exits with $E2E_STATUS.
COMPOSING_EDITOR = ('printf "%s\\n" "$1" >> "$E2E_LOG"\n'
                    'file=$1\n' + NOTE_FOLDER +
                    'printf "%s" "$E2E_TEXT" > "$1"\n'
                    'exit "${E2E_STATUS:-0}"\n')

CODE = ("```py\nprint('hi')\n```\n"
        "```haskell\nmain = pure ()\n```\n"
        "```Python\nx = 1\ny = 2\n```\n"
        "```\n  plain words  \n```")
# artifact number, extension, content
OPENED = [(1, ".py", "print('hi')"), (2, ".txt", "main = pure ()"), (3, ".txt", "x = 1\ny = 2"),
          (4, ".txt", "plain words")]


class EditorCase(NuskCase):
    def setUp(self):
        super().setUp()
        self.tmpdir = os.path.join(self.tmp, "t")
        self.copies = os.path.join(self.tmp, "copies")
        self.log = os.path.join(self.tmp, "editor.log")
        self.folders = os.path.join(self.tmp, "folders.log")
        os.mkdir(self.tmpdir)
        os.mkdir(self.copies)
        self.copying = write_script(os.path.join(self.tmp, "copying-editor"), COPYING_EDITOR)
        self.composing = write_script(os.path.join(self.tmp, "composing-editor"), COMPOSING_EDITOR)

    def editor_env(self, editor, **extra):
        env = {"EDITOR": editor, "TMPDIR": self.tmpdir, "E2E_LOG": self.log, "E2E_COPIES": self.copies,
               "E2E_FOLDERS": self.folders}
        env.update(extra)
        return env

    def opened_paths(self) -> list:
        """The paths the editor was started with, and the log emptied."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            paths = f.read().splitlines()
        os.remove(self.log)
        return paths

    def folder_mode(self, path: str) -> str:
        """The mode the editor saw on the folder of path."""
        with open(self.folders) as f:
            modes = dict(reversed(line.rstrip("\n").split(" ", 1)) for line in f)
        return modes[path]

    def assertTemporaryFile(self, path: str, prefix: str, extension: str, tmpdir: str | None = None):
        # in a private folder of its own, made for the call in the temporary directory
        folder = os.path.dirname(path)
        self.assertEqual(os.path.dirname(folder), tmpdir or self.tmpdir, path)
        self.assertRegex(os.path.basename(folder), r"^nusk-[A-Za-z0-9]{6}$")
        self.assertEqual(self.folder_mode(path), "700")
        name = os.path.basename(path)
        self.assertTrue(name.startswith(prefix) and name.endswith(extension), name)
        self.assertGreater(len(name), len(prefix) + len(extension), "no random part: " + name)
        if not extension:
            self.assertNotIn(".", name[len(prefix):])
        self.assertFalse(os.path.exists(folder), "temporary folder left behind")
        if tmpdir is None:
            self.assertEqual(os.listdir(self.tmpdir), [], "temporary files left behind")

    def talk(self, lines, replies=(), env=None):
        run = run_lines(self.home, self.work, list(lines) + ["/exit"], replies, extra_env=env)
        self.assertEqual((run.result.status, run.result.stderr), (0, b""), str(run.result))
        return run


class ArtifactEditorTest(EditorCase):
    def test_artifact_opens_as_a_temporary_file_with_its_extension(self):
        opens = [f"/artifact {n}" for n, _, _ in OPENED]
        run = self.talk(["code", "/artifacts"] + opens + ["/artifacts"], [reply(CODE)], self.editor_env(self.copying))
        parts = run.result.stdout.split(P)
        self.assertEqual(parts[:2] + parts[3:-2] + parts[-1:],
                         [b"", b"\n" + SPIN + CODE.encode() + b"\n"] + [b""] * len(OPENED) + [b""], str(run.result))
        # the editor's changes are not read back
        self.assertRegex(parts[2], "^\\[1\\]  py · 1 lines .*\n.*\n\\[3\\]  Python · 2 lines .*\n.*plain words\n$".encode())
        self.assertEqual(parts[-2], parts[2])
        paths = self.opened_paths()
        self.assertEqual(len(paths), len(OPENED), paths)
        for path, (n, extension, content) in zip(paths, OPENED):
            with self.subTest(artifact=n):
                self.assertTemporaryFile(path, "nusk-artifact-", extension)
                self.assertEqual(read(os.path.join(self.copies, os.path.basename(path))), content.encode())

    def test_default_temporary_directory(self):
        run = self.talk(["code", "/artifact 1", "/artifacts"], [reply(CODE)],
                        self.editor_env(self.copying, TMPDIR=UNSET))
        self.assertIn(b"[4]  text", run.result.stdout, str(run.result))
        paths = self.opened_paths()
        self.assertEqual(len(paths), 1, paths)
        self.assertTemporaryFile(paths[0], "nusk-artifact-", ".py", tmpdir="/tmp")

    def test_which_program_is_the_editor(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        write_script(os.path.join(bin_dir, "vim"), COPYING_EDITOR)
        os.mkdir(os.path.join(self.tmp, "with space"))
        spaced = write_script(os.path.join(self.tmp, "with space", "my editor"), COPYING_EDITOR)
        # the copying editor's own directory too, for finding it by name
        path = f"{bin_dir}:{self.tmp}:/usr/bin:/bin"
        cases = [
            # VISUAL, EDITOR, the arguments before the file when started, else the error
            (UNSET, UNSET, ""),
            (UNSET, "", ""),
            (" \t", "  ", ""),
            (UNSET, "copying-editor", ""),  # found in the search path
            (UNSET, self.copying, ""),
            # split into words as a shell would, with no expansion
            (UNSET, self.copying + " --wait", "--wait "),
            (UNSET, f"'{spaced}' -u \"NONE  at all\" a\\ b '$HOME' *", "-u NONE  at all a b $HOME * "),
            (UNSET, spaced, b"error opening editor: starting " + self.tmp.encode() + b"/with: no such file or directory\n"),
            (UNSET, "copying-editor 'unclosed", b"error opening editor: EDITOR: unclosed single quote\n"),
            (UNSET, "no-such-editor", b"error opening editor: starting no-such-editor: no such file or directory\n"),
            # VISUAL first, when it holds more than white space
            ("copying-editor -v", "no-such-editor", "-v "),
            ("  ", "copying-editor -e", "-e "),
            ("no-such-visual", "copying-editor", b"error opening editor: starting no-such-visual: no such file or directory\n"),
            ('copying-editor "x', "copying-editor", b"error opening editor: VISUAL: unclosed double quote\n"),
        ]
        for visual, editor, started in cases:
            with self.subTest(visual=visual, editor=editor):
                env = self.editor_env(editor, PATH=path, VISUAL=visual)
                run = self.talk(["code", "/artifact 1", "/model"], [reply(CODE)], env)
                error = b"" if isinstance(started, str) else started
                self.assertEqual(run.result.stdout, P + b"\n" + SPIN + CODE.encode() + b"\n" + P + error + P + CURRENT + P,
                                 str(run.result))
                paths = self.opened_paths()
                self.assertEqual(len(paths), 1 if isinstance(started, str) else 0, paths)
                if isinstance(started, str):
                    self.assertTrue(paths[0].startswith(started), paths)
                    self.assertTemporaryFile(paths[0][len(started):], "nusk-artifact-", ".py")
                self.assertEqual(os.listdir(self.tmpdir), [])


class ComposeTest(EditorCase):
    def test_prompt_written_in_the_editor(self):
        composed = "Line one <&>\n\tline two"
        cases = [
            # text written, exit status, output before the next prompt, prompt sent
            ("  \n  " + composed + "  \n\n", "0",
             b"\n--- composing prompt ---\n" + composed.encode() + b"\n---\n\n\n" + SPIN + b"ok\n", composed),
            ("not this", "1", b"error opening editor: exit status 1\n", None),
            (" \n\t\n", "0", b"", None),
            ("", "0", b"", None),
        ]
        for text, status, output, sent in cases:
            with self.subTest(text=text, status=status):
                run = self.talk(["/editor", "/model"], [reply("ok")],
                                self.editor_env(self.composing, E2E_TEXT=text, E2E_STATUS=status))
                self.assertEqual(run.result.stdout, P + output + P + CURRENT + P, str(run.result))
                self.assertEqual(run.bodies, [] if sent is None else [request_body([msg("user", sent)], AUTO)])
                paths = self.opened_paths()
                self.assertEqual(len(paths), 1, paths)
                self.assertTemporaryFile(paths[0], "nusk-editor-", "")


    def test_an_editor_that_saves_by_renaming_and_leaves_a_backup(self):
        # Many editors write a new file and rename it over the old one, and some leave a backup:
        # the prompt is what was saved, and the whole folder goes afterwards.
        renaming = write_script(os.path.join(self.tmp, "renaming-editor"),
                                COMPOSING_EDITOR.replace('printf "%s" "$E2E_TEXT" > "$1"\n',
                                                         'printf "%s" "$E2E_TEXT" > "$1.new"\n'
                                                         'cp "$1" "$1~"\n'
                                                         'mv "$1.new" "$1"\n'))
        run = self.talk(["/editor"], [reply("ok")], self.editor_env(renaming, E2E_TEXT="saved anew"))
        self.assertEqual(run.bodies, [request_body([msg("user", "saved anew")], AUTO)], str(run.result))
        [path] = self.opened_paths()
        self.assertTemporaryFile(path, "nusk-editor-", "")


class TerminalCase(EditorCase):
    def open(self, *replies, args=(), term_type="dumb", **env):
        self.service = FakeService(replies).start()
        self.addCleanup(self.service.stop)
        environment = session_env(make_env(self.home, self.service.base_url, extra=env), self.home, term_type)
        self.term = PtySession(list(args), env=environment, cwd=self.work)
        self.addCleanup(self.term.close)
        self.term.expect(P)
        return self.term

    def enter(self, line: bytes, answer: bytes, next_prompt: bytes = P):
        """Types line and Enter; checks that the program answers exactly
        answer before its next prompt."""
        self.term.send(line + b"\r")
        self.term.expect(line + b"\n")
        start = self.term.position
        self.term.expect(next_prompt)
        self.assertEqual(normalize(self.term.since(start)), answer + next_prompt)

    def end(self):
        self.term.eof()
        self.assertEqual(self.term.wait(), 0)
        # the line editor may ring the bell where there is nothing to recall or complete
        self.assertEqual(self.term.stderr.replace(b"\x07", b""), b"")


class HistoryTest(TerminalCase):
    def test_history_is_empty_after_the_editor_without_a_history_file(self):
        term = self.open(reply("```py\nx = 1\n```"), NUSK_HISTFILE="",
                         **self.editor_env(self.composing, E2E_TEXT=""))
        self.enter(b"/model", CURRENT)
        self.enter(b"/editor", b"")
        self.assertEqual(len(self.opened_paths()), 1)
        # nothing to recall: Enter on an empty line
        term.send(UP + b"\r")
        term.expect(P)
        self.enter(b"/stats", b"stats: on\n")

        term.send(b"code please\r")
        term.expect(b"x = 1\n")
        term.expect(P)
        self.enter(b"/artifact 1", b"")
        self.assertEqual(len(self.opened_paths()), 1)
        term.send(UP + b"\r")
        term.expect(P)
        self.enter(b"/stats", b"stats: on\n")
        self.end()
        self.assertEqual(self.opened_paths(), [], "an earlier line was recalled")
        self.assertEqual(len(self.service.requests), 1)
        self.assertNotIn(CURRENT, term.output[term.output.index(b"/editor"):])

    def test_history_is_read_back_from_its_file_after_the_editor(self):
        term = self.open(reply("```py\nx = 1\n```"), **self.editor_env(self.composing, E2E_TEXT=""))
        self.enter(b"/model", CURRENT)
        self.enter(b"code please", b"\n" + SPIN + b"```py\nx = 1\n```\n")
        self.enter(b"/artifact 1", b"")
        self.assertEqual(len(self.opened_paths()), 1)
        # Up three times: past "/artifact 1" and "code please" to "/model", typed before the
        # editor ran
        term.send(UP * 3 + b"\r")
        term.expect(b"\n" + CURRENT + P)
        self.end()
        self.assertEqual(self.opened_paths(), [])


class TerminalEditorTest(TerminalCase):
    def test_editor_has_the_terminal_to_itself(self):
        # An editor that reads a line typed on the terminal: the line editor
        # must have let go of it, and the terminal must be back in its
        # ordinary mode (Enter ends the line).
        editor = write_script(os.path.join(self.tmp, "terminal-editor"),
                              'printf "editor ready\\n"\nIFS= read -r line\nprintf "%s" "$line" > "$1"\n')
        term = self.open(reply("ok"), **self.editor_env(editor))
        term.send(b"/editor\r")
        term.expect(b"editor ready\n")
        term.send(b"typed in the editor\r")
        term.expect(b"\n--- composing prompt ---\ntyped in the editor\n---\n\n\n")
        term.expect(b"ok\n")
        term.expect(P)
        self.enter(b"/model", CURRENT)
        self.end()
        self.assertEqual([r.body for r in self.service.requests],
                         [request_body([msg("user", "typed in the editor")], AUTO)])
        self.assertEqual(os.listdir(self.tmpdir), [])


def shown_line(drawn: bytes) -> bytes:
    """What a terminal shows on one line after drawn (without line breaks)
    has been written to it, for the controls the line editor uses: carriage
    return, backspace, cursor forward or back, erase to the end of the line;
    other control sequences change nothing on the line."""
    line = bytearray()
    column = 0
    i = 0
    while i < len(drawn):
        if drawn[i] == 0x1b:
            sequence = re.match(rb"\x1b\[([0-9;?]*)([A-Za-z])", drawn[i:])
            assert sequence, drawn[i:]
            count = int(sequence.group(1)) if sequence.group(1).isdigit() else 1
            command = sequence.group(2)
            if command == b"C":
                column += count
            elif command == b"D":
                column = max(0, column - count)
            elif command == b"K" and sequence.group(1) in (b"", b"0"):
                del line[column:]
            i += len(sequence.group(0))
            continue
        byte = drawn[i]
        if byte == 0x0d:
            column = 0
        elif byte == 0x08:
            column = max(0, column - 1)
        elif byte != 0x07:
            line.extend(b" " * (column + 1 - len(line)))
            line[column] = byte
            column += 1
        i += 1
    return bytes(line).rstrip(b" ")


class CompletionTest(TerminalCase):
    def test_ctrl_c_after_completing_shows_the_prompt_once(self):
        typed = [
            # a listing of candidates, a completed word, a line typed without completing
            (b"/model anth\t\t\t", re.compile(rb"anthropic/claude-opus-4\.7\s[^\n]*\n(?:[^\n]*\n)?"
                                              + re.escape(P) + rb"/model anthropic/claude-")),
            (b"/model anth\t", b"/model anthropic/claude-"),
            (b"/stats o", b"/stats o"),
        ]
        for term_type in ("dumb", "xterm"):
            for keys, shown in typed:
                with self.subTest(term=term_type, keys=keys):
                    self.open(term_type=term_type)
                    term = self.term
                    term.send(keys)
                    term.expect(shown)
                    term.interrupt()
                    term.expect(b"^C\n")
                    start = term.position
                    # Typed only once the new prompt is out: typed earlier, the terminal itself
                    # would echo the keys before the line editor takes it back. A second prompt
                    # drawn by mistake would follow the first at once.
                    term.expect(P)
                    time.sleep(0.2)
                    term.send(b"/model\r")
                    term.expect(b"/model\n")
                    self.assertEqual(shown_line(term.since(start)[:-1]), P + b"/model", term.since(start))
                    term.expect(CURRENT)
                    term.expect(P)
                    self.end()

    def test_commands_and_their_arguments(self):
        term = self.open()
        # two commands begin so: the common part is inserted, a further Tab lists both
        term.send(b"/mo\t\t\t")
        term.expect(re.compile(rb"/models\s+/model\s|/model\s+/models\s"))
        term.send(b"\r")
        term.expect(CURRENT)
        term.expect(P)

        term.send(b"/stats \t\t\t")
        term.expect(re.compile(rb"\bon\s+off\b|\boff\s+on\b"))
        term.send(b"\x15/stats of\t\r")
        term.expect(P)
        self.enter(b"/stats", b"stats: off\n")

        sonnet = prompt("anthropic/claude-sonnet-5")
        term.send(b"/model anthropic/claude-son\t\t\t")
        term.expect(re.compile(rb"anthropic/claude-sonnet-4\.6\s+anthropic/claude-sonnet-5\s"))
        term.send(b"5\r")
        term.expect(sonnet)
        self.enter(b"/model", b"current model: anthropic/claude-sonnet-5\n", sonnet)
        self.end()

    def test_session_names(self):
        sessions = os.path.join(self.work, "sess")
        for name in ("a.jsonl", "b.jsonl", "notes.txt", "C.JSONL"):
            self.write_file(name, "", base=sessions)
        term = self.open(args=["-S", "sess"])
        term.send(b"/load-session \t\t")
        term.expect(re.compile(rb"\na +b *\r?\n"))
        # a session saved a moment ago is offered at once
        term.send(b"\x15/save-session zeta-notes\r")
        term.expect(b"saved sess/zeta-notes.txt and sess/zeta-notes.jsonl (0 messages)\n")
        term.expect(P)
        term.send(b"/load-session ze\t\r")
        term.expect(b"loaded 0 messages from sess/zeta-notes.jsonl (+ transcript sess/zeta-notes.txt)\n")
        term.expect(P)
        # from the home folder: its folders, then a record file by its name
        ideas = self.write_file("chats/ideas.jsonl", "", base=self.home)
        term.send(b"/load-session ~/ch\ti\t\r")
        term.expect(b"loaded 0 messages from " + ideas.encode() + b"\n")
        term.expect(P)
        self.end()

    def test_file_references(self):
        self.write_file("src/x.txt", "X")
        self.write_file("src/.hidden", "H")
        self.write_file("README.md", "R")
        os.mkdir(os.path.join(self.work, "src", "sub"))
        term = self.open(reply("ok"))
        term.send(b"see @sr\t")
        term.expect(b"@src/")
        # the directory's entries, directories marked, hidden ones left out
        term.send(b"\t\t")
        term.expect(re.compile(rb"\n@src/sub/ +@src/x\.txt *\r?\n"))
        term.send(b"x\t\r")
        term.expect(attached("src/x.txt", 1) + b"\n")
        term.expect(P)
        self.end()
        content = json.loads(self.service.requests[0].body)["messages"][-1]["content"]
        self.assertEqual(content[1:], [{"type": "text", "text": "src/x.txt:\nX"}])

    def test_names_with_spaces_in_quotes(self):
        self.write_file("my notes.txt", "N")
        self.write_file("my dir/inner file.txt", "I")
        term = self.open(reply("ok"), reply("ok"))
        # both names hold a space: the typed name goes in quotes, and the common part follows
        term.send(b"see @my\t")
        term.expect(b'"my ')  # drawn over the typed name
        # inside the open quote the name is continued and closed
        term.send(b"n\t\r")
        term.expect(attached("my notes.txt", 1) + b"\n")
        term.expect(P)
        term.send(b"and @'my d\t")
        term.expect(b"ir/")
        term.send(b"\t\r")
        term.expect(attached("my dir/inner file.txt", 1) + b"\n")
        term.expect(P)
        self.end()
        contents = [json.loads(r.body)["messages"][-1]["content"] for r in self.service.requests]
        self.assertEqual([c[0] for c in contents], [{"type": "text", "text": "see"}, {"type": "text", "text": "and"}])
        self.assertEqual([c[-1] for c in contents], [{"type": "text", "text": "my notes.txt:\nN"},
                                                     {"type": "text", "text": "my dir/inner file.txt:\nI"}])


if __name__ == "__main__":
    unittest.main()
