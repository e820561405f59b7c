"""The sessions case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import os

import fixtures
from bench_core import med, Bench, ms, mb, profile_block, Interactive


SESSION_MESSAGES = 10_000

IMAGE_LINE = 3_000_000


def case_sessions(b: Bench):
    sdir = os.path.join(b.work, "sessions")
    os.makedirs(sdir, exist_ok=True)
    big = os.path.join(sdir, "big.jsonl")
    image = os.path.join(sdir, "image.jsonl")
    if not os.path.exists(big):
        with open(big, "wb") as f:
            f.write(fixtures.session_records(SESSION_MESSAGES, seed=11))
    if not os.path.exists(image):
        with open(image, "wb") as f:
            f.write(fixtures.image_session(IMAGE_LINE, seed=12))
    big_size = os.path.getsize(big)
    with open(image, "rb") as f:
        image_line = max(len(l) for l in f.read().split(b"\n"))
    image_size = os.path.getsize(image)

    def baseline():
        return Interactive(b, sdir).finish()

    def load_and_save():
        s = Interactive(b, sdir)
        load = s.command("/load-session big", b"loaded %d messages" % SESSION_MESSAGES)
        save = s.command("/save-session saved", b"saved ")
        run = s.finish()
        run.extra = {"load": load, "save": save}
        return run

    def load(name: str, count: int):
        def go():
            s = Interactive(b, sdir)
            took = s.command(f"/load-session {name}", b"loaded %d messages" % count)
            run = s.finish()
            run.extra = {"load": took}
            return run
        return go

    load_and_save()  # leaves saved.jsonl and saved.txt, as the program writes them
    rounds = max(5, b.args.runs)
    runs = b.interleave({
        "baseline": baseline,
        "big": load("big", SESSION_MESSAGES),
        "big+save": load_and_save,
        "image": load("image", 4),
        "saved": load("saved", SESSION_MESSAGES),
    }, rounds)

    def cpu(kind):
        return ms(med(r.cpu for r in runs[kind]) - base_cpu)

    def rss(kind):
        return med(r.rss_kb for r in runs[kind])

    base_cpu = med(r.cpu for r in runs["baseline"])
    big_load = med(r.extra["load"] for r in runs["big"])
    save = med(r.extra["save"] for r in runs["big+save"])
    image_load = med(r.extra["load"] for r in runs["image"])
    saved_load = med(r.extra["load"] for r in runs["saved"])
    rows = [
        [f"/load-session of {SESSION_MESSAGES:,} messages (record file only, transcript rebuilt)",
         f"{big_size / 1e6:.1f} MB", ms(big_load), cpu("big"), mb(rss("big")), f"{rss('big') * 1024 / big_size:.2f}×"],
        [f"/save-session of those {SESSION_MESSAGES:,} messages, after loading them", "", ms(save),
         ms(med(r.cpu for r in runs["big+save"]) - med(r.cpu for r in runs["big"])) + " (beyond a load alone)", mb(rss("big+save")), f"{rss('big+save') * 1024 / big_size:.2f}×"],
        ["/load-session of the copy saved by nusk (record + transcript)",
         f"{os.path.getsize(os.path.join(sdir, 'saved.jsonl')) / 1e6:.1f} MB", ms(saved_load), cpu("saved"),
         mb(rss("saved")), f"{rss('saved') * 1024 / big_size:.2f}×"],
        [f"/load-session with a {image_line / 1e6:.1f} MB image line (4 messages)", f"{image_size / 1e6:.1f} MB",
         ms(image_load), cpu("image"), mb(rss("image")), f"{rss('image') * 1024 / image_size:.2f}×"],
        ["start and /exit only (baseline)", "", "", ms(base_cpu) + " (whole process)", mb(rss("baseline")), ""],
    ]
    big_rss = rss("big")
    b.section(
        "5. Sessions in the interactive mode",
        "nusk -S DIR with standard input and output on pipes. A command's time runs from writing its line to "
        "reading the whole line that answers it (wall clock, so machine load shows in it); CPU is the process's "
        "user + system time minus that of a run that only starts and exits (for the save, minus that of a run "
        f"that only loads); peak RSS is the whole process's. {rounds} interleaved rounds, medians. "
        "The record files are generated (replies with prose and fenced code blocks, some non-ASCII text).",
        ["command", "file", "time", "CPU", "peak RSS", "peak RSS / file"], rows,
        profile_block(b, "load", [b.nusk, "-S", sdir], b.nusk_env("tiny"), "/load-session big\n/exit\n"))
    # The command's own CPU: the process's CPU beyond the baseline run (for the save, beyond a load).
    cpu_big = med(r.cpu for r in runs["big"]) - base_cpu
    cpu_save = med(r.cpu for r in runs["big+save"]) - med(r.cpu for r in runs["big"])
    cpu_image = med(r.cpu for r in runs["image"]) - base_cpu

    def timed(figure, wall, cpu_s, limit, stretch=None):
        verdict_cpu = "met" if cpu_s <= limit else "missed"
        b.headline(figure, wall * 1000, f"≤ {limit * 1000:.0f} ms" + (f" (stretch {stretch * 1000:.0f} ms)" if stretch else ""),
                   wall <= limit, fmt="{:.1f} ms" + f" (CPU {cpu_s * 1000:.1f} ms)",
                   stretch=(wall <= stretch) if stretch else None)
        figure_verdict = b.headlines[-1]
        b.headlines[-1] = figure_verdict[:3] + (figure_verdict[3] + f"; by CPU {verdict_cpu}",)

    timed(f"load of {SESSION_MESSAGES:,} messages", big_load, cpu_big, 0.150, stretch=0.050)
    b.headline(f"load of {SESSION_MESSAGES:,} messages, peak RSS / file", big_rss * 1024 / big_size, "≤ 4×",
               big_rss * 1024 / big_size <= 4, fmt="{:.2f}×")
    timed("load with a 3 MB image line", image_load, cpu_image, 0.030)
    timed(f"save of {SESSION_MESSAGES:,} messages", save, cpu_save, 0.100)
