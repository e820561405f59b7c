"""Installing: `cmake --install` into a temporary prefix, the Debian package
that cpack makes, the manual page and the bash and zsh completions.

Nothing is configured or built here. The tests install the build tree that
ctest runs from (NUSK_BUILD_DIR, which CMakeLists.txt sets for every
end-to-end test; without it, the folder of NUSK_BIN when it holds a
CMakeCache.txt), so they take seconds, and with the sanitizer build the
installed program is that build, which is enough to check the files and run
it. `cmake --install` writes its install_manifest.txt into that tree, as it
always does; cpack works in its own temporary folder.

The model identifiers offered by the completions are compared with the
catalogue that the program itself lists ("/models"), and the options with
its help text, so that the scripts cannot drift from the program.
"""

import filecmp
import os
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import IMAGE_MODELS, TEXT_MODELS, FakeService, chunk, model_row, sse, stream_reply  # noqa: E402
from harness import binary, make_env, run  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAN_PAGE = os.path.join(SOURCE, "man", "nusk.1")
BASH_COMPLETION = os.path.join(SOURCE, "completions", "nusk.bash")
ZSH_COMPLETION = os.path.join(SOURCE, "completions", "_nusk")
BASH_COMPLETION_LIBRARY = "/usr/share/bash-completion/bash_completion"

# Installed files, relative to the prefix, with the source each one is a copy
# of (None: the program).
INSTALLED = {
    "bin/nusk": None,
    "share/man/man1/nusk.1": MAN_PAGE,
    "share/bash-completion/completions/nusk": BASH_COMPLETION,
    "share/zsh/vendor-completions/_nusk": ZSH_COMPLETION,
    "share/doc/nusk/LICENSE": os.path.join(SOURCE, "LICENSE"),
    "share/doc/nusk/config.example.toml": os.path.join(SOURCE, "config.example.toml"),
}


def build_dir() -> str:
    path = os.environ.get("NUSK_BUILD_DIR") or os.path.dirname(binary())
    if not os.path.isfile(os.path.join(path, "CMakeCache.txt")):
        raise AssertionError(f"{path!r} is not a configured build tree: set NUSK_BUILD_DIR to one "
                             "(ctest sets it; by hand: NUSK_BUILD_DIR=$PWD/build/asan)")
    return path


def cache_value(name: str) -> str:
    with open(os.path.join(build_dir(), "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError(f"{name} is not in the CMake cache of {build_dir()}")


def check(cmd, **kw) -> subprocess.CompletedProcess:
    """Runs a command that must succeed; returns its output (text)."""
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)
    if proc.returncode != 0:
        raise AssertionError(f"{cmd!r} failed with status {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
    return proc


def tool_env(**extra) -> dict:
    """The environment for the tools around the program (cmake, man, shells)."""
    # XDG_CACHE_HOME names a folder that does not exist, so that the completions find no model
    # list cache unless a test makes one.
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C.UTF-8", "HOME": tempfile.gettempdir(),
           "XDG_CACHE_HOME": os.path.join(tempfile.gettempdir(), f"nusk-no-cache-{os.getpid()}")}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra)
    return env


class ProgramFacts:
    """What the program says about itself: its version line, its options and
    its model catalogue, asked once."""

    _cache: dict = {}

    @classmethod
    def get(cls, name):
        if not cls._cache:
            home = tempfile.mkdtemp(prefix="nusk-install-home-")
            try:
                env = make_env(home, None)
                version = run(["--version"], env=env, cwd=home)
                help_ = run(["--help"], env=env, cwd=home)
                listing = run([], env=env, cwd=home, input=b"/models\n")
            finally:
                shutil.rmtree(home, ignore_errors=True)
            assert version.status == 0 and version.stdout, str(version)
            cls._cache["version"] = version.stdout
            # "  -m, --model ..." and, for an option with a long form only, "      --json ...".
            options = re.findall(rb"^  (?:(-\w), |    )(--[\w-]+)", help_.stderr, re.M)
            assert options, str(help_)
            cls._cache["options"] = [form.decode() for pair in options for form in pair if form]
            # "<prompt>MODEL ...header..." then one row per model, then the next prompt.
            header, *rows = listing.stdout.decode().split("\n")
            assert "MODEL" in header, str(listing)
            prompt = header[:header.index("MODEL")]
            models = []
            for row in rows:
                if row.startswith(prompt):
                    break
                models.append(row.split()[0])
            assert models and all("/" in m for m in models), str(listing)
            cls._cache["models"] = models
        return cls._cache[name]


