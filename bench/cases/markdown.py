"""The markdown case of the benchmark suite (bench/run_bench.py): what rendering Markdown costs on
the terminal path."""

from __future__ import annotations

import os
import shutil
import subprocess

from bench_core import Bench, callgrind_total


def case_markdown(b: Bench):
    if not shutil.which("valgrind"):
        b.notes.append("Case markdown skipped: valgrind not installed.")
        return
    small, tiny = b.streams["small"], b.streams["tiny"]
    results = {}
    for setting in ("off", "on"):
        for mode in ("small", "tiny"):
            out = os.path.join(b.work, f"callgrind.nusk.markdown-{setting}.{mode}.out")
            env = {**b.nusk_env(mode), "NUSK_MARKDOWN": setting}
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", b.nusk, "-p", "hi"],
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=600, check=True)
            results[(setting, mode)] = callgrind_total(out)
    rows, per = [], {}
    for setting in ("off", "on"):
        total, base = results[(setting, "small")], results[(setting, "tiny")]
        per[setting] = total / small["body_bytes"]
        rows.append([f"markdown {setting}", f"{total:,}", f"{per[setting]:.2f}", f"{base:,}",
                     f"{(total - base) / (small['body_bytes'] - tiny['body_bytes']):.2f}"])
    added = per["on"] / per["off"] - 1
    rows.append(["added by the renderer", "", f"{100 * added:+.1f}%", "", ""])
    b.section(
        "4b. Markdown: instructions per byte of event stream (callgrind)",
        f"Case 4's one-shot stream ({small['content_bytes']:,} bytes of Markdown-ish text, "
        f"{small['body_bytes']:,} bytes of event stream) to /dev/null, which counts as a terminal, with "
        "`NUSK_MARKDOWN=off` (the plain path: word-wrapped) and `on` (rendered from its Markdown, wrapped by "
        "display cells); whole-process instructions divided by event-stream bytes, and the same for the tiny reply "
        "as the fixed cost.",
        ["setting", "instructions", "per stream byte", "fixed cost (tiny reply)", "marginal per byte"], rows)
    b.headline("instructions per event-stream byte added by the Markdown renderer", 100 * added, "≤ +50%",
               added <= 0.5, fmt="{:+.1f}%")
