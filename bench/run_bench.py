"""The side-by-side benchmark suite: nusk against curl on the same work, in the same run.

Run through scripts/bench, which builds the binaries and passes their paths. Every case runs
nusk and curl in alternation (the order flips each round) against the same local fake service
(bench/fake_service.py) and reports medians; CPU time is user + system of the measured process
alone, peak RSS its maximum resident set (both from wait4 through nusk_runstat). The machine is
shared, so the headline figures are ratios taken within one run.

Writes RESULTS.md (Markdown) and prints one line per headline figure.
"""

from __future__ import annotations

import argparse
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
import urllib.request
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402

STREAM_BIG = 10_000_000     # bytes of reply text in the one-shot stream
STREAM_SMALL = 1_000_000    # bytes of reply text under callgrind
STREAM_TINY = 100           # an almost empty reply: the fixed cost of a run under callgrind
PACED_EVENTS = 2_000        # events of one paced stream (1 ms apart, 100 ms pause every 500)
SESSION_MESSAGES = 10_000
MIXED_MESSAGES = 10_000     # the session of prose, CJK text, escapes and code blocks in 60% of replies
IMAGE_LINE = 3_000_000
ATTACH_TEXT = 50_000_000
ATTACH_IMAGE = 20_000_000
HELD_BACK_NS = 50_000_000   # an event arriving this late has waited for the next pause to end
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


# -- the cases --------------------------------------------------------------------------------