def unique_prefix(word: str, words: list) -> str:
    """The shortest beginning of word that no other of the words shares."""
    for n in range(1, len(word) + 1):
        if sum(w.startswith(word[:n]) for w in words) == 1:
            return word[:n]
    raise AssertionError(f"{word!r} is a beginning of another word")


def type_tab(argv, env, cwd, setup: bytes, typed: bytes, timeout: float = 15) -> bytes:
    """Starts an interactive shell on a pseudo-terminal, runs the setup line,
    types `typed` and Tab, and returns what the shell echoed after the
    setup's end marker once its output has settled."""
    pid, fd = pty.fork()
    if pid == 0:  # the child: become the shell
        try:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    out = bytearray()

    def read_until(pattern: bytes, settle: float = 0.0) -> bool:
        deadline = time.monotonic() + timeout
        quiet_since = None
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    return pattern in out
                if not data:
                    return pattern in out
                out.extend(data)
                quiet_since = None
            elif pattern in out:
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since >= settle:
                    return True
        return pattern in out

    try:
        marker = b"READY-" + str(os.getpid()).encode()
        os.write(fd, setup + b"; echo " + marker[:5] + b"''" + marker[5:] + b"\n")
        if not read_until(marker + b"\r\n"):
            raise AssertionError(f"{argv[0]} did not start: {bytes(out)!r}")
        start = len(out)
        os.write(fd, typed + b"\t")
        read_until(typed[:1], settle=0.5)
        return bytes(out[start:])
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)


