"""The side-by-side benchmark suite: nusk against curl on the same work, in the same run.

Run through scripts/bench, which builds the binaries and passes their paths. Every case runs
nusk and curl in alternation (the order flips each round) against the same local fake service
(bench/fake_service.py) and reports medians; CPU time is user + system of the measured process
alone, peak RSS its maximum resident set (both from wait4 through nusk_runstat). The machine is
shared, so the headline figures are ratios taken within one run.

Writes RESULTS.md (Markdown) and prints one line per headline figure.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_core import Bench, page_fault_cost, write_results  # noqa: E402
from cases import (attachments, config, control, first_reply, instructions, latency, markdown,  # noqa: E402
                   micro, prompt_start, resume, session_load, sessions, startup, startup_files, stream)


CASES = {
    "startup": startup.case_startup,
    "stream": stream.case_stream,
    "latency": latency.case_latency,
    "instructions": instructions.case_instructions,
    "markdown": markdown.case_markdown,
    "sessions": sessions.case_sessions,
    "session_load": session_load.case_session_load,
    "resume": resume.case_resume,
    "startup_files": startup_files.case_startup_files,
    "prompt_start": prompt_start.case_prompt_start,
    "first_reply": first_reply.case_first_reply,
    "config": config.case_config,
    "attachments": attachments.case_attachments,
    "micro": micro.case_micro,
    "control": control.case_control,
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nusk", required=True)
    ap.add_argument("--runstat", required=True)
    ap.add_argument("--micro")
    ap.add_argument("--reference-nusk", help="the release build of the commit the prompt_start case compares with")
    ap.add_argument("--work", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--runs", type=int, default=9, help="measured runs per client and case (at least 5)")
    ap.add_argument("--only", default=",".join(CASES), help="comma-separated cases: " + ",".join(CASES))
    args = ap.parse_args()
    args.runs = max(5, args.runs)

    started = time.monotonic()
    b = Bench(args)
    b.load_at_start = " ".join(f"{x:.2f}" for x in os.getloadavg())
    b.page_fault_us = page_fault_cost()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    b.start_service()
    try:
        for name in args.only.split(","):
            CASES[name.strip()](b)
    finally:
        b.stop_service()
    write_results(b, started)
    print()
    print("Headline figures (nusk / curl unless stated):")
    for f, v, t, verdict in b.headlines:
        print(f"  {f}: {v}  (target {t}) {verdict}")
    print(f"\nWrote {args.results} in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
