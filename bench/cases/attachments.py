"""The attachments case of the benchmark suite (bench/run_bench.py)."""

from __future__ import annotations

import json
import os
import urllib.request

import fixtures
from bench_core import med, Bench, ms, mb, ratio, fmt_ratio, profile_block


ATTACH_TEXT = 50_000_000
ATTACH_IMAGE = 20_000_000


def case_attachments(b: Bench):
    adir = os.path.join(b.work, "attach")
    os.makedirs(adir, exist_ok=True)
    text = os.path.join(adir, "notes.txt")
    image = os.path.join(adir, "picture.png")
    if not os.path.exists(text) or os.path.getsize(text) != ATTACH_TEXT:
        with open(text, "wb") as f:
            f.write(fixtures.attachment_text(ATTACH_TEXT, seed=21))
    if not os.path.exists(image):
        with open(image, "wb") as f:
            f.write(fixtures.png(ATTACH_IMAGE, seed=22))
    nusk = [b.nusk, "-p", f"Summarise @{text} and describe @{image}"]
    env = b.nusk_env("upload")
    b.measure(nusk, env=env)
    with urllib.request.urlopen(b.url("upload") + "/", timeout=10) as r:
        body_bytes = json.load(r)["last_body_bytes"]
    body = os.path.join(adir, "body.bin")
    if not os.path.exists(body) or os.path.getsize(body) != body_bytes:
        with open(text, "rb") as src, open(body, "wb") as dst:
            left = body_bytes
            while left > 0:
                piece = src.read(min(left, 1 << 20)) or b"x" * min(left, 1 << 20)
                dst.write(piece)
                left -= len(piece)
    curl = [b.curl, "-q", "-s", "-T", body, "-H", "Expect:", "-H", "Content-Type: application/json",
            b.url("upload") + "/api/v1/chat/completions"]
    rounds = max(5, b.args.runs)
    runs = b.interleave({"nusk": lambda: b.measure(nusk, env=env), "curl": lambda: b.measure(curl)}, rounds)
    text_size = os.path.getsize(text)
    image_size = os.path.getsize(image)
    rows = []
    for name, rs in (("nusk -p \"… @notes.txt … @picture.png\"", runs["nusk"]), ("curl -T (same body size)", runs["curl"])):
        rss = med(r.rss_kb for r in rs)
        rows.append([name, ms(med(r.wall for r in rs)), ms(med(r.cpu for r in rs)), ms(med(r.user for r in rs)),
                     ms(med(r.system for r in rs)), mb(rss), f"{rss * 1024 / text_size:.2f}×" if rs is runs["nusk"] else ""])
    n, c = runs["nusk"], runs["curl"]
    wall_ratio = ratio(med(r.wall for r in n), med(r.wall for r in c))
    cpu_ratio = ratio(med(r.cpu for r in n), med(r.cpu for r in c))
    rss_file = med(r.rss_kb for r in n) * 1024 / text_size
    rows.append(["nusk / curl", fmt_ratio(wall_ratio), fmt_ratio(cpu_ratio), "", "",
                 fmt_ratio(ratio(med(r.rss_kb for r in n), med(r.rss_kb for r in c))), ""])
    b.section(
        "6. One-shot prompt with a 50 MB text attachment and a 20 MB image",
        f"Attachments: {text_size:,} bytes of text (prose, code, quotes, non-ASCII) and a {image_size:,}-byte PNG; "
        f"the request body nusk sends is {body_bytes:,} bytes. The service reads and discards it and answers a short "
        f"stream. curl uploads a file of the same size with `-T` to the same service. {rounds} interleaved runs "
        "each, medians.",
        ["client", "wall", "CPU (user+sys)", "user", "sys", "peak RSS", "peak RSS / 50 MB file"], rows,
        f"Peak RSS of nusk against both attachments together ({(text_size + image_size) / 1e6:.0f} MB): "
        f"{med(r.rss_kb for r in n) * 1024 / (text_size + image_size):.2f}×.\n\n"
        + profile_block(b, "attach", nusk, env))
    rss_mb = med(r.rss_kb for r in n) / 1024
    b.headline("50 MB attachment wall, nusk/curl upload", wall_ratio, "≤ 1.5×", wall_ratio <= 1.5)
    b.headline("50 MB attachment peak RSS (the files streamed from disk)", rss_mb, "< 25 MB", rss_mb < 25,
               fmt="{:.1f} MB")
    b.headline("50 MB attachment peak RSS / file", rss_file, "≤ 3.0×", rss_file <= 3.0)
