"""The stream case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import os
import subprocess
import tempfile
import time

from bench_core import (RUN_TIMEOUT, Run, med, Bench, ms, mb, ratio, fmt_ratio, wait_group, run_group,
                        read_before)


def drain_measure(b: Bench, cmd: list[str], env) -> Run:
    """Runs cmd with its standard output on a pipe that this process reads and throws away."""
    with tempfile.NamedTemporaryFile(dir=b.work, prefix="runstat-", delete=False) as f:
        report = f.name
    try:
        p = subprocess.Popen([b.runstat, report, *cmd], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        fd = p.stdout.fileno()
        total = 0
        deadline = time.monotonic() + RUN_TIMEOUT
        while True:
            data = read_before(fd, 1 << 20, deadline, p)
            if not data:
                break
            total += len(data)
        p.stdout.close()
        wait_group(p)
        run = Bench.read_report(report, cmd, True)
        run.extra["bytes"] = total
        return run
    finally:
        os.unlink(report)


def case_stream(b: Bench):
    info = b.streams["big"]
    rounds = max(7, b.args.runs)
    nusk = [b.nusk, "-p", "hi"]
    env = b.nusk_env("big")
    # Once, untimed: both must deliver everything.
    got = drain_measure(b, nusk, env).extra["bytes"]
    if got != info["content_bytes"] + 1:
        raise SystemExit(f"nusk wrote {got} bytes for a reply of {info['content_bytes']} bytes")
    got = drain_measure(b, b.curl_stream("big"), b.env).extra["bytes"]
    if got != info["body_bytes"]:
        raise SystemExit(f"curl wrote {got} bytes for a body of {info['body_bytes']} bytes")

    runs = b.interleave({
        "nusk": lambda: b.measure(nusk, env=env),
        "curl": lambda: b.measure(b.curl_stream("big")),
    }, rounds)
    piped = b.interleave({
        "nusk": lambda: drain_measure(b, nusk, env),
        "curl": lambda: drain_measure(b, b.curl_stream("big"), b.env),
    }, max(5, b.args.runs))

    rows = []
    for label, rs in (("nusk → /dev/null", runs["nusk"]), ("curl -sN → /dev/null", runs["curl"]),
                      ("nusk → pipe", piped["nusk"]), ("curl -sN → pipe", piped["curl"])):
        rows.append([label, ms(med(r.cpu for r in rs)), ms(med(r.user for r in rs)), ms(med(r.system for r in rs)),
                     ms(med(r.wall for r in rs)), mb(med(r.rss_kb for r in rs)),
                     f"{info['body_bytes'] / 1e6 / med(r.cpu for r in rs):.0f} MB/s"])
    n, c = runs["nusk"], runs["curl"]
    cpu_ratio = ratio(med(r.cpu for r in n), med(r.cpu for r in c))
    wall_ratio = ratio(med(r.wall for r in n), med(r.wall for r in c))
    rss_ratio = ratio(med(r.rss_kb for r in n), med(r.rss_kb for r in c))
    pipe_cpu_ratio = ratio(med(r.cpu for r in piped["nusk"]), med(r.cpu for r in piped["curl"]))
    rows.append(["nusk / curl (/dev/null)", fmt_ratio(cpu_ratio), "", "", fmt_ratio(wall_ratio), fmt_ratio(rss_ratio), ""])
    rows.append(["nusk / curl (pipe)", fmt_ratio(pipe_cpu_ratio), "", "", "", "", ""])

    gnu = ""
    if os.path.exists("/usr/bin/time"):
        peaks = []
        for cmd, e in ((nusk, env), (b.curl_stream("big"), b.env)):
            out = os.path.join(b.work, "gnu-time.txt")
            if run_group(["/usr/bin/time", "-f", "%M", "-o", out, *cmd], env=e, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
                raise SystemExit(f"failed under GNU time: {cmd}")
            with open(out) as f:
                peaks.append(int(f.read().split()[-1]))
        gnu = f" Peak RSS cross-check with GNU time (one run each): nusk {mb(peaks[0])}, curl {mb(peaks[1])}."
    b.section(
        "2. One-shot stream of a 10 MB reply",
        f"`nusk -p hi` against `curl -sN` posting the same request; reply of {info['content_bytes']:,} bytes of text in "
        f"{info['events']:,} events, {info['body_bytes']:,} bytes of event stream (chunked, one chunk per event). "
        f"{rounds} interleaved runs each to /dev/null, then {max(5, b.args.runs)} each into a pipe read by the "
        "bench driver; medians. Throughput is event-stream bytes per CPU second.",
        ["client", "CPU (user+sys)", "user", "sys", "wall", "peak RSS", "throughput"], rows,
        "Note: nusk treats a character device as a terminal, so with standard output on /dev/null it word-wraps "
        "the reply (the wrap writer runs); into a pipe it writes the text unchanged." + gnu)
    b.headline("stream CPU to a terminal-like device (wrap writer), nusk/curl", cpu_ratio, "≤ 1.5×", cpu_ratio <= 1.5)
    b.headline("stream CPU into a pipe, nusk/curl", pipe_cpu_ratio, "≤ 1.0×", pipe_cpu_ratio <= 1.0)
    b.headline("stream peak RSS, nusk/curl", rss_ratio, "≤ 2.0×", rss_ratio <= 2.0)
    b.headline("stream wall, nusk/curl", wall_ratio, "—", None)
