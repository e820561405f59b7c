"""The shared machinery of the benchmark suite (bench/run_bench.py): the Bench driver (the fake
service, one measured command, interleaved rounds, sections and headline figures), the measuring
helpers the cases share, the formatting of figures and the writing of RESULTS.md.
"""

from __future__ import annotations

import datetime
import json
import os
import platform
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import fixtures


HERE = os.path.dirname(os.path.abspath(__file__))

STREAM_BIG = 10_000_000     # bytes of reply text in the one-shot stream
STREAM_SMALL = 1_000_000    # bytes of reply text under callgrind
STREAM_TINY = 100           # an almost empty reply: the fixed cost of a run under callgrind
PACED_EVENTS = 2_000        # events of one paced stream (1 ms apart, 100 ms pause every 500)

RUN_TIMEOUT = 120           # seconds any single measured command may take


# -- measuring --------------------------------------------------------------------------------


@dataclass
class Run:
    wall: float   # seconds
    user: float
    system: float
    rss_kb: int
    code: int
    extra: dict = field(default_factory=dict)

    @property
    def cpu(self) -> float:
        return self.user + self.system


def med(values) -> float:
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


class Bench:
    def __init__(self, args):
        self.args = args
        self.nusk = os.path.abspath(args.nusk)
        self.runstat = os.path.abspath(args.runstat)
        self.work = os.path.abspath(args.work)
        self.curl = shutil.which("curl") or "curl"
        os.makedirs(self.work, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.env["NUSK_OPENROUTER_API_KEY"] = "bench-key"
        self.env["INPUTRC"] = "/dev/null"
        # The files nusk keeps (conversations, line history, model lists) go under the work folder,
        # never into the home of whoever runs the suite; keeping stays on, as for any user.
        self.env["XDG_STATE_HOME"] = os.path.join(self.work, "xdg-state")
        self.env["XDG_CACHE_HOME"] = os.path.join(self.work, "xdg-cache")
        self.service = None
        self.ports: dict[str, int] = {}
        self.streams: dict[str, dict] = {}
        self.sections: list[str] = []
        self.headlines: list[tuple[str, str, str, str]] = []  # figure, value, target, verdict
        self.notes: list[str] = []
        self.request_file = os.path.join(self.work, "request.json")
        with open(self.request_file, "w") as f:
            f.write('{"messages":[{"role":"user","content":"hi"}],"model":"openrouter/auto",'
                    '"provider":{"zdr":true},"stream":true,"usage":{"include":true}}')

    # The service ------------------------------------------------------------------------------
    def start_service(self):
        cmd = [sys.executable, os.path.join(HERE, "fake_service.py"),
               "--stream", f"big:{STREAM_BIG}", "--stream", f"small:{STREAM_SMALL}",
               "--stream", f"tiny:{STREAM_TINY}", "--paced", f"paced:{PACED_EVENTS}", "--discard", "upload"]
        self.service = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.service.stdout], [], [], 120)
        if not ready:
            raise SystemExit("the fake service did not start within 120 s")
        info = json.loads(self.service.stdout.readline())
        self.ports = info["ports"]
        self.streams = info["streams"]

    def stop_service(self):
        if self.service:
            self.service.stdin.close()
            try:
                self.service.wait(10)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()

    def url(self, mode: str) -> str:
        return f"http://127.0.0.1:{self.ports[mode]}"

    def nusk_env(self, mode: str | None = None) -> dict:
        env = dict(self.env)
        if mode:
            env["NUSK_OPENROUTER_BASE_URL"] = self.url(mode)
        return env

    def curl_stream(self, mode: str) -> list[str]:
        return [self.curl, "-q", "-sN", "-X", "POST", "-H", "Authorization: Bearer bench-key",
                "-H", "Content-Type: application/json", "-H", "Accept: text/event-stream",
                "--data-binary", "@" + self.request_file, self.url(mode) + "/api/v1/chat/completions"]

    # One measured command ---------------------------------------------------------------------
    def measure(self, cmd: list[str], env=None, stdout=subprocess.DEVNULL, expect_ok=True) -> Run:
        with tempfile.NamedTemporaryFile(dir=self.work, prefix="runstat-", delete=False) as f:
            report = f.name
        try:
            run_group([self.runstat, report, *cmd], env=env or self.env, stdin=subprocess.DEVNULL, stdout=stdout,
                      stderr=subprocess.DEVNULL)
            return self.read_report(report, cmd, expect_ok)
        finally:
            os.unlink(report)

    @staticmethod
    def read_report(report: str, cmd, expect_ok: bool) -> Run:
        with open(report) as f:
            wall_ns, user_us, sys_us, rss_kb, code = (int(x) for x in f.read().split())
        if expect_ok and code != 0:
            raise SystemExit(f"command failed with status {code}: {' '.join(cmd)}")
        return Run(wall_ns / 1e9, user_us / 1e6, sys_us / 1e6, rss_kb, code)

    def interleave(self, variants: dict, rounds: int, warmup: int = 1) -> dict[str, list]:
        """Runs each variant (name -> function returning a Run) once per round, the order flipping
        every round; the warm-up rounds are not kept."""
        names = list(variants)
        out = {n: [] for n in names}
        for r in range(warmup + rounds):
            order = names if r % 2 == 0 else names[::-1]
            for n in order:
                run = variants[n]()
                if r >= warmup:
                    out[n].append(run)
        return out

    # Output -----------------------------------------------------------------------------------
    def headline(self, figure: str, value: float, target: str, ok: bool | None, fmt="{:.2f}×", stretch=None):
        verdict = "—" if ok is None else ("met" if ok else "missed")
        if ok and stretch is not None:
            verdict += " (stretch met)" if stretch else " (stretch missed)"
        self.headlines.append((figure, fmt.format(value), target, verdict))

    def section(self, title: str, intro: str, header: list[str], rows: list[list[str]], after: str = ""):
        lines = [f"## {title}", "", intro, "", "| " + " | ".join(header) + " |",
                 "|" + "|".join("---" for _ in header) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        if after:
            lines += ["", after]
        self.sections.append("\n".join(lines))
        print(f"== {title}", flush=True)
        for r in rows:
            print("   " + " | ".join(r), flush=True)


def ms(s: float) -> str:
    return f"{s * 1000:.1f} ms" if s < 10 else f"{s:.2f} s"


def mb(kb: float) -> str:
    return f"{kb / 1024:.1f} MB"


def ratio(a: float, b: float) -> float:
    return a / b if b else float("nan")


def fmt_ratio(x: float) -> str:
    return f"{x:.2f}×"


def kill_group(proc: subprocess.Popen):
    """Ends a measured command: nusk_runstat was started as the leader of its own process group, so
    the group holds it and the command it runs, and nothing else."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def wait_group(proc: subprocess.Popen, timeout: float = RUN_TIMEOUT) -> int:
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        raise SystemExit(f"{proc.args[2:]} took more than {timeout} s")


def run_group(cmd: list[str], timeout: float = RUN_TIMEOUT, **kw) -> int:
    return wait_group(subprocess.Popen(cmd, start_new_session=True, **kw), timeout)


def read_before(fd: int, size: int, deadline: float, proc: subprocess.Popen) -> bytes:
    """os.read that gives up at the deadline: the process is killed and the read reports the end."""
    left = deadline - time.monotonic()
    ready, _, _ = select.select([fd], [], [], max(0.0, left))
    if not ready:
        kill_group(proc)
        raise SystemExit(f"no output from {proc.args[2:]} before the deadline")
    return os.read(fd, size)


def callgrind_total(path: str) -> int:
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"no instruction total in {path}")


def shorten_symbol(line: str) -> str:
    """Makes a C++ symbol readable: common long names replaced, long template argument lists cut."""
    line = line.replace("nlohmann::json_abi_v3_11_2::", "nlohmann::")
    line = line.replace("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string")
    line = line.replace("std::basic_string_view<char, std::char_traits<char> >", "std::string_view")
    out, depth, start = [], 0, 0
    i = 0
    # Collapse every top-level <...> longer than 40 characters into <…>.
    while i < len(line):
        c = line[i]
        if c == "<" and not line[max(0, i - 8):i].endswith("operator"):
            if depth == 0:
                start = i
            depth += 1
        elif c == ">" and depth > 0 and not line[max(0, i - 1):i] == "-":
            depth -= 1
            if depth == 0:
                inner = line[start:i + 1]
                out.append(inner if len(inner) <= 40 else "<…>")
                i += 1
                continue
        if depth == 0:
            out.append(c)
        i += 1
    if depth:
        out.append(line[start:])
    return "".join(out)


def short_line(line: str) -> str:
    line = shorten_symbol(line)
    return re.sub(r" \[(?:/[^\]]*/)?([^/\]]+)\]$", r" [\1]", line)


def annotate_top(profile: str, inclusive: bool, count: int = 15) -> list[str]:
    """The first `count` rows of callgrind_annotate's function table; with inclusive, only functions of
    the program itself (the chain from main down is all inclusive)."""
    cmd = ["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", profile]
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    lines = res.stdout.splitlines()
    for i in range(len(lines) - 2):
        if re.match(r"^-+$", lines[i]) and "file:function" in lines[i + 1]:
            body = [l for l in lines[i + 3:] if re.match(r"^\s*[\d,]+ \(", l)]
            if inclusive:
                body = [l for l in body if "nusk::" in l or "nlohmann::" in l]
            return [short_line(l) for l in body[:count]]
    return ["(no function table in callgrind_annotate output)"]


def profile_block(b: Bench, name: str, cmd: list[str], env, stdin_text: str | None = None, count: int = 10) -> str:
    """Runs cmd once under callgrind and returns Markdown with its instruction total and heaviest
    functions, for the optimiser; empty when valgrind is missing."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        return ""
    out = os.path.join(b.work, f"callgrind.nusk.{name}.out")
    stdin = subprocess.DEVNULL
    if stdin_text is not None:
        path = os.path.join(b.work, f"callgrind.{name}.stdin")
        with open(path, "w") as f:
            f.write(stdin_text)
        stdin = open(path, "rb")
    try:
        code = run_group(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd], timeout=600, env=env,
                         stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        if stdin is not subprocess.DEVNULL:
            stdin.close()
    if code != 0:
        return f"(callgrind run failed with status {code})"
    total = callgrind_total(out)
    return (f"Profile of one run under callgrind ({total:,} instructions in all; raw profile "
            f"build/bench/work/{os.path.basename(out)}), top {count} by exclusive instructions:\n\n```\n"
            + "\n".join(annotate_top(out, False, count)) + f"\n```\n\nTop {count + 5} functions of nusk by inclusive "
            "instructions:\n\n```\n" + "\n".join(annotate_top(out, True, count + 5)) + "\n```")


# Interactive sessions -----------------------------------------------------------------------


class Interactive:
    """nusk in the interactive mode on pipes, under nusk_runstat."""

    def __init__(self, b: Bench, session_dir: str, env: dict | None = None):
        self.b = b
        fd, self.report = tempfile.mkstemp(dir=b.work, prefix="runstat-")
        os.close(fd)
        self.p = subprocess.Popen([b.runstat, self.report, b.nusk, "-S", session_dir], env=env or b.nusk_env("tiny"),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        self.fd = self.p.stdout.fileno()
        self.buf = b""
        self.read_until(lambda buf: buf.endswith(b"> "))
        self.buf = b""

    def read_until(self, done, timeout=60.0):
        deadline = time.monotonic() + timeout
        while not done(self.buf):
            left = deadline - time.monotonic()
            if left <= 0:
                kill_group(self.p)
                raise SystemExit(f"interactive nusk: no answer within {timeout} s; output so far {self.buf[-300:]!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                data = os.read(self.fd, 1 << 16)
                if not data:
                    raise SystemExit(f"interactive nusk ended early; output {self.buf[-300:]!r}")
                self.buf += data

    def command(self, line: str, answer: bytes) -> float:
        """Sends one command line; returns the seconds until the line answering it arrived whole."""
        self.buf = b""
        start = time.monotonic()
        os.write(self.p.stdin.fileno(), line.encode() + b"\n")
        self.read_until(lambda buf: b"\n" in buf)
        took = time.monotonic() - start
        first = self.buf.split(b"\n", 1)[0]
        if not first.startswith(answer):
            raise SystemExit(f"{line!r} answered {first[:300]!r}")
        self.read_until(lambda buf: buf.endswith(b"> "))  # the next prompt, not timed
        return took

    def lines(self, line: str, count: int) -> tuple[float, list[bytes]]:
        """Sends one command line; returns the seconds until `count` whole lines of its answer had
        arrived, and those lines."""
        self.buf = b""
        start = time.monotonic()
        os.write(self.p.stdin.fileno(), line.encode() + b"\n")
        self.read_until(lambda buf: buf.count(b"\n") >= count)
        took = time.monotonic() - start
        got = self.buf.split(b"\n")[:count]
        self.read_until(lambda buf: buf.endswith(b"> "))  # the next prompt, not timed
        return took, got

    def finish(self) -> Run:
        os.write(self.p.stdin.fileno(), b"/exit\n")
        self.p.stdin.close()
        self.p.stdout.close()
        wait_group(self.p, 60)
        try:
            return Bench.read_report(self.report, ["nusk", "interactive"], True)
        finally:
            os.unlink(self.report)


# The files nusk keeps between runs ----------------------------------------------------------


KEPT_CONVERSATIONS = 100    # kept conversations, as many as nusk retains
KEPT_MESSAGES = 200         # messages in each

KEPT_MODEL = "anthropic/claude-sonnet-4.6"


def xdg_env(b: Bench, root: str) -> dict:
    """The environment of a run whose home, cache and state folders are under `root` (so nothing
    touches the real home), against the short reply of the fake service."""
    env = b.nusk_env("tiny")
    for name in ("NUSK_HISTFILE", "NUSK_KEEP", "NUSK_WRAP_WIDTH", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env.pop(name, None)
    env["HOME"] = os.path.join(root, "home")
    env["XDG_CACHE_HOME"] = os.path.join(root, "cache")
    env["XDG_STATE_HOME"] = os.path.join(root, "state")
    env.setdefault("TERM", "xterm-256color")
    return env


def fresh_folder(path: str):
    """An empty folder at `path` (what was there is removed)."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def kept_conversations(b: Bench) -> str:
    """The folder of KEPT_CONVERSATIONS generated conversations of KEPT_MESSAGES messages each, in
    the record format (the mixed shape of case 5b), named by start time, last written one after
    the other over the past day and a half. Made once per work folder."""
    src = os.path.join(b.work, "kept-conversations")
    stamp = os.path.join(src, ".complete")
    if os.path.exists(stamp):
        return src
    fresh_folder(src)
    now_ns = time.time_ns()
    for i in range(KEPT_CONVERSATIONS):
        path = os.path.join(src, fixtures.kept_conversation_stem(i) + ".jsonl")
        with open(path, "wb") as f:
            f.write(fixtures.mixed_session_records(KEPT_MESSAGES, seed=1000 + i, model=KEPT_MODEL))
        os.chmod(path, 0o600)
        written = now_ns - (KEPT_CONVERSATIONS - i) * 1_300_000_000_000 + 123_456_789
        os.utime(path, ns=(written, written))
    open(stamp, "w").close()
    return src


def place_kept(src: str, state: str, index: bool) -> str:
    """Links the generated conversations into $XDG_STATE_HOME/nusk/conversations (folders 0700) and,
    with `index`, writes the index beside them as nusk writes it after each turn, every summary
    current. Returns the conversations folder."""
    conv = os.path.join(state, "nusk", "conversations")
    os.makedirs(conv, mode=0o700, exist_ok=True)
    os.chmod(os.path.join(state, "nusk"), 0o700)
    os.chmod(conv, 0o700)
    lines = []
    for name in sorted(n for n in os.listdir(src) if n.endswith(".jsonl")):
        dst = os.path.join(conv, name)
        if not os.path.exists(dst):
            os.link(os.path.join(src, name), dst)
        st = os.stat(dst)
        with open(dst, "rb") as f:
            first = fixtures.first_user_prompt(f.read(1 << 16))
        lines.append(fixtures.kept_index_line(name, st.st_size, st.st_mtime_ns, KEPT_MODEL, KEPT_MESSAGES, first))
    index_path = os.path.join(conv, "index")
    if index:
        with open(index_path, "wb") as f:
            f.write(b"".join(lines))
        os.chmod(index_path, 0o600)
    elif os.path.exists(index_path):
        os.unlink(index_path)
    return conv


def strace_summary(cmd: list[str], env, root: str, stdin_text: str | None = None, pty_run: bool = False) -> dict | None:
    """Runs cmd once under strace (opens, reads and stats, following children) and sums up what it
    did to files under `root`: per kind of file, how many were opened, stat'ed, and the bytes read.
    None when strace is missing."""
    if not shutil.which("strace"):
        return None
    out = os.path.join(os.path.dirname(root), f"strace.{os.path.basename(root)}.txt")
    traced = ["strace", "-f", "-y", "-s", "0", "-o", out, "-e", "trace=openat,open,read,pread64,stat,lstat,newfstatat,statx",
              *cmd]
    if pty_run:
        pty_start(traced, env)
    else:
        p = subprocess.Popen(traced, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        p.stdin.write((stdin_text or "").encode())
        p.stdin.close()
        wait_group(p)
    kinds: dict[str, dict] = {}

    def kind_of(path: str) -> str | None:
        if not path.startswith(root + "/"):
            return None
        name = os.path.basename(path)
        if path.endswith(".jsonl") and "/conversations/" in path:
            return "kept conversation files"
        if name == "index":
            return "conversations/index"
        if name == "conversations":
            return "conversations folder"
        return os.path.relpath(path, root)

    def entry(kind: str) -> dict:
        return kinds.setdefault(kind, {"opened": set(), "stat": set(), "read": 0, "missing": set()})

    pattern = re.compile(r'^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)')
    with open(out, errors="replace") as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                continue
            call, args, res = m.group(1), m.group(2), m.group(3)
            if call in ("read", "pread64"):
                fdm = re.match(r'\d+<([^>]*)>', args)
                if fdm and (k := kind_of(fdm.group(1))) and res.lstrip("-").isdigit() and int(res) > 0:
                    entry(k)["read"] += int(res)
                continue
            pm = re.search(r'"([^"]*)"', args)
            if not pm:
                continue
            path = pm.group(1)
            if not path.startswith("/"):
                continue
            k = kind_of(path)
            if not k:
                continue
            failed = res.startswith("-")
            if call in ("openat", "open"):
                entry(k)["missing" if failed else "opened"].add(path)
            else:
                entry(k)["stat"].add(path)
    return kinds


def describe_files(kinds: dict | None) -> str:
    if kinds is None:
        return "(strace not installed)"
    if not kinds:
        return "none of the files"
    parts = []
    for kind, e in sorted(kinds.items()):
        bits = []
        if e["opened"]:
            bits.append(f"{len(e['opened'])} opened" if len(e["opened"]) > 1 else "opened")
        if e["missing"] and not e["opened"]:
            bits.append("looked for, missing")
        if e["read"]:
            bits.append(f"{e['read']:,} bytes read")
        if e["stat"] and not e["opened"]:
            bits.append(f"{len(e['stat'])} stat'ed" if len(e["stat"]) > 1 else "stat'ed")
        elif e["stat"] and len(e["stat"]) > len(e["opened"]):
            bits.append(f"{len(e['stat'])} stat'ed")
        parts.append(f"{kind}: " + ", ".join(bits))
    return "; ".join(parts)


def pty_start(cmd: list[str], env, timeout: float = 120.0) -> tuple[float, tuple]:
    """Starts cmd on a new pseudo-terminal (100 columns) as its controlling terminal; returns the
    seconds from the fork until the output holds the prompt's "> ", and the child's resource usage.
    Ctrl-D at the prompt ends it."""
    import fcntl
    import pty
    import struct
    import termios
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe(cmd[0], cmd, env)
        finally:
            os._exit(127)
    try:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 0, 0))
        buf = b""
        deadline = start + timeout
        took = None
        sent = False
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                os.killpg(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise SystemExit(f"{cmd[0]}: no prompt on the terminal within {timeout} s; output {buf[-300:]!r}")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(fd, 1 << 16)
            except OSError:
                data = b""
            if not data:
                break
            buf += data
            if took is None and b"> " in buf:
                took = time.monotonic() - start
            if took is not None and not sent:
                os.write(fd, b"\x04")
                sent = True
        _, status, usage = os.wait4(pid, 0)
    finally:
        os.close(fd)
    if took is None or not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        raise SystemExit(f"{cmd[0]} on a terminal: status {status}, output {buf[-300:]!r}")
    return took, usage


# -- the report --------------------------------------------------------------------------------


def command_output(cmd: list[str]) -> str:
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "?"


def page_fault_cost() -> float:
    """Microseconds per page fault of this machine: the first touch of each page of a fresh
    anonymous mapping, less a second touch of the same pages (the page-fault cost differs several
    times between machines, so wall-time figures are only comparable alongside it)."""
    import mmap
    size = 256 << 20
    pages = size // mmap.PAGESIZE
    best = None
    for _ in range(3):
        m = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        ones = b"\x01" * pages
        start = time.perf_counter()
        m[::mmap.PAGESIZE] = ones
        first = time.perf_counter() - start
        start = time.perf_counter()
        m[::mmap.PAGESIZE] = ones
        again = time.perf_counter() - start
        m.close()
        cost = (first - again) / pages * 1e6
        best = cost if best is None else min(best, cost)
    return best


def machine_lines(b: Bench) -> list[str]:
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GB"
    os_name = "?"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    os_name = line.split("=", 1)[1].strip().strip('"')
    versions = [
        ("nusk", command_output([b.nusk, "--version"])),
        ("curl", command_output([b.curl, "--version"]).splitlines()[0] if command_output([b.curl, "--version"]) else "?"),
        ("python3 (fake service, driver)", platform.python_version()),
        ("valgrind", command_output(["valgrind", "--version"])),
        ("hyperfine", command_output(["hyperfine", "--version"])),
        ("g++", command_output(["g++", "--version"]).splitlines()[0] if shutil.which("g++") else "?"),
        ("libbenchmark-dev", command_output(["dpkg-query", "-W", "-f=${Version}", "libbenchmark-dev"])),
    ]
    return [
        f"- Date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
        f"- Machine: {cpu}, {os.cpu_count()} cores, {mem} RAM; {os_name}, Linux {platform.release()}",
        f"- Page-fault cost: {b.page_fault_us:.2f} µs a page (first touch of anonymous memory, best of 3)",
        f"- Load average at start: {b.load_at_start}; at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
        "(the machine is shared: compare ratios within this run, not wall times across runs)",
        *[f"- {name}: {v}" for name, v in versions],
        f"- Binary under test: `{os.path.relpath(b.nusk, os.path.dirname(HERE))}` (Release), built from commit "
        f"{command_output(['git', '-C', HERE, 'rev-parse', '--short', 'HEAD'])}"
        + (" with uncommitted changes in src/" if command_output(['git', '-C', HERE, 'status', '--porcelain', '--', '../src'])
           else ""),
    ]


def write_results(b: Bench, started: float):
    lines = ["# Benchmark results", "",
             "Generated by `scripts/bench`; do not edit by hand. nusk against curl on the same work against the "
             "same local fake service (`bench/fake_service.py`, loopback), in interleaved runs.", ""]
    lines += machine_lines(b)
    lines += [f"- Suite run time: {time.monotonic() - started:.0f} s", "", "## Headline figures", "",
              "| figure | this run | target | verdict |", "|---|---|---|---|"]
    lines += [f"| {f} | {v} | {t} | {verdict} |" for f, v, t, verdict in b.headlines]
    lines += [""]
    for s in b.sections:
        lines += [s, ""]
    lines += ["## Method", "",
              "- CPU time is user + system of the measured process alone, peak RSS its maximum resident set size, "
              "both from `wait4` in `nusk_runstat` (built in build/bench), which forks the command from a small "
              "process so that no launcher memory is counted; wall time is measured there too.",
              "- The kernel splits a process's CPU time into user and system by sampling at clock ticks, so for short "
              "runs the split is coarse (a system time of 0.0 ms means no tick fell there); their sum, the CPU "
              "column the ratios use, is exact.",
              "- nusk and curl alternate run by run, the order flipping every round, after one warm-up round.",
              "- The fake service builds each streamed response whole at start (chunked, one chunk per event) and "
              "sends it with one `sendall`; the paced stream writes one event per millisecond.",
              "- curl runs with `-q` (no .curlrc); proxy variables are removed from the environment of both clients.",
              ]
    lines += [f"- {n}" for n in b.notes]
    with open(b.args.results, "w") as f:
        f.write("\n".join(lines) + "\n")
