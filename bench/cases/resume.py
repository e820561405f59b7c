"""The resume case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import os

from bench_core import (med, Bench, ms, mb, Interactive, KEPT_CONVERSATIONS, KEPT_MESSAGES, xdg_env,
                        kept_conversations, place_kept, strace_summary, describe_files)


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
