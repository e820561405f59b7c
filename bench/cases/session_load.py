"""The session_load case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import os
import shutil
import subprocess

import fixtures
from bench_core import HERE, RUN_TIMEOUT, med, Bench, ms, mb, ratio, fmt_ratio, profile_block, Interactive


MIXED_MESSAGES = 10_000     # the session of prose, CJK text, escapes and code blocks in 60% of replies
LARGE_MESSAGES = 100_000    # the same shape ten times over (about 145 MB): the load must stay linear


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
    large_path = os.path.join(sdir, "mixed-large.jsonl")
    if not os.path.exists(large_path):
        with open(large_path, "wb") as f:
            f.write(fixtures.mixed_session_records(LARGE_MESSAGES, seed=31))
    large_size = os.path.getsize(large_path)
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
    def nusk_load_large():
        s = Interactive(b, sdir)
        took = s.command("/load-session mixed-large", b"loaded %d messages" % LARGE_MESSAGES)
        run = s.finish()
        run.extra = {"load": took}
        return run

    rounds = max(5, b.args.runs)
    runs = b.interleave({"baseline": baseline, "nusk": nusk_load, "node": node_load}, rounds)
    large = b.interleave({"nusk-large": nusk_load_large}, 5)["nusk-large"]
    base_cpu = med(r.cpu for r in runs["baseline"])
    nusk_wall = med(r.extra["load"] for r in runs["nusk"])
    nusk_cpu = med(r.cpu for r in runs["nusk"]) - base_cpu
    nusk_rss = med(r.rss_kb for r in runs["nusk"])
    node_wall = med(r.wall for r in runs["node"])
    node_cpu = med(r.cpu for r in runs["node"])
    node_rss = med(r.rss_kb for r in runs["node"])
    wall_ratio = ratio(nusk_wall, node_wall)
    large_wall = med(r.extra["load"] for r in large)
    large_cpu = med(r.cpu for r in large) - base_cpu
    large_rss = med(r.rss_kb for r in large)
    growth = ratio(large_wall, nusk_wall)
    cpu_ratio = ratio(nusk_cpu, node_cpu)
    rows = [
        [f"nusk: /load-session of {MIXED_MESSAGES:,} messages", ms(nusk_wall), ms(nusk_cpu) + " (beyond start and exit)",
         mb(nusk_rss), f"{nusk_rss * 1024 / size:.2f}×"],
        ["node bench/load_reference.js (whole process)", ms(node_wall), ms(node_cpu), mb(node_rss),
         f"{node_rss * 1024 / size:.2f}×"],
        ["nusk / node", fmt_ratio(wall_ratio), fmt_ratio(cpu_ratio), "", ""],
        [f"nusk: /load-session of {LARGE_MESSAGES:,} messages ({large_size / 1e6:.0f} MB)", ms(large_wall),
         ms(large_cpu) + " (beyond start and exit)", mb(large_rss), f"{large_rss * 1024 / large_size:.2f}×"],
        [f"{LARGE_MESSAGES:,} / {MIXED_MESSAGES:,} messages", fmt_ratio(growth), "", "", ""],
    ]
    b.section(
        "5b. Loading a session against a Node.js script",
        f"A generated record file of {MIXED_MESSAGES:,} messages, {size / 1e6:.1f} MB: ordinary prose with CJK "
        "sentences, quotes and `<`, `>`, `&` (escaped as `\\u003c`, `\\u003e`, `\\u0026`, as nusk writes them), a fenced "
        "code block in about 60% of the replies. nusk answers `/load-session` in the interactive mode (time and "
        "CPU as in case 5: the command alone); the reference is `bench/load_reference.js`, which reads the file, "
        "`JSON.parse`s every line and collects the code blocks of every assistant reply with "
        "``/```[^\\n]*\\n[\\s\\S]*?```/g``, timed as a whole process under nusk_runstat. "
        f"{rounds} interleaved rounds, medians; peak RSS is each whole process's. The same shape at "
        f"{LARGE_MESSAGES:,} messages ({large_size / 1e6:.0f} MB) is loaded 5 times after them: its time over the "
        f"{MIXED_MESSAGES:,}-message load's shows whether the load stays linear.",
        ["", "time", "CPU", "peak RSS", "peak RSS / file"], rows,
        profile_block(b, "load-mixed", [b.nusk, "-S", sdir], b.nusk_env("tiny"), "/load-session mixed\n/exit\n"))
    b.headline(f"load of the {MIXED_MESSAGES:,}-message mixed session, time nusk/Node.js script", wall_ratio,
               "≤ 0.15× (stretch ≤ 50 ms)", wall_ratio <= 0.15, fmt="{:.2f}×" + f" ({ms(nusk_wall)} vs {ms(node_wall)}; "
               f"CPU {fmt_ratio(cpu_ratio)})", stretch=nusk_wall <= 0.050)
    b.headline(f"load of the {MIXED_MESSAGES:,}-message mixed session, peak RSS / file", nusk_rss * 1024 / size,
               "≤ 3×", nusk_rss * 1024 / size <= 3, fmt="{:.2f}×")
    b.headline(f"load of {LARGE_MESSAGES:,} messages over {MIXED_MESSAGES:,} (linear: ≤ 11×)", growth, "≤ 11×",
               growth <= 11, fmt="{:.2f}×" + f" ({ms(large_wall)})")
    b.headline(f"load of the {LARGE_MESSAGES:,}-message session, peak RSS / file", large_rss * 1024 / large_size,
               "≤ 3×", large_rss * 1024 / large_size <= 3, fmt="{:.2f}×")
