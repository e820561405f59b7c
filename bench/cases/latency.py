"""The latency case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import os
import re
import subprocess
import tempfile
import time

from bench_core import PACED_EVENTS, Run, med, Bench, ms, ratio, fmt_ratio, wait_group, read_before


HELD_BACK_NS = 50_000_000   # an event arriving this late has waited for the next pause to end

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
