"""The prompt_start case of the benchmark suite (bench/run_bench.py): the interactive start-up to
the first prompt against the build of an earlier commit, made beside this one by scripts/bench."""

from __future__ import annotations

import os

from bench_core import Run, med, Bench, ms, mb, ratio, fmt_ratio, xdg_env, fresh_folder, pty_start

# The commit the start-up is compared with: the tree before libcurl was loaded on first use.
REFERENCE_COMMIT = "2009238"


def case_prompt_start(b: Bench):
    reference = b.args.reference_nusk
    if not reference or not os.path.isfile(reference):
        raise SystemExit(f"prompt_start: no build of commit {REFERENCE_COMMIT} (scripts/bench makes it with "
                         "--reference-nusk)")
    root = os.path.join(b.work, "prompt-start")
    env = xdg_env(b, root)

    def start(binary: str):
        def go():
            fresh_folder(root)
            for sub in ("home", "cache", "state", "sessions"):
                os.makedirs(os.path.join(root, sub))
            took, usage = pty_start([binary, "-S", os.path.join(root, "sessions")], env)
            return Run(took, usage.ru_utime, usage.ru_stime, usage.ru_maxrss, 0)
        return go

    rounds = max(21, b.args.runs * 3)
    runs = b.interleave({"nusk": start(b.nusk), "reference": start(reference)}, rounds, warmup=3)
    n, r = runs["nusk"], runs["reference"]
    rows = []
    for label, rs in (("nusk (this tree)", n), (f"nusk at commit {REFERENCE_COMMIT}", r)):
        rows.append([label, ms(med(x.wall for x in rs)), ms(med(x.cpu for x in rs)), mb(med(x.rss_kb for x in rs))])
    wall_ratio = ratio(med(x.wall for x in n), med(x.wall for x in r))
    cpu_ratio = ratio(med(x.cpu for x in n), med(x.cpu for x in r))
    rows.append(["this tree / the commit", fmt_ratio(wall_ratio), fmt_ratio(cpu_ratio), ""])
    b.section(
        "10. Interactive start-up against an earlier build",
        f"Interactive start-up on a pseudo-terminal with empty `HOME`, `XDG_CACHE_HOME` and `XDG_STATE_HOME` "
        f"folders (emptied before each run): the time from the fork to the prompt's `> `, then Ctrl-D; this "
        f"tree's release build against the release build of commit {REFERENCE_COMMIT} (built by scripts/bench "
        f"in build/bench/reference-{REFERENCE_COMMIT} from `git archive`), {rounds} interleaved rounds after three "
        "warm-up rounds, medians; CPU and peak RSS of the whole process (wait4).",
        ["start-up", "time to the prompt", "CPU (whole run)", "peak RSS"], rows)
    b.headline(f"interactive start to prompt / commit {REFERENCE_COMMIT}", wall_ratio, "≤ 0.6×", wall_ratio <= 0.6,
               fmt="{:.2f}×" + f" ({ms(med(x.wall for x in n))} vs {ms(med(x.wall for x in r))})")
