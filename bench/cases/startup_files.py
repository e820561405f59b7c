"""The startup_files case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import time

import fixtures
from bench_core import (RUN_TIMEOUT, Run, med, Bench, ms, mb, ratio, fmt_ratio, callgrind_total, short_line,
                        KEPT_CONVERSATIONS, xdg_env, fresh_folder, kept_conversations, place_kept, strace_summary,
                        describe_files, pty_start)


HISTORY_LINES = 10_000      # entries of the line-history file, as many as nusk keeps
CACHED_TEXT_MODELS = 340    # rows of the model-list cache
CACHED_IMAGE_MODELS = 40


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
