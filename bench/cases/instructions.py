"""The instructions case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import os
import re
import shutil
import subprocess

from bench_core import Bench, fmt_ratio, callgrind_total, short_line, annotate_top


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
