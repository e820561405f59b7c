"""The micro case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import json
import os
import subprocess

from bench_core import Bench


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