def case_startup(b: Bench):
    rounds = max(30, b.args.runs * 6)
    runs = b.interleave({
        "nusk": lambda: b.measure([b.nusk, "--version"]),
        "curl": lambda: b.measure([b.curl, "--version"]),
    }, rounds, warmup=3)
    n, c = runs["nusk"], runs["curl"]
    rows = []
    for name, rs in (("nusk --version", n), ("curl --version", c)):
        rows.append([name, ms(med(r.wall for r in rs)), ms(med(r.cpu for r in rs)), ms(med(r.user for r in rs)),
                     ms(med(r.system for r in rs)), mb(med(r.rss_kb for r in rs))])
    wall_ratio = ratio(med(r.wall for r in n), med(r.wall for r in c))
    cpu_ratio = ratio(med(r.cpu for r in n), med(r.cpu for r in c))
    rss_ratio = ratio(med(r.rss_kb for r in n), med(r.rss_kb for r in c))
    rows.append(["nusk / curl", fmt_ratio(wall_ratio), fmt_ratio(cpu_ratio), "", "", fmt_ratio(rss_ratio)])
    after = ""
    if shutil.which("hyperfine"):
        out = os.path.join(b.work, "hyperfine-startup.json")
        if run_group(["hyperfine", "-N", "--style", "none", "--warmup", "5", "--runs", "40", "--export-json", out,
                      f"{b.nusk} --version", f"{b.curl} --version"], timeout=300, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            raise SystemExit("hyperfine failed")
        with open(out) as f:
            hf = json.load(f)["results"]
        after = ("Cross-check with hyperfine (-N, 40 runs each, not interleaved): median wall "
                 f"nusk {ms(hf[0]['median'])}, curl {ms(hf[1]['median'])} ({fmt_ratio(hf[0]['median'] / hf[1]['median'])}); "
                 f"mean user+system nusk {ms(hf[0]['user'] + hf[0]['system'])}, "
                 f"curl {ms(hf[1]['user'] + hf[1]['system'])}.")
    b.section("1. Start-up", f"`nusk --version` against `curl --version`, {rounds} interleaved runs each, medians.",
              ["command", "wall", "CPU (user+sys)", "user", "sys", "peak RSS"], rows, after)
    b.headline("start-up wall, nusk/curl", wall_ratio, "≤ 1.0×", wall_ratio <= 1.0)
    b.headline("start-up CPU, nusk/curl", cpu_ratio, "≤ 1.0×", cpu_ratio <= 1.0)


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


def drain_measure(b: Bench, cmd: list[str], env) -> Run:
    """Runs cmd with its standard output on a pipe that this process reads and throws away."""
    with tempfile.NamedTemporaryFile(dir=b.work, prefix="runstat-", delete=False) as f:
        report = f.name
    try:
        p = subprocess.Popen([b.runstat, report, *cmd], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        fd = p.stdout.fileno()
        total = 0
        deadline = time.monotonic() + RUN_TIMEOUT
        while True:
            data = read_before(fd, 1 << 20, deadline, p)
            if not data:
                break
            total += len(data)
        p.stdout.close()
        wait_group(p)
        run = Bench.read_report(report, cmd, True)
        run.extra["bytes"] = total
        return run
    finally:
        os.unlink(report)


def case_stream(b: Bench):
    info = b.streams["big"]
    rounds = max(7, b.args.runs)
    nusk = [b.nusk, "-p", "hi"]
    env = b.nusk_env("big")
    # Once, untimed: both must deliver everything.
    got = drain_measure(b, nusk, env).extra["bytes"]
    if got != info["content_bytes"] + 1:
        raise SystemExit(f"nusk wrote {got} bytes for a reply of {info['content_bytes']} bytes")
    got = drain_measure(b, b.curl_stream("big"), b.env).extra["bytes"]
    if got != info["body_bytes"]:
        raise SystemExit(f"curl wrote {got} bytes for a body of {info['body_bytes']} bytes")

    runs = b.interleave({
        "nusk": lambda: b.measure(nusk, env=env),
        "curl": lambda: b.measure(b.curl_stream("big")),
    }, rounds)
    piped = b.interleave({
        "nusk": lambda: drain_measure(b, nusk, env),
        "curl": lambda: drain_measure(b, b.curl_stream("big"), b.env),
    }, max(5, b.args.runs))

    rows = []
    for label, rs in (("nusk → /dev/null", runs["nusk"]), ("curl -sN → /dev/null", runs["curl"]),
                      ("nusk → pipe", piped["nusk"]), ("curl -sN → pipe", piped["curl"])):
        rows.append([label, ms(med(r.cpu for r in rs)), ms(med(r.user for r in rs)), ms(med(r.system for r in rs)),
                     ms(med(r.wall for r in rs)), mb(med(r.rss_kb for r in rs)),
                     f"{info['body_bytes'] / 1e6 / med(r.cpu for r in rs):.0f} MB/s"])
    n, c = runs["nusk"], runs["curl"]
    cpu_ratio = ratio(med(r.cpu for r in n), med(r.cpu for r in c))
    wall_ratio = ratio(med(r.wall for r in n), med(r.wall for r in c))
    rss_ratio = ratio(med(r.rss_kb for r in n), med(r.rss_kb for r in c))
    pipe_cpu_ratio = ratio(med(r.cpu for r in piped["nusk"]), med(r.cpu for r in piped["curl"]))
    rows.append(["nusk / curl (/dev/null)", fmt_ratio(cpu_ratio), "", "", fmt_ratio(wall_ratio), fmt_ratio(rss_ratio), ""])
    rows.append(["nusk / curl (pipe)", fmt_ratio(pipe_cpu_ratio), "", "", "", "", ""])

    gnu = ""
    if os.path.exists("/usr/bin/time"):
        peaks = []
        for cmd, e in ((nusk, env), (b.curl_stream("big"), b.env)):
            out = os.path.join(b.work, "gnu-time.txt")
            if run_group(["/usr/bin/time", "-f", "%M", "-o", out, *cmd], env=e, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
                raise SystemExit(f"failed under GNU time: {cmd}")
            with open(out) as f:
                peaks.append(int(f.read().split()[-1]))
        gnu = f" Peak RSS cross-check with GNU time (one run each): nusk {mb(peaks[0])}, curl {mb(peaks[1])}."
    b.section(
        "2. One-shot stream of a 10 MB reply",
        f"`nusk -p hi` against `curl -sN` posting the same request; reply of {info['content_bytes']:,} bytes of text in "
        f"{info['events']:,} events, {info['body_bytes']:,} bytes of event stream (chunked, one chunk per event). "
        f"{rounds} interleaved runs each to /dev/null, then {max(5, b.args.runs)} each into a pipe read by the "
        "bench driver; medians. Throughput is event-stream bytes per CPU second.",
        ["client", "CPU (user+sys)", "user", "sys", "wall", "peak RSS", "throughput"], rows,
        "Note: nusk treats a character device as a terminal, so with standard output on /dev/null it word-wraps "
        "the reply (the wrap writer runs); into a pipe it writes the text unchanged." + gnu)
    b.headline("stream CPU to a terminal-like device (wrap writer), nusk/curl", cpu_ratio, "≤ 1.5×", cpu_ratio <= 1.5)
    b.headline("stream CPU into a pipe, nusk/curl", pipe_cpu_ratio, "≤ 1.0×", pipe_cpu_ratio <= 1.0)
    b.headline("stream peak RSS, nusk/curl", rss_ratio, "≤ 2.0×", rss_ratio <= 2.0)
    b.headline("stream wall, nusk/curl", wall_ratio, "—", None)


STAMP = re.compile(rb"~T(\d+)~")


def paced_run(b: Bench, cmd: list[str], env) -> Run:
    """Reads the client's standard output as it comes; each stamp's delay is the time of the
    read that completed it minus the time the service wrote its event."""
    with tempfile.NamedTemporaryFile(dir=b.work, prefix="runstat-", delete=False) as f:
        report = f.name
    delays = []
    try:
        p = subprocess.Popen([b.runstat, report, *cmd], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        fd = p.stdout.fileno()
        tail = b""
        deadline = time.monotonic() + 60
        while True:
            data = read_before(fd, 1 << 16, deadline, p)
            now = time.monotonic_ns()
            if not data:
                break
            chunk = tail + data
            end = 0
            for m in STAMP.finditer(chunk):
                delays.append(now - int(m.group(1)))
                end = m.end()
            rest = chunk[end:]
            cut = rest.rfind(b"~")
            tail = rest[cut:] if cut >= 0 and len(rest) - cut < 40 else b""
        p.stdout.close()
        wait_group(p)
        run = Bench.read_report(report, cmd, True)
    finally:
        os.unlink(report)
    if len(delays) != PACED_EVENTS:
        raise SystemExit(f"{cmd[0]}: {len(delays)} of {PACED_EVENTS} stamped events arrived")
    s = sorted(delays)
    run.extra = {"p50": s[len(s) // 2], "p99": s[min(len(s) - 1, (len(s) * 99) // 100)], "max": s[-1],
                 "held": sum(1 for d in delays if d >= HELD_BACK_NS),
                 "before_pause": max(delays[i] for i in range(499, PACED_EVENTS, 500))}
    return run


def case_latency(b: Bench):
    rounds = max(5, b.args.runs)
    nusk = [b.nusk, "-p", "hi"]
    runs = b.interleave({
        "nusk": lambda: paced_run(b, nusk, b.nusk_env("paced")),
        "curl": lambda: paced_run(b, b.curl_stream("paced"), b.env),
    }, rounds)
    rows = []
    for name, rs in (("nusk", runs["nusk"]), ("curl -sN", runs["curl"])):
        def spread(key):
            values = [r.extra[key] / 1e3 for r in rs]
            return f"{med(values):.0f} µs ({min(values):.0f}–{max(values):.0f})"
        rows.append([name, spread("p50"), spread("p99"),
                     f"{max(r.extra['max'] for r in rs) / 1e6:.2f} ms",
                     f"{max(r.extra['before_pause'] for r in rs) / 1e6:.2f} ms",
                     str(sum(r.extra["held"] for r in rs)), ms(med(r.cpu for r in rs))])
    p50 = ratio(med(r.extra["p50"] for r in runs["nusk"]), med(r.extra["p50"] for r in runs["curl"]))
    p99 = ratio(med(r.extra["p99"] for r in runs["nusk"]), med(r.extra["p99"] for r in runs["curl"]))
    held = sum(r.extra["held"] for r in runs["nusk"])
    rows.append(["nusk / curl", fmt_ratio(p50), fmt_ratio(p99), "", "", "", ""])
    b.section(
        "3. Added latency on a paced stream into a pipe",
        f"{PACED_EVENTS} events one per millisecond (a 100 ms pause after every 500th), each stamped with the "
        "monotonic clock when the service wrote it; the bench driver reads the client's standard output (a pipe) "
        f"and takes the delay from the stamp to the read that brought its text. {rounds} interleaved runs each; "
        "p50 and p99 are medians of the per-run values (in brackets their range over the runs), the maximum "
        "over all runs. An event still unseen 50 ms "
        "after it was written counts as held back (the event before each pause would wait 100 ms for the next one "
        "if output were buffered).",
        ["client", "p50 delay", "p99 delay", "max delay", "max delay, event before a pause", "held back",
         "CPU per run"], rows)
    b.headline("added latency p50, nusk/curl", p50, "≤ 1.0×", p50 <= 1.0)
    b.headline("added latency p99, nusk/curl", p99, "≤ 1.5×", p99 <= 1.5)
    b.headline("events held back by output buffering (nusk)", held, "0", held == 0, fmt="{:.0f}")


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


def annotate_callers(profile: str, functions: int = 6) -> list[str]:
    """For the functions with the most exclusive instructions, the caller that brings the most."""
    res = subprocess.run(["callgrind_annotate", "--tree=caller", profile], capture_output=True, text=True,
                         timeout=120)
    blocks, current = [], []
    for line in res.stdout.splitlines():
        if not line.strip():
            if current:
                blocks.append(current)
            current = []
        else:
            current.append(line)
    found = []
    for block in blocks:
        star = [l for l in block if re.match(r"^\s*[\d,]+ \(\s*[\d.]+%\)\s+\*", l)]
        callers = [l for l in block if re.match(r"^\s*[\d,]+ \(\s*[\d.]+%\)\s+<", l)]
        if not star:
            continue
        ir = int(star[0].split()[0].replace(",", ""))
        found.append((ir, star[0], callers))
    found.sort(key=lambda t: -t[0])
    out = []
    for ir, star, callers in found[:functions]:
        name = short_line(star.split("*", 1)[1].strip())
        if callers:
            top = max(callers, key=lambda l: int(l.split()[0].replace(",", "")))
            caller = short_line(top.split("<", 1)[1].strip())
            out.append(f"{ir:>13,}  {name}\n{'':15}called mostly from {caller}")
        else:
            out.append(f"{ir:>13,}  {name}")
    return out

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


def case_instructions(b: Bench):
    if not shutil.which("valgrind"):
        b.notes.append("Case 4 skipped: valgrind not installed.")
        return
    small, tiny = b.streams["small"], b.streams["tiny"]
    results = {}
    for client in ("nusk", "curl"):
        for mode in ("small", "tiny"):
            out = os.path.join(b.work, f"callgrind.{client}.{mode}.out")
            cmd = [b.nusk, "-p", "hi"] if client == "nusk" else b.curl_stream(mode)
            env = b.nusk_env(mode) if client == "nusk" else b.env
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=600, check=True)
            results[(client, mode)] = callgrind_total(out)
    rows = []
    per = {}
    for client in ("nusk", "curl"):
        total, base = results[(client, "small")], results[(client, "tiny")]
        per[client] = total / small["body_bytes"]
        marginal = (total - base) / (small["body_bytes"] - tiny["body_bytes"])
        per[client + "-marginal"] = marginal
        rows.append([client, f"{total:,}", f"{per[client]:.2f}", f"{base:,}", f"{marginal:.2f}"])
    rows.append(["nusk / curl", fmt_ratio(per["nusk"] / per["curl"]), "", "",
                 fmt_ratio(per["nusk-marginal"] / per["curl-marginal"])])
    annotate = ""
    if shutil.which("callgrind_annotate"):
        profile = os.path.join(b.work, "callgrind.nusk.small.out")
        exclusive = annotate_top(profile, inclusive=False)
        inclusive = annotate_top(profile, inclusive=True)
        annotate = ("Top 15 functions of nusk by instructions, exclusive (`callgrind_annotate`, template arguments "
                    "shortened; the raw profile is kept as build/bench/work/callgrind.nusk.small.out):\n\n```\n"
                    + "\n".join(exclusive) + "\n```\n\nTop 15 by inclusive instructions "
                    "(`callgrind_annotate --inclusive=yes`), functions of nusk and the JSON library only:\n\n```\n"
                    + "\n".join(inclusive) + "\n```\n\nWho calls the heaviest functions (`callgrind_annotate "
                    "--tree=caller`):\n\n```\n" + "\n".join(annotate_callers(profile)) + "\n```")
    b.section(
        "4. Instructions per byte of event stream (callgrind)",
        f"The one-shot stream of a reply of {small['content_bytes']:,} bytes of text ({small['events']:,} events, "
        f"{small['body_bytes']:,} bytes of event stream) to /dev/null (so nusk word-wraps it, see case 2) under `valgrind --tool=callgrind`; "
        "instructions of the whole process divided by event-stream bytes. The fixed cost is the same run on a "
        f"reply of {tiny['content_bytes']} bytes ({tiny['body_bytes']:,} bytes of stream); the marginal figure "
        "leaves it out. Instruction counts do not depend on machine load.",
        ["client", "instructions", "per stream byte", "fixed cost (tiny reply)", "marginal per byte"], rows, annotate)
    b.headline("stream instructions per event-stream byte (nusk, terminal path)", per["nusk"],
               "≤ 15 (stretch 10; curl: about 7)", per["nusk"] <= 15, fmt="{:.2f}", stretch=per["nusk"] <= 10)
    b.headline("stream instructions per byte (curl, same run)", per["curl"], "—", None, fmt="{:.2f}")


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


def case_sessions(b: Bench):
    sdir = os.path.join(b.work, "sessions")
    os.makedirs(sdir, exist_ok=True)
    big = os.path.join(sdir, "big.jsonl")
    image = os.path.join(sdir, "image.jsonl")
    if not os.path.exists(big):
        with open(big, "wb") as f:
            f.write(fixtures.session_records(SESSION_MESSAGES, seed=11))
    if not os.path.exists(image):
        with open(image, "wb") as f:
            f.write(fixtures.image_session(IMAGE_LINE, seed=12))
    big_size = os.path.getsize(big)
    with open(image, "rb") as f:
        image_line = max(len(l) for l in f.read().split(b"\n"))
    image_size = os.path.getsize(image)

    def baseline():
        return Interactive(b, sdir).finish()

    def load_and_save():
        s = Interactive(b, sdir)
        load = s.command("/load-session big", b"loaded %d messages" % SESSION_MESSAGES)
        save = s.command("/save-session saved", b"saved ")
        run = s.finish()
        run.extra = {"load": load, "save": save}
        return run

    def load(name: str, count: int):
        def go():
            s = Interactive(b, sdir)
            took = s.command(f"/load-session {name}", b"loaded %d messages" % count)
            run = s.finish()
            run.extra = {"load": took}
            return run
        return go

    load_and_save()  # leaves saved.jsonl and saved.txt, as the program writes them
    rounds = max(5, b.args.runs)
    runs = b.interleave({
        "baseline": baseline,
        "big": load("big", SESSION_MESSAGES),
        "big+save": load_and_save,
        "image": load("image", 4),
        "saved": load("saved", SESSION_MESSAGES),
    }, rounds)

    def cpu(kind):
        return ms(med(r.cpu for r in runs[kind]) - base_cpu)

    def rss(kind):
        return med(r.rss_kb for r in runs[kind])

    base_cpu = med(r.cpu for r in runs["baseline"])
    big_load = med(r.extra["load"] for r in runs["big"])
    save = med(r.extra["save"] for r in runs["big+save"])
    image_load = med(r.extra["load"] for r in runs["image"])
    saved_load = med(r.extra["load"] for r in runs["saved"])
    rows = [
        [f"/load-session of {SESSION_MESSAGES:,} messages (record file only, transcript rebuilt)",
         f"{big_size / 1e6:.1f} MB", ms(big_load), cpu("big"), mb(rss("big")), f"{rss('big') * 1024 / big_size:.2f}×"],
        [f"/save-session of those {SESSION_MESSAGES:,} messages, after loading them", "", ms(save),
         ms(med(r.cpu for r in runs["big+save"]) - med(r.cpu for r in runs["big"])) + " (beyond a load alone)", mb(rss("big+save")), f"{rss('big+save') * 1024 / big_size:.2f}×"],
        ["/load-session of the copy saved by nusk (record + transcript)",
         f"{os.path.getsize(os.path.join(sdir, 'saved.jsonl')) / 1e6:.1f} MB", ms(saved_load), cpu("saved"),
         mb(rss("saved")), f"{rss('saved') * 1024 / big_size:.2f}×"],
        [f"/load-session with a {image_line / 1e6:.1f} MB image line (4 messages)", f"{image_size / 1e6:.1f} MB",
         ms(image_load), cpu("image"), mb(rss("image")), f"{rss('image') * 1024 / image_size:.2f}×"],
        ["start and /exit only (baseline)", "", "", ms(base_cpu) + " (whole process)", mb(rss("baseline")), ""],
    ]
    big_rss = rss("big")
    b.section(
        "5. Sessions in the interactive mode",
        "nusk -S DIR with standard input and output on pipes. A command's time runs from writing its line to "
        "reading the whole line that answers it (wall clock, so machine load shows in it); CPU is the process's "
        "user + system time minus that of a run that only starts and exits (for the save, minus that of a run "
        f"that only loads); peak RSS is the whole process's. {rounds} interleaved rounds, medians. "
        "The record files are generated (replies with prose and fenced code blocks, some non-ASCII text).",
        ["command", "file", "time", "CPU", "peak RSS", "peak RSS / file"], rows,
        profile_block(b, "load", [b.nusk, "-S", sdir], b.nusk_env("tiny"), "/load-session big\n/exit\n"))
    # The command's own CPU: the process's CPU beyond the baseline run (for the save, beyond a load).
    cpu_big = med(r.cpu for r in runs["big"]) - base_cpu
    cpu_save = med(r.cpu for r in runs["big+save"]) - med(r.cpu for r in runs["big"])
    cpu_image = med(r.cpu for r in runs["image"]) - base_cpu

    def timed(figure, wall, cpu_s, limit, stretch=None):
        verdict_cpu = "met" if cpu_s <= limit else "missed"
        b.headline(figure, wall * 1000, f"≤ {limit * 1000:.0f} ms" + (f" (stretch {stretch * 1000:.0f} ms)" if stretch else ""),
                   wall <= limit, fmt="{:.1f} ms" + f" (CPU {cpu_s * 1000:.1f} ms)",
                   stretch=(wall <= stretch) if stretch else None)
        figure_verdict = b.headlines[-1]
        b.headlines[-1] = figure_verdict[:3] + (figure_verdict[3] + f"; by CPU {verdict_cpu}",)

    timed(f"load of {SESSION_MESSAGES:,} messages", big_load, cpu_big, 0.150, stretch=0.050)
    b.headline(f"load of {SESSION_MESSAGES:,} messages, peak RSS / file", big_rss * 1024 / big_size, "≤ 4×",
               big_rss * 1024 / big_size <= 4, fmt="{:.2f}×")
    timed("load with a 3 MB image line", image_load, cpu_image, 0.030)
    timed(f"save of {SESSION_MESSAGES:,} messages", save, cpu_save, 0.100)

def case_session_load(b: Bench):
    """Loading the mixed 10,000-message session against a Node.js script doing the same reading."""
    node = shutil.which("node") or shutil.which("nodejs")
    if not node:
        b.notes.append("Case 5b skipped: Node.js not installed.")
        return
    sdir = os.path.join(b.work, "sessions-mixed")
    os.makedirs(sdir, exist_ok=True)
    path = os.path.join(sdir, "mixed.jsonl")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(fixtures.mixed_session_records(MIXED_MESSAGES, seed=31))
    size = os.path.getsize(path)
    script = os.path.join(HERE, "load_reference.js")
    answer = b"loaded %d messages" % MIXED_MESSAGES

    def baseline():
        return Interactive(b, sdir).finish()

    def nusk_load():
        s = Interactive(b, sdir)
        took = s.command("/load-session mixed", answer)
        run = s.finish()
        run.extra = {"load": took}
        return run

    def node_load():
        run = b.measure([node, script, path], stdout=subprocess.PIPE)
        return run

    check = subprocess.run([node, script, path], capture_output=True, text=True, timeout=RUN_TIMEOUT)
    if check.returncode != 0 or not check.stdout.startswith(f"{MIXED_MESSAGES} messages"):
        raise SystemExit(f"the Node.js reference failed: {check.stdout[:200]!r} {check.stderr[:300]!r}")
    rounds = max(5, b.args.runs)
    runs = b.interleave({"baseline": baseline, "nusk": nusk_load, "node": node_load}, rounds)
    base_cpu = med(r.cpu for r in runs["baseline"])
    nusk_wall = med(r.extra["load"] for r in runs["nusk"])
    nusk_cpu = med(r.cpu for r in runs["nusk"]) - base_cpu
    nusk_rss = med(r.rss_kb for r in runs["nusk"])
    node_wall = med(r.wall for r in runs["node"])
    node_cpu = med(r.cpu for r in runs["node"])
    node_rss = med(r.rss_kb for r in runs["node"])
    wall_ratio = ratio(nusk_wall, node_wall)
    cpu_ratio = ratio(nusk_cpu, node_cpu)
    rows = [
        [f"nusk: /load-session of {MIXED_MESSAGES:,} messages", ms(nusk_wall), ms(nusk_cpu) + " (beyond start and exit)",
         mb(nusk_rss), f"{nusk_rss * 1024 / size:.2f}×"],
        ["node bench/load_reference.js (whole process)", ms(node_wall), ms(node_cpu), mb(node_rss),
         f"{node_rss * 1024 / size:.2f}×"],
        ["nusk / node", fmt_ratio(wall_ratio), fmt_ratio(cpu_ratio), "", ""],
    ]
    b.section(
        "5b. Loading a session against a Node.js script",
        f"A generated record file of {MIXED_MESSAGES:,} messages, {size / 1e6:.1f} MB: ordinary prose with CJK "
        "sentences, quotes and `<`, `>`, `&` (escaped as `\\u003c`, `\\u003e`, `\\u0026`, as nusk writes them), a fenced "
        "code block in about 60% of the replies. nusk answers `/load-session` in the interactive mode (time and "
        "CPU as in case 5: the command alone); the reference is `bench/load_reference.js`, which reads the file, "
        "`JSON.parse`s every line and collects the code blocks of every assistant reply with "
        "``/```[^\\n]*\\n[\\s\\S]*?```/g``, timed as a whole process under nusk_runstat. "
        f"{rounds} interleaved rounds, medians; peak RSS is each whole process's.",
        ["", "time", "CPU", "peak RSS", "peak RSS / file"], rows,
        profile_block(b, "load-mixed", [b.nusk, "-S", sdir], b.nusk_env("tiny"), "/load-session mixed\n/exit\n"))
    b.headline(f"load of the {MIXED_MESSAGES:,}-message mixed session, time nusk/Node.js script", wall_ratio,
               "≤ 0.33× (stretch ≤ 50 ms)", wall_ratio <= 0.33, fmt="{:.2f}×" + f" ({ms(nusk_wall)} vs {ms(node_wall)}; "
               f"CPU {fmt_ratio(cpu_ratio)})", stretch=nusk_wall <= 0.050)
    b.headline(f"load of the {MIXED_MESSAGES:,}-message mixed session, peak RSS / file", nusk_rss * 1024 / size,
               "≤ 3×", nusk_rss * 1024 / size <= 3, fmt="{:.2f}×")


# The files nusk keeps between runs ----------------------------------------------------------

KEPT_CONVERSATIONS = 100    # kept conversations, as many as nusk retains
KEPT_MESSAGES = 200         # messages in each
HISTORY_LINES = 10_000      # entries of the line-history file, as many as nusk keeps
CACHED_TEXT_MODELS = 340    # rows of the model-list cache
CACHED_IMAGE_MODELS = 40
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


def case_resume(b: Bench):
    src = kept_conversations(b)
    base = os.path.join(b.work, "resume")
    roots = {"index": os.path.join(base, "with-index"), "noindex": os.path.join(base, "no-index")}
    sdir = os.path.join(base, "sessions")
    os.makedirs(sdir, exist_ok=True)
    for kind, root in roots.items():
        place_kept(src, os.path.join(root, "state"), index=kind == "index")
        for sub in ("home", "cache"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
    conv = os.path.join(roots["index"], "state", "nusk", "conversations")
    total = sum(os.path.getsize(os.path.join(conv, n)) for n in os.listdir(conv) if n.endswith(".jsonl"))
    envs = {kind: xdg_env(b, root) for kind, root in roots.items()}
    newest = max((n for n in os.listdir(src) if n.endswith(".jsonl")), key=lambda n: os.stat(os.path.join(src, n)).st_mtime_ns)
    newest_time = f"{newest[0:4]}-{newest[4:6]}-{newest[6:8]} {newest[9:11]}:{newest[11:13]}:{newest[13:15]}"

    def listing(kind: str):
        def go():
            s = Interactive(b, sdir, envs[kind])
            took, lines = s.lines("/resume", 10)
            run = s.finish()
            if not lines[0].startswith(b"1 ") or newest_time.encode() not in lines[0] or \
                    f"{KEPT_MESSAGES} messages".encode() not in lines[0] or not lines[9].startswith(b"10 "):
                raise SystemExit(f"/resume ({kind}) answered {b'|'.join(lines)[:400]!r}")
            run.extra = {"took": took, "lines": lines}
            return run
        return go

    def baseline():
        return Interactive(b, sdir, envs["index"]).finish()

    first = {kind: listing(kind)().extra["lines"] for kind in roots}
    if first["index"] != first["noindex"]:
        raise SystemExit(f"/resume lists differently with and without the index:\n{first['index']!r}\n{first['noindex']!r}")
    rounds = max(9, b.args.runs)
    runs = b.interleave({"baseline": baseline, "index": listing("index"), "noindex": listing("noindex")}, rounds)
    base_cpu = med(r.cpu for r in runs["baseline"])
    took = {k: med(r.extra["took"] for r in runs[k]) for k in roots}
    cpu = {k: med(r.cpu for r in runs[k]) - base_cpu for k in roots}
    spread = {k: f"{min(r.extra['took'] for r in runs[k]) * 1000:.1f}–{max(r.extra['took'] for r in runs[k]) * 1000:.1f} ms"
              for k in roots}
    reads = {k: describe_files(strace_summary([b.nusk, "-S", sdir], envs[k], os.path.join(roots[k], "state"),
                                              "/resume\n/exit\n")) for k in roots}
    rows = [
        ["index beside the files, every summary current (the normal case)", ms(took["index"]), spread["index"],
         ms(cpu["index"]), mb(med(r.rss_kb for r in runs["index"])), reads["index"]],
        ["no index (each listed file read whole)", ms(took["noindex"]), spread["noindex"], ms(cpu["noindex"]),
         mb(med(r.rss_kb for r in runs["noindex"])), reads["noindex"]],
        ["start and /exit only (baseline)", "", "", ms(base_cpu) + " (whole process)",
         mb(med(r.rss_kb for r in runs["baseline"])), ""],
    ]
    b.section(
        "8. Listing the kept conversations (\"/resume\")",
        f"{KEPT_CONVERSATIONS} kept conversations of {KEPT_MESSAGES} messages each ({total / 1e6:.1f} MB in all; the "
        "record shape of case 5b) in `$XDG_STATE_HOME/nusk/conversations/`, last written one after the other. nusk "
        "runs in the interactive mode on pipes; the time runs from writing `/resume` to reading the tenth line of "
        "the listing (wall clock, so machine load shows in it; the range over the rounds beside it). CPU is the "
        "process's beyond a run that only starts and exits. Both listings are checked to be the same, the newest "
        f"conversation first. {rounds} interleaved rounds, medians. What nusk touches under the state folder "
        "comes from one run under `strace -f -y` (opens, reads, stats; start-up and exit included).",
        ["kept files", "time", "range", "CPU", "peak RSS", "files touched"], rows)
    b.headline(f"\"/resume\" listing of {KEPT_CONVERSATIONS} kept conversations (index current)", took["index"] * 1000,
               "≤ 20 ms", took["index"] <= 0.020, fmt="{:.1f} ms" + f" (CPU {cpu['index'] * 1000:.1f} ms)")
    b.headline(f"\"/resume\" listing of {KEPT_CONVERSATIONS} kept conversations, no index", took["noindex"] * 1000,
               "—", None, fmt="{:.1f} ms" + f" (CPU {cpu['noindex'] * 1000:.1f} ms)")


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


def callgrind_functions(profile: str) -> dict[str, int]:
    """Every function's exclusive instruction count in a callgrind profile."""
    res = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", profile], capture_output=True,
                         text=True, timeout=120)
    out = {}
    for line in res.stdout.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$", line)
        if m and ":" in m.group(2):
            name = short_line(m.group(2).strip())
            out[name] = out.get(name, 0) + int(m.group(1).replace(",", ""))
    return out


def case_startup_files(b: Bench):
    src = kept_conversations(b)
    base = os.path.join(b.work, "startup-files")
    roots = {"files": os.path.join(base, "files"), "empty": os.path.join(base, "empty")}
    for root in roots.values():
        fresh_folder(root)
    files = roots["files"]
    for sub in ("home", "cache/nusk", "state/nusk"):
        os.makedirs(os.path.join(files, sub), mode=0o700, exist_ok=True)
    place_kept(src, os.path.join(files, "state"), index=True)
    history = fixtures.history_lines(HISTORY_LINES, seed=41)
    history_path = os.path.join(files, "state", "nusk", "history")
    cache_path = os.path.join(files, "cache", "nusk", "models.json")
    cache = fixtures.model_cache(CACHED_TEXT_MODELS, CACHED_IMAGE_MODELS, b.url("tiny"), int(time.time()), seed=42)
    with open(cache_path, "wb") as f:
        f.write(cache)
    cached_model = re.search(rb'"id":"([^"]+)"', cache.split(b'"text":', 1)[1]).group(1).decode()

    def put_history():
        with open(history_path, "wb") as f:
            f.write(history)
        os.chmod(history_path, 0o600)

    put_history()
    envs = {k: xdg_env(b, root) for k, root in roots.items()}
    sdir = os.path.join(base, "sessions")
    os.makedirs(sdir, exist_ok=True)
    nusk = [b.nusk, "-S", sdir]
    nusk_cached = [b.nusk, "-S", sdir, "-m", cached_model]

    # The cache must be one nusk takes as fresh: a model only it knows is accepted without a fetch
    # (the fake service has no model lists, so a fetch would fail and the model be unknown).
    check = subprocess.run([b.nusk, "-m", cached_model, "-p", "hi"], env=envs["files"], capture_output=True,
                           timeout=RUN_TIMEOUT)
    if check.returncode != 0:
        raise SystemExit(f"the generated model cache was not taken: {check.stderr[:300]!r}")

    def empty_folders():
        fresh_folder(roots["empty"])
        for sub in ("home", "cache", "state"):
            os.makedirs(os.path.join(roots["empty"], sub))

    def start(kind: str, cmd: list[str]):
        def go():
            if kind == "empty":
                empty_folders()
            elif os.path.getsize(history_path) != len(history):
                put_history()
            took, usage = pty_start(cmd, envs[kind])
            return Run(took, usage.ru_utime, usage.ru_stime, usage.ru_maxrss, 0)
        return go

    def version(kind: str):
        def go():
            if kind == "empty":
                empty_folders()
            return b.measure([b.nusk, "--version"], env=envs[kind])
        return go

    rounds = max(15, b.args.runs * 2)
    runs = b.interleave({"empty": start("empty", nusk), "files": start("files", nusk),
                         "cached": start("files", nusk_cached)}, rounds, warmup=2)
    vrounds = max(30, b.args.runs * 4)
    vruns = b.interleave({"empty": version("empty"), "files": version("files")}, vrounds, warmup=3)

    empty_folders()
    reads = {
        "empty": describe_files(strace_summary(nusk, envs["empty"], roots["empty"], pty_run=True)),
        "files": describe_files(strace_summary(nusk, envs["files"], files, pty_run=True)),
        "cached": describe_files(strace_summary(nusk_cached, envs["files"], files, pty_run=True)),
    }
    version_reads = strace_summary([b.nusk, "--version"], envs["files"], files)
    put_history()

    def row(label, rs, note):
        return [label, ms(med(r.wall for r in rs)), f"{min(r.wall for r in rs) * 1000:.1f}–{max(r.wall for r in rs) * 1000:.1f} ms",
                ms(med(r.cpu for r in rs)), ms(med(r.user for r in rs)), ms(med(r.system for r in rs)),
                mb(med(r.rss_kb for r in rs)), note]

    wall_ratio = ratio(med(r.wall for r in runs["files"]), med(r.wall for r in runs["empty"]))
    cpu_ratio = ratio(med(r.cpu for r in runs["files"]), med(r.cpu for r in runs["empty"]))
    cached_ratio = ratio(med(r.wall for r in runs["cached"]), med(r.wall for r in runs["empty"]))
    v_ratio = ratio(med(r.wall for r in vruns["files"]), med(r.wall for r in vruns["empty"]))
    v_cpu_ratio = ratio(med(r.cpu for r in vruns["files"]), med(r.cpu for r in vruns["empty"]))
    rows = [
        row("interactive, empty folders", runs["empty"], reads["empty"]),
        row("interactive, with the files", runs["files"], reads["files"]),
        row(f"interactive, with the files, `-m {cached_model}` (a model only the cache knows)", runs["cached"],
            reads["cached"]),
        ["with / without files (interactive)", fmt_ratio(wall_ratio), "", fmt_ratio(cpu_ratio), "", "", "", ""],
        ["with a cached-only model / without files", fmt_ratio(cached_ratio), "",
         fmt_ratio(ratio(med(r.cpu for r in runs["cached"]), med(r.cpu for r in runs["empty"]))), "", "", "", ""],
        row("`nusk --version`, empty folders", vruns["empty"], ""),
        row("`nusk --version`, with the files", vruns["files"], describe_files(version_reads)),
        ["with / without files (`--version`)", fmt_ratio(v_ratio), "", fmt_ratio(v_cpu_ratio), "", "", "", ""],
    ]

    profile = ""
    if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
        totals, functions = {}, {}
        for kind in ("empty", "files"):
            if kind == "empty":
                empty_folders()
            out = os.path.join(b.work, f"callgrind.nusk.startup-{kind}.out")
            pty_start(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *nusk], envs[kind], timeout=300)
            totals[kind] = callgrind_total(out)
            functions[kind] = callgrind_functions(out)
        put_history()
        deltas = sorted(((functions["files"].get(n, 0) - functions["empty"].get(n, 0), n)
                         for n in set(functions["files"]) | set(functions["empty"])), reverse=True)
        lines = [f"{d:>13,}  {n}" for d, n in deltas[:15] if d > 0]
        res = subprocess.run(["callgrind_annotate", "--inclusive=yes", os.path.join(b.work, "callgrind.nusk.startup-files.out")],
                             capture_output=True, text=True, timeout=120)
        inclusive = [short_line(l) for l in res.stdout.splitlines()
                     if re.match(r"^\s*[\d,]+ \(", l) and ("nusk::" in l or "libreadline" in l) and "nusk::main" not in l]
        profile = (f"Instructions under callgrind, from the start to the prompt and Ctrl-D (one run each on the "
                   f"pseudo-terminal): empty folders {totals['empty']:,}, with the files {totals['files']:,} "
                   f"({fmt_ratio(ratio(totals['files'], totals['empty']))}; raw profiles "
                   "build/bench/work/callgrind.nusk.startup-{empty,files}.out). The functions whose exclusive "
                   "instructions grow most with the files:\n\n```\n" + "\n".join(lines) + "\n```\n\n"
                   "With the files, the functions of nusk and readline by inclusive instructions:\n\n```\n"
                   + "\n".join(inclusive[:12]) + "\n```")
    version_clean = version_reads is not None and not any(e["opened"] or e["read"] for e in version_reads.values())
    b.section(
        "9. Start-up with the files nusk keeps",
        f"Interactive start-up on a pseudo-terminal (100 columns, `TERM={envs['files']['TERM']}`): the time from "
        "the fork to the prompt's `> ` in the output, then Ctrl-D (which adds nothing to the history); CPU (exit "
        "included) and peak RSS of the whole process (wait4). "
        f"With the files: a fresh model-list cache ({CACHED_TEXT_MODELS} text and {CACHED_IMAGE_MODELS} image "
        f"models, {len(cache) / 1e3:.0f} KB), a line history of {HISTORY_LINES:,} entries ({len(history) / 1e6:.2f} MB) "
        f"and the {KEPT_CONVERSATIONS} kept conversations of case 8 with their index; without: empty "
        "`XDG_CACHE_HOME`, `XDG_STATE_HOME` and `HOME` folders (emptied before each run, since a start-up on a "
        f"terminal makes the history file). {rounds} interleaved rounds after two warm-up rounds, medians (the range "
        f"beside them); `nusk --version` {vrounds} interleaved runs each under nusk_runstat. The files touched come "
        "from one run each under `strace -f -y` (under the XDG folders only).",
        ["start-up", "time to the prompt", "range", "CPU (whole run)", "user", "sys", "peak RSS", "files touched"],
        rows, profile)
    b.headline("interactive start-up with cache, history and kept conversations / without", wall_ratio, "≤ 1.1×",
               wall_ratio <= 1.1, fmt="{:.2f}×" + f" ({ms(med(r.wall for r in runs['files']))} vs "
               f"{ms(med(r.wall for r in runs['empty']))}; CPU {fmt_ratio(cpu_ratio)})")
    b.headline("`nusk --version` with the files / without", v_ratio, "≈ 1.0×, reads none of them",
               version_clean, fmt="{:.2f}×" + ("; reads none of them" if version_clean else
                                               f"; touches {describe_files(version_reads)}"))


def case_attachments(b: Bench):
    adir = os.path.join(b.work, "attach")
    os.makedirs(adir, exist_ok=True)
    text = os.path.join(adir, "notes.txt")
    image = os.path.join(adir, "picture.png")
    if not os.path.exists(text) or os.path.getsize(text) != ATTACH_TEXT:
        with open(text, "wb") as f:
            f.write(fixtures.attachment_text(ATTACH_TEXT, seed=21))
    if not os.path.exists(image):
        with open(image, "wb") as f:
            f.write(fixtures.png(ATTACH_IMAGE, seed=22))
    nusk = [b.nusk, "-p", f"Summarise @{text} and describe @{image}"]
    env = b.nusk_env("upload")
    b.measure(nusk, env=env)
    with urllib.request.urlopen(b.url("upload") + "/", timeout=10) as r:
        body_bytes = json.load(r)["last_body_bytes"]
    body = os.path.join(adir, "body.bin")
    if not os.path.exists(body) or os.path.getsize(body) != body_bytes:
        with open(text, "rb") as src, open(body, "wb") as dst:
            left = body_bytes
            while left > 0:
                piece = src.read(min(left, 1 << 20)) or b"x" * min(left, 1 << 20)
                dst.write(piece)
                left -= len(piece)
    curl = [b.curl, "-q", "-s", "-T", body, "-H", "Expect:", "-H", "Content-Type: application/json",
            b.url("upload") + "/api/v1/chat/completions"]
    rounds = max(5, b.args.runs)
    runs = b.interleave({"nusk": lambda: b.measure(nusk, env=env), "curl": lambda: b.measure(curl)}, rounds)
    text_size = os.path.getsize(text)
    image_size = os.path.getsize(image)
    rows = []
    for name, rs in (("nusk -p \"… @notes.txt … @picture.png\"", runs["nusk"]), ("curl -T (same body size)", runs["curl"])):
        rss = med(r.rss_kb for r in rs)
        rows.append([name, ms(med(r.wall for r in rs)), ms(med(r.cpu for r in rs)), ms(med(r.user for r in rs)),
                     ms(med(r.system for r in rs)), mb(rss), f"{rss * 1024 / text_size:.2f}×" if rs is runs["nusk"] else ""])
    n, c = runs["nusk"], runs["curl"]
    wall_ratio = ratio(med(r.wall for r in n), med(r.wall for r in c))
    cpu_ratio = ratio(med(r.cpu for r in n), med(r.cpu for r in c))
    rss_file = med(r.rss_kb for r in n) * 1024 / text_size
    rows.append(["nusk / curl", fmt_ratio(wall_ratio), fmt_ratio(cpu_ratio), "", "",
                 fmt_ratio(ratio(med(r.rss_kb for r in n), med(r.rss_kb for r in c))), ""])
    b.section(
        "6. One-shot prompt with a 50 MB text attachment and a 20 MB image",
        f"Attachments: {text_size:,} bytes of text (prose, code, quotes, non-ASCII) and a {image_size:,}-byte PNG; "
        f"the request body nusk sends is {body_bytes:,} bytes. The service reads and discards it and answers a short "
        f"stream. curl uploads a file of the same size with `-T` to the same service. {rounds} interleaved runs "
        "each, medians.",
        ["client", "wall", "CPU (user+sys)", "user", "sys", "peak RSS", "peak RSS / 50 MB file"], rows,
        f"Peak RSS of nusk against both attachments together ({(text_size + image_size) / 1e6:.0f} MB): "
        f"{med(r.rss_kb for r in n) * 1024 / (text_size + image_size):.2f}×.\n\n"
        + profile_block(b, "attach", nusk, env))
    b.headline("50 MB attachment wall, nusk/curl upload", wall_ratio, "≤ 4.0×", wall_ratio <= 4.0)
    b.headline("50 MB attachment peak RSS / file", rss_file, "≤ 3.0×", rss_file <= 3.0)


def case_micro(b: Bench):
    if not b.args.micro or not os.path.exists(b.args.micro):
        b.notes.append("Case 7 skipped: micro-benchmark binary not built.")
        return
    out = os.path.join(b.work, "micro.json")
    subprocess.run([b.args.micro, "--benchmark_min_time=0.2", "--benchmark_repetitions=5",
                    "--benchmark_report_aggregates_only=true", "--benchmark_format=console",
                    f"--benchmark_out={out}", "--benchmark_out_format=json"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=600, check=True)
    with open(out) as f:
        data = json.load(f)
    rows = []
    for bm in data["benchmarks"]:
        if bm.get("aggregate_name") != "median":
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bm.get("time_unit", "ns")]
        cpu = bm["cpu_time"] * unit
        name = bm["run_name"]
        speed = f"{bm['bytes_per_second'] / 1e6:.0f} MB/s" if "bytes_per_second" in bm else ""
        extra = ", ".join(f"{k} {bm[k]:,.0f}" for k in ("events/s", "blocks") if k in bm)
        per = f"{cpu * 1e6:.2f} µs" if cpu < 1e-3 else f"{cpu * 1e3:.2f} ms"
        rows.append([f"`{name}`", per, speed, extra])
    ctx = data.get("context", {})
    b.section(
        "7. Micro-benchmarks (Google Benchmark)",
        "`nusk_micro` from build/bench, 5 repetitions of at least 0.2 s each, median CPU time per iteration. "
        "Inputs are generated in the benchmark: a reply of 1 MB of text (prose, code blocks, some non-ASCII "
        "words) as an event stream fed in 16 KB or 1 MB reads; appendJsonString on 1 MB; the request body of a "
        "200-message conversation; the wrap writer on 1 MB in 20–200-byte pieces to /dev/null; base64 of a "
        "2.25 MB image; code-block extraction from a 3 KB and a 1 MB reply; one 3 KB record line written and "
        "read. The code measured is compiled Release; the Google Benchmark library itself, as packaged, reports "
        f"the build type \"{ctx.get('library_build_type', '?')}\" (its own timing loop only).",
        ["benchmark", "CPU per iteration", "throughput", "counters"], rows)


# -- the report --------------------------------------------------------------------------------


def command_output(cmd: list[str]) -> str:
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "?"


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


def config_text(templates: int = 10) -> str:
    """A config file of 50 lines: every setting (with comments) and `templates` templates."""
    lines = ["# nusk config for the benchmark", 'model = "openrouter/auto"', 'system = ""', 'session_dir = "."',
             "wrap_width = 100", "retries = 2", "reasoning = true", "keep = true", "stats = true", ""]
    for i in range(templates):
        lines += [f"[templates.t{i}]", f'prompt = "Review this, part {i}: {{{{input}}}}"', 'model = "openrouter/auto"',
                  ""]
    while len(lines) < 50:
        lines.append(f"# comment {len(lines)}")
    return "\n".join(lines[:50]) + "\n"


def case_config(b: Bench):
    base = os.path.join(b.work, "config")
    roots = {"without": os.path.join(base, "without"), "with": os.path.join(base, "with")}
    envs = {}
    for kind, root in roots.items():
        fresh_folder(root)
        for sub in ("home", "cache", "state", "config/nusk"):
            os.makedirs(os.path.join(root, sub), mode=0o700, exist_ok=True)
        envs[kind] = xdg_env(b, root)
        envs[kind]["XDG_CONFIG_HOME"] = os.path.join(root, "config")
        envs[kind]["NUSK_HISTFILE"] = ""  # no history file grows between the runs
    text = config_text()
    with open(os.path.join(roots["with"], "config", "nusk", "config.toml"), "w") as f:
        f.write(text)
    sdir = os.path.join(base, "sessions")
    os.makedirs(sdir, exist_ok=True)
    nusk = [b.nusk, "-S", sdir]

    def start(kind: str):
        def go():
            took, usage = pty_start(nusk, envs[kind])
            return Run(took, usage.ru_utime, usage.ru_stime, usage.ru_maxrss, 0)
        return go

    def version(kind: str):
        return lambda: b.measure([b.nusk, "--version"], env=envs[kind])

    rounds = max(20, b.args.runs * 3)
    runs = b.interleave({"without": start("without"), "with": start("with")}, rounds, warmup=2)
    vrounds = max(30, b.args.runs * 4)
    vruns = b.interleave({"without": version("without"), "with": version("with")}, vrounds, warmup=3)
    reads = strace_summary(nusk, envs["with"], roots["with"], pty_run=True)
    version_reads = strace_summary([b.nusk, "--version"], envs["with"], roots["with"])

    def row(label, rs, note):
        return [label, ms(med(r.wall for r in rs)), ms(med(r.cpu for r in rs)), mb(med(r.rss_kb for r in rs)), note]

    wall_ratio = ratio(med(r.wall for r in runs["with"]), med(r.wall for r in runs["without"]))
    cpu_ratio = ratio(med(r.cpu for r in runs["with"]), med(r.cpu for r in runs["without"]))
    v_ratio = ratio(med(r.wall for r in vruns["with"]), med(r.wall for r in vruns["without"]))
    rows = [
        row("interactive, no config file", runs["without"], ""),
        row("interactive, a config file of 50 lines with 10 templates", runs["with"], describe_files(reads)),
        ["with / without (interactive)", fmt_ratio(wall_ratio), fmt_ratio(cpu_ratio), "", ""],
        row("`nusk --version`, no config file", vruns["without"], ""),
        row("`nusk --version`, with the config file", vruns["with"], describe_files(version_reads)),
        ["with / without (`--version`)", fmt_ratio(v_ratio), "", "", ""],
    ]
    version_clean = version_reads is not None and not any(e["opened"] or e["read"] or e["stat"]
                                                          for e in version_reads.values())
    b.section(
        "10. Start-up with a config file",
        "Interactive start-up on a pseudo-terminal, from the fork to the prompt's `> `, then Ctrl-D, with and "
        f"without a config file of 50 lines (every setting and 10 `[templates.NAME]` tables, {len(text)} bytes) in "
        f"`XDG_CONFIG_HOME`; no line history. {rounds} interleaved rounds after two warm-up rounds, medians; "
        f"`nusk --version` {vrounds} interleaved runs each. The files touched come from one run each under "
        "`strace -f -y` (under the run's folders only).",
        ["start-up", "time to the prompt", "CPU (whole run)", "peak RSS", "files touched"], rows)
    b.headline("interactive start-up with a 50-line config file / without", wall_ratio, "≤ 1.05×",
               wall_ratio <= 1.05, fmt="{:.2f}×" + f" (CPU {fmt_ratio(cpu_ratio)})")
    b.headline("`nusk --version` with a config file / without", v_ratio, "≈ 1.0×, reads nothing",
               version_clean if version_reads is not None else None,
               fmt="{:.2f}×" + (", reads nothing" if version_clean else ", reads the file"))


CASES = {
    "startup": case_startup,
    "stream": case_stream,
    "latency": case_latency,
    "instructions": case_instructions,
    "sessions": case_sessions,
    "session_load": case_session_load,
    "resume": case_resume,
    "startup_files": case_startup_files,
    "config": case_config,
    "attachments": case_attachments,
    "micro": case_micro,
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nusk", required=True)
    ap.add_argument("--runstat", required=True)
    ap.add_argument("--micro")
    ap.add_argument("--work", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--runs", type=int, default=9, help="measured runs per client and case (at least 5)")
    ap.add_argument("--only", default=",".join(CASES), help="comma-separated cases: " + ",".join(CASES))
    args = ap.parse_args()
    args.runs = max(5, args.runs)

    started = time.monotonic()
    b = Bench(args)
    b.load_at_start = " ".join(f"{x:.2f}" for x in os.getloadavg())
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    b.start_service()
    try:
        for name in args.only.split(","):
            CASES[name.strip()](b)
    finally:
        b.stop_service()
    write_results(b, started)
    print()
    print("Headline figures (nusk / curl unless stated):")
    for f, v, t, verdict in b.headlines:
        print(f"  {f}: {v}  (target {t}) {verdict}")
    print(f"\nWrote {args.results} in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