class InstallTreeTest(unittest.TestCase):
    def test_install_with_a_prefix_and_a_staging_root(self):
        facts_version = ProgramFacts.get("version")
        tmp = tempfile.mkdtemp(prefix="nusk-install-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        cases = [
            ("--prefix", ["--prefix", os.path.join(tmp, "prefix")], {}, os.path.join(tmp, "prefix")),
            ("DESTDIR", ["--prefix", "/opt/nusk"], {"DESTDIR": os.path.join(tmp, "stage")},
             os.path.join(tmp, "stage", "opt", "nusk")),
        ]
        for name, args, env, root in cases:
            with self.subTest(name):
                check(["cmake", "--install", build_dir(), *args], env=tool_env(**env))
                found = sorted(os.path.relpath(os.path.join(d, f), root)
                               for d, _, files in os.walk(root) for f in files)
                self.assertEqual(found, sorted(INSTALLED))
                for rel, source in INSTALLED.items():
                    mode = stat.S_IMODE(os.stat(os.path.join(root, rel)).st_mode)
                    if source is None:
                        self.assertTrue(mode & 0o111, f"{rel} is not executable ({mode:o})")
                    else:
                        self.assertFalse(mode & 0o111, f"{rel} is executable ({mode:o})")
                        self.assertTrue(filecmp.cmp(os.path.join(root, rel), source, shallow=False), rel)
                version = check([os.path.join(root, "bin", "nusk"), "--version"], env=tool_env())
                self.assertEqual((version.stdout.encode(), version.stderr), (facts_version, ""))


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="nusk-deb-")
        try:
            out = os.path.join(cls.tmp, "out")
            check(["cpack", "--config", os.path.join(build_dir(), "CPackConfig.cmake"), "-G", "DEB", "-B", out],
                  env=tool_env())
            debs = [f for f in os.listdir(out) if f.endswith(".deb")]
            assert len(debs) == 1, debs
            cls.deb = os.path.join(out, debs[0])
            cls.root = os.path.join(cls.tmp, "root")
            check(["dpkg-deb", "-x", cls.deb, cls.root])
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name: str) -> str:
        return check(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        arch = check(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"nusk_{cache_value('CMAKE_PROJECT_VERSION')}_{arch}.deb")
        self.assertEqual(
            [self.field(f) for f in ("Package", "Version", "Architecture", "Section")],
            ["nusk", cache_value("CMAKE_PROJECT_VERSION"), arch, "utils"])
        self.assertEqual(self.field("Maintainer"), cache_value("NUSK_PACKAGE_MAINTAINER"))
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")

    def test_depends_names_the_package_of_every_library_it_loads(self):
        depends = {d.strip().split()[0] for d in self.field("Depends").split(",") if d.strip()}
        program = os.path.join(self.root, "usr", "bin", "nusk")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", check(["readelf", "-d", program]).stdout)
        # libcurl is loaded when the first request needs it, not linked: the package names it all
        # the same.
        self.assertNotIn("libcurl.so.4", needed)
        self.assertIn("libcurl.so.4", check(["strings", program]).stdout.splitlines())
        for library in needed + ["libcurl.so.4"]:
            with self.subTest(library):
                owners = check(["dpkg-query", "-S", "*/" + library]).stdout
                packages = {p.strip().split(":")[0] for line in owners.splitlines()
                            for p in line.split(": ")[0].split(",")}
                self.assertTrue(packages & depends, f"{library} comes from {packages}, Depends: {depends}")

    def test_contents(self):
        listing = check(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path] = mode
        expected = {"./usr/" + rel: "-rwxr-xr-x" if source is None else "-rw-r--r--"
                    for rel, source in INSTALLED.items()}
        self.assertEqual(files, expected)

    def test_the_extracted_program_runs(self):
        result = check([os.path.join(self.root, "usr", "bin", "nusk"), "--version"], env=tool_env())
        self.assertEqual((result.stdout.encode(), result.stderr), (ProgramFacts.get("version"), ""))

    def test_the_extracted_program_sends_a_request(self):
        # The library it loads on first use is found and works: a one-shot prompt gets its reply.
        reply = sse(chunk("hello from the package"))
        with FakeService([stream_reply(reply)]) as service, tempfile.TemporaryDirectory() as home:
            proc = subprocess.run([os.path.join(self.root, "usr", "bin", "nusk"), "-p", "hi"], capture_output=True,
                                  timeout=60, env=make_env(home, service.base_url), cwd=home)
            paths = [r.path for r in service.requests]
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"hello from the package\n", b""))
        self.assertEqual(paths, ["/api/v1/chat/completions"])

    def test_man_finds_the_page_by_name(self):
        result = subprocess.run(["man", "--warnings", "nusk"], capture_output=True, text=True, timeout=60,
                                env=tool_env(MANPATH=os.path.join(self.root, "usr", "share", "man"),
                                             MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        self.assertRegex(result.stdout, r"NAME\s+nusk - ")

    def test_tab_in_bash_after_installing(self):
        # bash-completion looks in $XDG_DATA_DIRS/bash-completion/completions,
        # /usr/share by default: here the package's usr/share.
        models = ProgramFacts.get("models")
        share = os.path.join(self.root, "usr", "share")
        env = tool_env(TERM="dumb", XDG_DATA_DIRS=share,
                       PATH=os.path.join(self.root, "usr", "bin") + ":/usr/bin:/bin",
                       INPUTRC="/dev/null", HOME=self.tmp)
        setup = b"PS1='$ '; . " + BASH_COMPLETION_LIBRARY.encode()
        for model in (models[0], models[-1]):
            with self.subTest(model):
                typed = b"nusk --model " + unique_prefix(model, models).encode()
                echoed = type_tab(["bash", "--norc", "--noprofile", "-i"], env, self.tmp, setup, typed)
                self.assertIn(b"nusk --model " + model.encode() + b" ", echoed)


class ManPageTest(unittest.TestCase):
    def test_lint(self):
        for width in ("60", "80", "200"):
            with self.subTest(width=width):
                groff = subprocess.run(["groff", "-man", "-ww", "-z", f"-rLL={width}n", MAN_PAGE],
                                       capture_output=True, text=True, timeout=60, env=tool_env())
                self.assertEqual((groff.returncode, groff.stderr), (0, ""))
                man = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True, text=True,
                                     timeout=60, env=tool_env(MANWIDTH=width))
                self.assertEqual((man.returncode, man.stderr), (0, ""))
        # The NAME line as whatis and apropos index it.
        whatis = check(["lexgrog", MAN_PAGE], env=tool_env()).stdout
        self.assertRegex(whatis, r': "nusk - \S.*"\n$')

    def test_every_option_and_the_key_are_documented(self):
        text = check(["man", "-l", MAN_PAGE], env=tool_env(MANWIDTH="200", MAN_KEEP_FORMATTING="")).stdout
        text = re.sub(r".\x08", "", text)
        for form in ProgramFacts.get("options") + ["NUSK_OPENROUTER_API_KEY"]:
            with self.subTest(form):
                self.assertRegex(text, r"(?<![\w-])" + re.escape(form) + r"(?![\w-])")


# What the service lists besides the catalogue, for the completions' cache, in the order of the
# file: the text list, then the image list.
SERVICE_ONLY = ["vendor/new-model", "acme/zeta", "art/painter"]


def cached_lists() -> str:
    """An XDG_CACHE_HOME holding the model list cache that the program wrote
    after fetching lists with SERVICE_ONLY and one catalogue model."""
    cache_home = tempfile.mkdtemp(prefix="nusk-cache-")
    home = tempfile.mkdtemp(prefix="nusk-install-home-")
    try:
        with FakeService() as service:
            service.lists[TEXT_MODELS] = [model_row("vendor/new-model", "Vendor: New"), model_row("acme/zeta"),
                                          model_row("perplexity/sonar", "Perplexity: Sonar")]
            service.lists[IMAGE_MODELS] = [model_row("art/painter")]
            result = run(["-m", "vendor/new-model"], env=make_env(home, service.base_url,
                                                                  extra={"XDG_CACHE_HOME": cache_home}),
                         cwd=home, input=b"/exit\n")
        assert result.status == 0 and result.stderr == b"", str(result)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    assert os.path.isfile(os.path.join(cache_home, "nusk", "models.json")), cache_home
    return cache_home


def template_config() -> str:
    """A config folder with templates in both places (and names nusk would not take from a file
    name); returns the config file's path."""
    folder = tempfile.mkdtemp(prefix="nusk-templates-")
    os.mkdir(os.path.join(folder, "templates"))
    for name in ("review.toml", "commit.toml", "a b.toml", "notes.txt", ".hidden.toml"):
        open(os.path.join(folder, "templates", name), "w").close()
    os.mkdir(os.path.join(folder, "templates", "folder.toml"))
    config = os.path.join(folder, "config.toml")
    with open(config, "w") as f:
        f.write('model = "x"\n[templates.chat]  # short\nsystem = "s"\n [ templates.review ]\n'
                '[templates."odd name"]\n# [templates.commented]\n')
    return config


TEMPLATES = ["chat", "commit", "review"]

# The variant suffixes the service documents, in the order the manual lists them.
VARIANTS = [":nitro", ":floor", ":exacto", ":thinking", ":free", ":extended", ":online"]

# bash's COMP_WORDBREAKS without ":".
BREAKS_WITHOUT_COLON = " \t\n\"'@><=;|&("


def tab_after_a_colon(test, argv, env, cwd, setup: bytes, option_words):
    """Tab after a known identifier, ":" and the first letters of a variant completes the variant,
    in a real shell; for an unknown identifier nothing is inserted."""
    known = ProgramFacts.get("models")[0]
    for typed_option in option_words:
        for variant in (":nitro", ":thinking"):
            with test.subTest(typed_option, variant=variant):
                typed = f"nusk {typed_option}{known}{variant[:3]}".encode()
                echoed = type_tab(argv, env, cwd, setup, typed)
                test.assertIn(f"nusk {typed_option}{known}{variant}".encode(), echoed)
    typed = f"nusk {option_words[0]}zzz/none:ni".encode()
    test.assertNotIn(b"nitro", type_tab(argv, env, cwd, setup, typed))


class BashCompletionTest(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="nusk-bash-")
        self.addCleanup(shutil.rmtree, self.cwd, ignore_errors=True)
        for name in ("notes.txt", "picture.png"):
            open(os.path.join(self.cwd, name), "w").close()
        os.mkdir(os.path.join(self.cwd, "sessions"))

    def complete(self, words, with_library: bool, line=None, breaks=None, **env) -> list:
        """The candidates _nusk gives for the words, the last being the one
        under the cursor, as bash passes them in COMP_WORDS; COMP_LINE is
        `line`, or the words with a space between them."""
        quote = lambda w: "'" + w.replace("'", "'\\''") + "'"
        quoted = " ".join(quote(w) for w in words)
        script = ("set -u\n"
                  + (f". {BASH_COMPLETION_LIBRARY}\n" if with_library else "")
                  + f". '{BASH_COMPLETION}'\n"
                  + (f"COMP_WORDBREAKS={quote(breaks)}\n" if breaks is not None else "")
                  + f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}\n"
                  + (f"COMP_LINE={quote(line)}" if line is not None else "COMP_LINE=\"${COMP_WORDS[*]}\"")
                  + "; COMP_POINT=${#COMP_LINE}\n"
                  + "_nusk 2>/dev/null\n"
                  + "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        result = check(["bash", "--norc", "--noprofile", "-c", script], cwd=self.cwd, env=tool_env(**env))
        self.assertEqual(result.stderr, "")
        return [line for line in result.stdout.split("\n") if line]

    def test_cached_models_follow_the_catalogue(self):
        cache_home = cached_lists()
        self.addCleanup(shutil.rmtree, cache_home, ignore_errors=True)
        models = ProgramFacts.get("models")
        cases = [
            ("every model after -m", ["nusk", "-m", ""], models + SERVICE_ONLY),
            ("by prefix", ["nusk", "--model", "a"],
             [m for m in models if m.startswith("a")] + ["acme/zeta", "art/painter"]),
            ("--model=ID in one word", ["nusk", "--model=v"], ["--model=vendor/new-model"]),
            ("a catalogue model once", ["nusk", "-m", "perplexity/"], ["perplexity/sonar"]),
        ]
        for with_library in (False, True):
            for name, words, expected in cases:
                with self.subTest(name, bash_completion=with_library):
                    self.assertEqual(self.complete(words, with_library, XDG_CACHE_HOME=cache_home), expected)
        # The default place, under HOME, when XDG_CACHE_HOME is not an absolute path.
        home = tempfile.mkdtemp(prefix="nusk-bash-home-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        shutil.copytree(cache_home, os.path.join(home, ".cache"))
        self.assertEqual(self.complete(["nusk", "-m", "v"], False, HOME=home, XDG_CACHE_HOME="relative"),
                         ["vendor/new-model"])

    def test_variants_after_a_known_identifier_and_a_colon(self):
        # bash splits "ID:VARIANT" at ":" (in COMP_WORDBREAKS) and replaces only the text after
        # the last ":", so the candidates are the variants without "ID:".
        cache_home = cached_lists()
        self.addCleanup(shutil.rmtree, cache_home, ignore_errors=True)
        known = ProgramFacts.get("models")[0]
        names = [v[1:] for v in VARIANTS]
        cases = [
            ("every variant after ID:", ["nusk", "-m", known, ":"], f"nusk -m {known}:", None, names),
            ("by prefix", ["nusk", "--model", known, ":", "ex"], f"nusk --model {known}:ex", None,
             ["exacto", "extended"]),
            ("--model=ID:", ["nusk", "--model", "=", known, ":", "t"], f"nusk --model={known}:t", None,
             ["thinking"]),
            ("an identifier of the cache", ["nusk", "-m", "acme/zeta", ":", "f"], "nusk -m acme/zeta:f", None,
             ["floor", "free"]),
            ("an unknown identifier", ["nusk", "-m", "zzz/none", ":"], "nusk -m zzz/none:", None, []),
            ("no variant of a variant", ["nusk", "-m", known, ":", "nitro", ":"], f"nusk -m {known}:nitro:",
             None, []),
            ("a blank before ':'", ["nusk", "-m", known, ":"], f"nusk -m {known} :", None, []),
            ("':' not a word break: whole words", ["nusk", "-m", known + ":fl"], f"nusk -m {known}:fl",
             BREAKS_WITHOUT_COLON, [known + ":floor"]),
            ("nor with '='", ["nusk", "--model=" + known + ":o"], f"nusk --model={known}:o", BREAKS_WITHOUT_COLON,
             ["--model=" + known + ":online"]),
        ]
        for with_library in (False, True):
            for name, words, line, breaks, expected in cases:
                with self.subTest(name, bash_completion=with_library):
                    self.assertEqual(self.complete(words, with_library, line=line, breaks=breaks,
                                                   XDG_CACHE_HOME=cache_home), expected)

    def test_tab_after_a_colon(self):
        env = tool_env(TERM="dumb", INPUTRC="/dev/null", HOME=self.cwd)
        for with_library in (False, True):
            setup = (b"PS1='$ '; " + (b". " + BASH_COMPLETION_LIBRARY.encode() + b"; " if with_library else b"")
                     + b". " + BASH_COMPLETION.encode())
            with self.subTest(bash_completion=with_library):
                tab_after_a_colon(self, ["bash", "--norc", "--noprofile", "-i"], env, self.cwd, setup,
                                  ["-m ", "--model="])

    def test_template_names_from_the_folder_and_the_config_file(self):
        config = template_config()
        self.addCleanup(shutil.rmtree, os.path.dirname(config), ignore_errors=True)
        home = tempfile.mkdtemp(prefix="nusk-bash-home-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        shutil.copytree(os.path.dirname(config), os.path.join(home, ".config", "nusk"))
        cases = [
            ("every name after -t", ["nusk", "-t", ""], {"NUSK_CONFIG": config}, TEMPLATES),
            ("by prefix", ["nusk", "--template", "c"], {"NUSK_CONFIG": config}, ["chat", "commit"]),
            ("--template=NAME in one word", ["nusk", "--template=r"], {"NUSK_CONFIG": config},
             ["--template=review"]),
            ("the folder under HOME", ["nusk", "-t", ""], {"HOME": home, "XDG_CONFIG_HOME": "relative"}, TEMPLATES),
            ("NUSK_CONFIG empty: none", ["nusk", "-t", ""], {"NUSK_CONFIG": "", "HOME": home}, []),
        ]
        for with_library in (False, True):
            for name, words, env, expected in cases:
                with self.subTest(name, bash_completion=with_library):
                    self.assertEqual(self.complete(words, with_library, **env), expected)

    def test_candidates(self):
        models = ProgramFacts.get("models")
        options = ProgramFacts.get("options")
        prefix = models[0][:3]
        cases = [
            ("every model after -m", ["nusk", "-m", ""], models),
            ("the catalogue order is kept", ["nusk", "--model", prefix],
             [m for m in models if m.startswith(prefix)]),
            ("--model=ID, split at '='", ["nusk", "--model", "=", prefix],
             [m for m in models if m.startswith(prefix)]),
            ("just after '='", ["nusk", "--model", "="], models),
            ("--model=ID in one word", ["nusk", "--model=" + prefix],
             ["--model=" + m for m in models if m.startswith(prefix)]),
            ("one dash", ["nusk", "-model", models[-1]], [models[-1]]),
            ("no such model", ["nusk", "-m", "zzz/"], []),
            ("options", ["nusk", ""], options),
            ("options by prefix", ["nusk", "--s"], [o for o in options if o.startswith("--s")]),
            ("after a value", ["nusk", "-m", models[0], "-"], options),
            # files in any order
            ("files after -o", ["nusk", "-o", ""], {"notes.txt", "picture.png", "sessions"}),
            ("files after --image-output", ["nusk", "--image-output", "p"], {"picture.png"}),
            ("folders after -S", ["nusk", "-S", ""], {"sessions"}),
            ("folders after --session-dir=", ["nusk", "--session-dir", "=", "s"], {"sessions"}),
            ("nothing for prompt text", ["nusk", "-p", ""], []),
            ("nothing for system text", ["nusk", "--system", "-"], []),
            ("nothing for a block number", ["nusk", "-x", ""], []),
            ("nor for --extract=", ["nusk", "--extract", "=", "-"], []),
        ]
        for with_library in (False, True):
            for name, words, expected in cases:
                with self.subTest(name, bash_completion=with_library):
                    got = self.complete(words, with_library)
                    if isinstance(expected, set):
                        self.assertEqual(len(got), len(set(got)), got)
                        got = set(got)
                    self.assertEqual(got, expected)


class ZshCompletionTest(unittest.TestCase):
    def models(self, prefix: str, **env) -> list:
        """What _nusk hands to compadd for the value of -m when the value typed
        so far is `prefix`, each with its hidden prefix (compadd -p) before it;
        zsh then keeps those that begin with `prefix`."""
        script = ("fpath=(" + os.path.dirname(ZSH_COMPLETION) + " $fpath)\n"
                  "_arguments() { state=model; return 1 }\n"
                  "_wanted() { shift 3; \"$@\" }\n"
                  "compadd() { local hidden=; [[ $1 == -p ]] && { hidden=$2; shift 2 }; [[ $1 == -- ]] && shift\n"
                  "  print -rl -- ${hidden}${^@} }\n"
                  "PREFIX=$1; autoload -Uz _nusk && _nusk\n")
        result = check(["zsh", "-f", "-c", script, "zsh", prefix], env=tool_env(**env))
        self.assertEqual(result.stderr, "")
        return [line for line in result.stdout.split("\n") if line]

    def definitions(self) -> list:
        """The option definitions that _nusk hands to _arguments."""
        script = ("fpath=(" + os.path.dirname(ZSH_COMPLETION) + " $fpath)\n"
                  "_arguments() { print -rl -- \"$@\" }\n"
                  "autoload -Uz _nusk && _nusk\n")
        result = check(["zsh", "-f", "-c", script], env=tool_env())
        self.assertEqual(result.stderr, "")
        return result.stdout.splitlines()

    def test_option_definitions(self):
        check(["zsh", "-n", ZSH_COMPLETION])
        actions = {}
        for definition in self.definitions():
            m = re.fullmatch(r"(?:\([^)]*\))?(-[\w-]+)[+=]?\[[^]]*\](.*)", definition)
            if m:
                actions[m.group(1)] = m.group(2)
        self.assertEqual(sorted(actions), sorted(ProgramFacts.get("options")))
        expected_actions = {"-m": ":model:->model", "--model": ":model:->model",
                            "-o": ":image file:_files", "--image-output": ":image file:_files",
                            "-S": ":session folder:_files -/", "--session-dir": ":session folder:_files -/"}
        for option, action in expected_actions.items():
            with self.subTest(option):
                self.assertEqual(actions[option], action)
        for option in ("-p", "--prompt", "-s", "--system", "-x", "--extract"):
            with self.subTest(option):
                self.assertRegex(actions[option], r"^:[^:]+: $", "free text: a message and no candidates")
        self.assertEqual(actions["--json"], "", "a switch")

    def test_cached_models_follow_the_catalogue(self):
        cache_home = cached_lists()
        self.addCleanup(shutil.rmtree, cache_home, ignore_errors=True)
        models = ProgramFacts.get("models")
        self.assertEqual(self.models("", XDG_CACHE_HOME=cache_home), models + SERVICE_ONLY)
        self.assertEqual(self.models("", XDG_CACHE_HOME="/nonexistent"), models)
        # After a known identifier and ":", its variants too.
        for known in (models[0], "acme/zeta"):
            with self.subTest(known):
                self.assertEqual(self.models(known + ":", XDG_CACHE_HOME=cache_home),
                                 [known + v for v in VARIANTS] + models + SERVICE_ONLY)
        for prefix in ("zzz/none:", models[0], models[0] + ":nitro:"):
            with self.subTest(prefix):
                self.assertEqual(self.models(prefix, XDG_CACHE_HOME=cache_home), models + SERVICE_ONLY)

    def test_tab_after_a_colon(self):
        home = tempfile.mkdtemp(prefix="nusk-zsh-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        setup = (b"PS1='%% '; fpath=(" + os.path.dirname(ZSH_COMPLETION).encode()
                 + b" $fpath); autoload -Uz compinit; compinit -u -D")
        tab_after_a_colon(self, ["zsh", "-f", "-i"], tool_env(TERM="dumb", HOME=home), home, setup,
                          ["-m ", "--model="])

    def test_tab_in_zsh(self):
        models = ProgramFacts.get("models")
        home = tempfile.mkdtemp(prefix="nusk-zsh-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        setup = (b"PS1='%% '; fpath=(" + os.path.dirname(ZSH_COMPLETION).encode()
                 + b" $fpath); autoload -Uz compinit; compinit -u -D")
        for typed_option in ("--model=", "-m "):
            model = models[len(typed_option) % len(models)]
            with self.subTest(typed_option):
                typed = b"nusk " + typed_option.encode() + unique_prefix(model, models).encode()
                echoed = type_tab(["zsh", "-f", "-i"], tool_env(TERM="dumb", HOME=home), home, setup, typed)
                self.assertIn(b"nusk " + typed_option.encode() + model.encode(), echoed)

    def test_template_names(self):
        config = template_config()
        self.addCleanup(shutil.rmtree, os.path.dirname(config), ignore_errors=True)
        script = ("fpath=(" + os.path.dirname(ZSH_COMPLETION) + " $fpath)\n"
                  "_arguments() { print -rl -- \"$@\" }\n"
                  "autoload -Uz _nusk && _nusk\n")
        xdg = os.path.join(os.path.dirname(config), "xdg")
        os.makedirs(os.path.join(xdg, "nusk"))
        os.rename(os.path.join(os.path.dirname(config), "templates"), os.path.join(xdg, "nusk", "templates"))
        for env, names in (({"NUSK_CONFIG": config}, "chat review"), ({"XDG_CONFIG_HOME": xdg}, "commit review"),
                           ({"NUSK_CONFIG": ""}, "")):
            with self.subTest(**env):
                result = check(["zsh", "-f", "-c", script], env=tool_env(**env))
                self.assertEqual(result.stderr, "")
                self.assertIn(f"(-t --template)-t+[use a template: its prompt, model and settings]:template:({names})",
                              result.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
