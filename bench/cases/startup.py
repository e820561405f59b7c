"""The startup case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import json
import os
import shutil
import subprocess

from bench_core import RUN_TIMEOUT, med, Bench, ms, mb, ratio, fmt_ratio, run_group, callgrind_total


def instructions(b: Bench, name: str, cmd: list[str]) -> int:
    """The instructions of one run of cmd under callgrind (the dynamic loader's work included)."""
    out = os.path.join(b.work, f"callgrind.{name}.version.out")
    if run_group(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd], timeout=RUN_TIMEOUT,
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
        raise SystemExit(f"callgrind failed on {cmd!r}")
    return callgrind_total(out)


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
    counts = {}
    if shutil.which("valgrind"):
        counts = {name: instructions(b, name, cmd) for name, cmd in
                  (("nusk", [b.nusk, "--version"]), ("curl", [b.curl, "--version"]), ("true", ["/bin/true"]))}
        after += ("\n\nInstructions under callgrind, one run each, from the first instruction of the dynamic loader to "
                  f"the exit: `nusk --version` {counts['nusk']:,}, `curl --version` {counts['curl']:,}, `/bin/true` "
                  f"{counts['true']:,} (raw profiles build/bench/work/callgrind.{{nusk,curl,true}}.version.out). "
                  "libcurl is loaded when the first request needs it, so `--version` runs without its "
                  "dependency tree.")
    b.section("1. Start-up", f"`nusk --version` against `curl --version`, {rounds} interleaved runs each, medians.",
              ["command", "wall", "CPU (user+sys)", "user", "sys", "peak RSS"], rows, after)
    b.headline("start-up wall, nusk/curl", wall_ratio, "≤ 0.4×", wall_ratio <= 0.4)
    b.headline("start-up CPU, nusk/curl", cpu_ratio, "≤ 1.0×", cpu_ratio <= 1.0)
    if counts:
        b.headline("`nusk --version` instructions", counts["nusk"] / 1e6, "≤ 4 M", counts["nusk"] <= 4_000_000,
                   fmt="{:.2f} M" + f" (curl --version {counts['curl'] / 1e6:.1f} M)")
