"""The config case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import os

from bench_core import (Run, med, Bench, ms, mb, ratio, fmt_ratio, xdg_env, fresh_folder, strace_summary,
                        describe_files, pty_start)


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
