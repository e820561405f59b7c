"""The conversation-control case of the benchmark suite (bench/run_bench.py): "/undo", "/show 1",
"/fork", "/resume WORD" on a 10,000-message conversation, and "/search" over 100 kept
conversations of 1 MB each."""

from __future__ import annotations

import json
import os
import tempfile
import time

from bench_core import Bench, Interactive, fresh_folder, med, ms, xdg_env

MESSAGES = 10_000
SEARCHED = 100
SEARCHED_BYTES = 1 << 20


def record(role: str, content: str) -> bytes:
    value = {"role": role, "content": content}
    if role == "assistant":
        value["model"] = "openai/gpt-4o"
    return json.dumps(value, separators=(",", ":")).encode() + b"\n"


def big_conversation(path: str):
    with open(path, "wb") as f:
        for i in range(MESSAGES // 2):
            f.write(record("user", f"question {i}: how does part {i} of the plan work?"))
            f.write(record("assistant", f"Part {i} works like this. " + "It is explained here. " * 8))


def searched_folder(conv: str):
    line = record("assistant", "lorem ipsum dolor sit amet " * 40)
    for i in range(SEARCHED):
        path = os.path.join(conv, f"20260101-{i // 60:04d}{i % 60:02d}.jsonl")
        with open(path, "wb") as f:
            f.write(record("user", f"conversation {i}"))
            written = 0
            while written < SEARCHED_BYTES:
                f.write(line)
                written += len(line)
            if i == 7:
                f.write(record("user", "where is the needle in the haystack"))


def until_prompt(s: Interactive, line: str) -> float:
    """Seconds from writing `line` to the next prompt."""
    s.buf = b""
    start = time.monotonic()
    os.write(s.p.stdin.fileno(), line.encode() + b"\n")
    s.read_until(lambda buf: buf.endswith(b"> "))
    return time.monotonic() - start


def case_control(b: Bench):
    rounds = max(5, b.args.runs)
    rows = []
    timings = {}
    # On the disk of the work folder (each edit flushed), and on a memory file system, where a
    # flush costs nothing: the difference is the flush.
    places = {"disk": b.work}
    if os.path.isdir("/dev/shm"):
        places["memory"] = "/dev/shm"
    for place, parent in places.items():
        root = tempfile.mkdtemp(prefix="nusk-control-", dir=parent)
        try:
            conv = os.path.join(root, "state", "nusk", "conversations")
            for sub in ("home", "cache", "sessions"):
                os.makedirs(os.path.join(root, sub), exist_ok=True)
            os.makedirs(conv, mode=0o700)
            os.chmod(os.path.join(root, "state", "nusk"), 0o700)
            name = os.path.join(conv, "20260102-000000.jsonl")
            big_conversation(name)
            env = xdg_env(b, root)
            took = {k: [] for k in ("/undo", "/show 1", "/fork", "/resume plan")}
            for _ in range(rounds):
                s = Interactive(b, os.path.join(root, "sessions"), env)
                until_prompt(s, "/resume 1")
                for command in took:
                    took[command].append(until_prompt(s, command))
                s.finish()
                for n in os.listdir(conv):  # back to the one conversation for the next round
                    if n != os.path.basename(name) and n != "index":
                        os.unlink(os.path.join(conv, n))
                big_conversation(name)
            for command, values in took.items():
                timings[(place, command)] = med(values)
        finally:
            fresh_folder(root)
            os.rmdir(root)
    for command in ("/undo", "/show 1", "/fork", "/resume plan"):
        disk = timings[("disk", command)]
        memory = timings.get(("memory", command))
        rows.append([f"`{command}` on {MESSAGES:,} messages", ms(disk), ms(memory) if memory is not None else "—"])

    root = os.path.join(b.work, "control-search")
    fresh_folder(root)
    conv = os.path.join(root, "state", "nusk", "conversations")
    for sub in ("home", "cache", "sessions"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    os.makedirs(conv, mode=0o700)
    os.chmod(os.path.join(root, "state", "nusk"), 0o700)
    searched_folder(conv)
    env = xdg_env(b, root)
    search = []
    for i in range(rounds + 1):  # the first warms the page cache
        s = Interactive(b, os.path.join(root, "sessions"), env)
        took, lines = s.lines("/search needle haystack", 1)
        s.finish()
        if not lines[0].startswith(b"1 "):
            raise SystemExit(f"/search answered {lines!r}")
        if i:
            search.append(took)
    rows.append([f"`/search` over {SEARCHED} kept conversations of 1 MB (warm page cache)", ms(med(search)), ""])
    b.section(
        "12. Conversation control",
        f"nusk in the interactive mode on pipes, a kept conversation of {MESSAGES:,} messages resumed first; each "
        "figure is the wall time from writing the command to the next prompt (to the first line for `/search`), "
        f"median of {rounds} runs. An edit (`/undo`) writes the whole conversation anew and flushes it before it "
        "is renamed over the old file; `/fork` writes it whole into a new file. The first column runs on the work "
        "folder's disk; the second on /dev/shm, where a flush costs nothing, so the difference is the flush.",
        ["command", "on disk (with the flush)", "in memory (no flush)"], rows)
    for command in ("/undo", "/show 1", "/fork", "/resume plan"):
        value = timings.get(("memory", command), timings[("disk", command)])
        b.headline(f"{command} on {MESSAGES:,} messages, without the flush", value * 1000, "< 10 ms", value < 0.010,
                   fmt="{:.1f} ms")
    b.headline(f"/search over {SEARCHED} × 1 MB kept conversations", med(search) * 1000, "< 200 ms",
               med(search) < 0.200, fmt="{:.1f} ms")
