"""Generated inputs for the benchmarks: reply text, event streams, session record files and
attachments. Everything is derived from a fixed seed, so two runs see the same bytes; nothing here
is committed, the files are written at run time into the work directory.
"""

from __future__ import annotations

import base64
import datetime
import json
import random
import struct
import zlib
from dataclasses import dataclass

# Words of the generated prose; a few are not ASCII so that the decoders and the wrap writer meet
# multi-byte characters (2-, 3- and 4-byte UTF-8) the way real replies bring them.
_WORDS = (
    "the of and to in is that for it as with was on be by this are or from at an which have not "
    "they you one all were can there has more their when if will each about how up out them then "
    "she many some so these would other into time two like him see could now people than first "
    "been who its over only new also after use any work way even because through back most just "
    "function value return request stream buffer memory string parse event client server latency "
    "throughput allocation vector pointer compile thread socket header payload response message"
).split()
_INTL_WORDS = (
    "café naïve façade résumé Grüße Straße über déjà señor mañana "
    "日本語 テキスト 中文 数据 привет мир данные καλημέρα 🙂 🚀 ✓ → …"
).split()

_CODE_BLOCKS = (
    '```python\ndef merge(a, b):\n    """Merge two sorted lists."""\n    out = []\n    i = j = 0\n'
    "    while i < len(a) and j < len(b):\n        if a[i] <= b[j]:\n            out.append(a[i]); i += 1\n"
    "        else:\n            out.append(b[j]); j += 1\n    return out + a[i:] + b[j:]\n```\n",
    '```go\nfunc handle(w http.ResponseWriter, r *http.Request) {\n\tw.Header().Set("Content-Type", "text/plain")\n'
    '\tfmt.Fprintf(w, "hello, %s\\n", r.URL.Path)\n}\n```\n',
    "```bash\nfor f in *.log; do\n  grep -c 'ERROR' \"$f\" | tee -a summary.txt\ndone\n```\n",
    "```cpp\ntemplate <typename T>\nT clamp(T v, T lo, T hi) {\n  return v < lo ? lo : (hi < v ? hi : v);\n}\n```\n",
    '```json\n{"name": "example", "tags": ["a", "b"], "count": 3, "ratio": 0.25}\n```\n',
)


def _sentence(rng: random.Random) -> str:
    words = rng.choices(_WORDS, k=rng.randint(6, 22))
    if rng.random() < 0.3:
        words[rng.randrange(len(words))] = rng.choice(_INTL_WORDS)
    words[0] = words[0].capitalize()
    return " ".join(words) + rng.choice((".", ".", ".", "?", "!", ":"))


def _paragraph(rng: random.Random) -> str:
    if rng.random() < 0.12:
        return rng.choice(_CODE_BLOCKS) + "\n"
    text = " ".join(_sentence(rng) for _ in range(rng.randint(2, 6)))
    if rng.random() < 0.15:
        text = "- " + text.replace(". ", ".\n- ", 2)
    return text + "\n\n"


def prose(n_bytes: int, seed: int) -> str:
    """Markdown-ish reply text whose UTF-8 form is exactly n_bytes long (cut on a character
    boundary and padded with spaces when the cut falls inside a multi-byte character)."""
    rng = random.Random(seed)
    parts: list[str] = []
    size = 0
    while size < n_bytes:
        p = _paragraph(rng)
        parts.append(p)
        size += len(p.encode("utf-8"))
    data = "".join(parts).encode("utf-8")[:n_bytes]
    text = data.decode("utf-8", errors="ignore")
    return text + " " * (n_bytes - len(text.encode("utf-8")))


# -- event streams ---------------------------------------------------------------------------

EVENT_PREFIX = (
    b'data: {"id":"gen-1765800000-Xq3vLm9TbR2kPz8WnY4c","provider":"OpenAI","model":"openai/gpt-4o",'
    b'"object":"chat.completion.chunk","created":1765800000,"choices":[{"index":0,"delta":'
    b'{"role":"assistant","content":'
)
EVENT_SUFFIX = b'},"finish_reason":null,"native_finish_reason":null,"logprobs":null}]}\n\n'

STREAM_HEAD = b": OPENROUTER PROCESSING\n\n: OPENROUTER PROCESSING\n\n"
STREAM_TAIL = (
    b'data: {"id":"gen-1765800000-Xq3vLm9TbR2kPz8WnY4c","provider":"OpenAI","model":"openai/gpt-4o",'
    b'"object":"chat.completion.chunk","created":1765800000,"choices":[{"index":0,"delta":'
    b'{"role":"assistant","content":""},"finish_reason":"stop","native_finish_reason":"stop","logprobs":null}]}\n\n'
    b'data: {"id":"gen-1765800000-Xq3vLm9TbR2kPz8WnY4c","provider":"OpenAI","model":"openai/gpt-4o",'
    b'"object":"chat.completion.chunk","created":1765800000,"choices":[],"usage":{"prompt_tokens":1234,'
    b'"completion_tokens":2500000,"total_tokens":2501234,"cost":25.003085,"is_byok":false,'
    b'"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}}\n\n'
    b"data: [DONE]\n\n"
)


def text_event(content: str) -> bytes:
    return EVENT_PREFIX + json.dumps(content, ensure_ascii=False).encode("utf-8") + EVENT_SUFFIX


@dataclass
class StreamFixture:
    body: bytes          # the event stream as the client sees it after de-chunking
    events: int          # text events
    content_bytes: int   # UTF-8 bytes of reply text the events carry
    chunks: list[bytes]  # the body cut into the pieces the service sends as HTTP chunks


def event_stream(content_bytes: int, seed: int) -> StreamFixture:
    """A reply of content_bytes of text cut into events of 20 to 200 characters, then a finishing
    event, a usage event and "[DONE]"; one HTTP chunk per event, as a streaming service flushes."""
    text = prose(content_bytes, seed)
    rng = random.Random(seed + 1)
    chunks = [STREAM_HEAD]
    i = 0
    while i < len(text):
        n = rng.randint(20, 200)
        chunks.append(text_event(text[i : i + n]))
        i += n
    events = len(chunks) - 1
    tail = STREAM_TAIL.split(b"\n\n")
    chunks.extend(part + b"\n\n" for part in tail if part)
    body = b"".join(chunks)
    return StreamFixture(body, events, len(text.encode("utf-8")), chunks)


def chunked(pieces: list[bytes]) -> bytes:
    """HTTP/1.1 chunked framing of the pieces, terminating chunk included."""
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces if p) + b"0\r\n\r\n"


# -- session record files --------------------------------------------------------------------


def _time(i: int) -> str:
    # One turn a minute from 2026-12-15T10:00; the fraction keeps every digit in use.
    minutes = i % 60
    hours = 10 + (i // 60) % 14
    day = 15 + i // (60 * 14)
    if day <= 31:
        return f"2026-12-{day:02d}T{hours:02d}:{minutes:02d}:00.123456789Z"
    # Past December (the 100,000-message session): the calendar's days.
    at = datetime.datetime(2026, 12, 15, hours, minutes) + datetime.timedelta(days=i // (60 * 14))
    return at.strftime("%Y-%m-%dT%H:%M:00.123456789Z")


def _usage_fields(i: int) -> dict:
    return {"prompt_tokens": 100 + i, "completion_tokens": 600 + i % 97, "total_tokens": 700 + i + i % 97,
            "cost": round(0.0001 * (1 + i % 13), 7)}


def _dumps(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n"


def session_records(messages: int, seed: int, model: str = "anthropic/claude-sonnet-4.6") -> bytes:
    """A record file of `messages` lines, user and assistant turns alternating; every reply holds
    prose and one or two fenced code blocks. About 1.5 KB a message on average."""
    rng = random.Random(seed)
    out = bytearray()
    for i in range(messages):
        if i % 2 == 0:
            text = " ".join(_sentence(rng) for _ in range(rng.randint(2, 9)))
            out += _dumps({"role": "user", "content": text})
        else:
            parts = [" ".join(_sentence(rng) for _ in range(rng.randint(7, 17))), "\n\n", rng.choice(_CODE_BLOCKS)]
            if rng.random() < 0.7:
                parts += ["\n", " ".join(_sentence(rng) for _ in range(rng.randint(6, 14))), "\n\n",
                          rng.choice(_CODE_BLOCKS)]
            parts += ["\n", " ".join(_sentence(rng) for _ in range(rng.randint(4, 11)))]
            out += _dumps({"role": "assistant", "content": "".join(parts), "usage": _usage_fields(i),
                           "model": model, "time": _time(i)})
    return bytes(out)


_CJK_WORDS = (
    "日本語 文章 処理 読み込み 会話 記録 検索 結果 中文 数据 文件 加载 速度 测试 代码 块 "
    "한국어 텍스트 세션 파일 빠르게"
).split()

_MARKUP_BLOCKS = (
    '```html\n<p class="note">Fish &amp; chips &lt; 5 &euro;</p>\n<a href="/a?b=1&c=2">"link"</a>\n```\n',
    '```js\nconst s = "say \\"hi\\"";\nif (a < b && b > 0) { console.log(`${s} & more`); }\n```\n',
    '```sql\nSELECT name FROM users WHERE age < 30 AND note <> \'a "b" & c\';\n```\n',
)


def _cjk_sentence(rng: random.Random) -> str:
    return "".join(rng.choices(_CJK_WORDS, k=rng.randint(4, 12))) + rng.choice(("。", "？", "！"))


def _mixed_sentence(rng: random.Random) -> str:
    r = rng.random()
    if r < 0.15:
        return _cjk_sentence(rng)
    sentence = _sentence(rng)
    if r < 0.35:
        words = sentence.split(" ")
        i = rng.randrange(len(words))
        words[i] = rng.choice(('"%s"', "<%s>", "%s & co", "a < %s", "'%s'")) % words[i]
        sentence = " ".join(words)
    return sentence


def _mixed_text(rng: random.Random, low: int, high: int) -> str:
    return " ".join(_mixed_sentence(rng) for _ in range(rng.randint(low, high)))


def _go_style(line: bytes) -> bytes:
    """A record line as the program writes it: "<", ">" and "&" escaped as \\u003c, \\u003e, \\u0026."""
    return line.replace(b"<", b"\\u003c").replace(b">", b"\\u003e").replace(b"&", b"\\u0026")


def mixed_session_records(messages: int, seed: int, model: str = "anthropic/claude-sonnet-4.6") -> bytes:
    """A record file of `messages` lines, user and assistant turns alternating, about 1.45 KB a
    message: ordinary prose with CJK sentences, quotes and "<", ">", "&" (escaped as the program
    writes them), a fenced code block in about 60% of the replies."""
    rng = random.Random(seed)
    out = bytearray()
    for i in range(messages):
        if i % 2 == 0:
            out += _go_style(_dumps({"role": "user", "content": _mixed_text(rng, 2, 8)}))
            continue
        parts = [_mixed_text(rng, 11, 23)]
        if rng.random() < 0.6:
            parts += ["\n\n", rng.choice(_CODE_BLOCKS + _MARKUP_BLOCKS)]
        for _ in range(rng.randint(1, 3)):
            parts += ["\n\n", _mixed_text(rng, 3, 10)]
        out += _go_style(_dumps({"role": "assistant", "content": "".join(parts), "usage": _usage_fields(i),
                                 "model": model, "time": _time(i)}))
    return bytes(out)


def png(n_bytes_about: int, seed: int) -> bytes:
    """A valid PNG of roughly n_bytes_about bytes: random RGB pixels, stored without compression
    gain (zlib level 0), so the file size follows the pixel count."""
    width = 1024
    row = 1 + width * 3
    height = max(1, n_bytes_about // row)
    rng = random.Random(seed)
    raw = bytearray()
    for _ in range(height):
        raw += b"\x00" + rng.randbytes(width * 3)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 0))
            + chunk(b"IEND", b""))


def image_session(image_line_bytes: int, seed: int) -> bytes:
    """A short image conversation whose generated picture makes one record line of about
    image_line_bytes bytes (a data URL of base64 PNG)."""
    picture = png(image_line_bytes * 3 // 4 - 300, seed)
    url = "data:image/png;base64," + base64.b64encode(picture).decode("ascii")
    model = "google/gemini-2.5-flash-image"
    out = bytearray()
    out += _dumps({"role": "user", "content": "draw a lighthouse at dusk, watercolour"})
    out += _dumps({"role": "assistant",
                   "content": [{"type": "text", "text": "[generated image]"},
                               {"type": "image_url", "image_url": {"url": url}}],
                   "usage": _usage_fields(1), "model": model, "time": _time(1)})
    out += _dumps({"role": "user", "content": "make the sky darker"})
    out += _dumps({"role": "assistant", "content": "Here is a darker sky.", "usage": _usage_fields(3),
                   "model": model, "time": _time(3)})
    return bytes(out)


def attachment_text(n_bytes: int, seed: int) -> bytes:
    """A text file for @file attachments: prose with code, quotes and non-ASCII characters."""
    return prose(n_bytes, seed).encode("utf-8")


# -- the files nusk keeps between runs -------------------------------------------------------


def _json_line(obj, sort_keys: bool = False) -> bytes:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), sort_keys=sort_keys).encode("utf-8") + b"\n"


def kept_conversation_stem(i: int) -> str:
    """The name of the i-th kept conversation: its local start time as YYYYMMDD-HHMMSS, one every
    97 minutes from 2026-11-01 09:00."""
    minutes = 9 * 60 + i * 97
    day, rest = divmod(minutes, 24 * 60)
    return f"202611{day + 1:02d}-{rest // 60:02d}{rest % 60:02d}{(i * 7) % 60:02d}"


def first_user_prompt(records: bytes) -> str:
    for line in records.split(b"\n"):
        if line:
            record = json.loads(line)
            if record.get("role") == "user" and isinstance(record.get("content"), str):
                return record["content"]
    return ""


def _cut_utf8(text: str, limit: int) -> str:
    data = text.encode("utf-8")
    if len(data) <= limit:
        return text
    end = limit
    while end > 0 and (data[end] & 0xC0) == 0x80:
        end -= 1
    return data[:end].decode("utf-8")


def kept_index_line(name: str, size: int, written_ns: int, model: str, messages: int, first: str) -> bytes:
    """One line of the index beside the kept conversations, as the program writes it: the keys
    sorted, no spaces, the first prompt cut to 400 bytes on a character boundary."""
    return _json_line({"file": name, "size": size, "written": written_ns, "model": model, "messages": messages,
                       "first": _cut_utf8(first, 400)}, sort_keys=True)


_PROMPT_OPENINGS = (
    "explain", "why does", "how do I", "rewrite this", "fix", "what is the difference between", "summarise",
    "write a test for", "translate to German:", "give me three ways to", "is it safe to", "review",
)
_COMMAND_LINES = (
    "/models", "/stats", "/clear", "/model anthropic/claude-sonnet-4.6", "/model openai/gpt-4o", "/save-session notes",
    "/load-session notes", "/resume", "/resume 1", "/copy", "/help", "/reasoning on",
)


def history_lines(count: int, seed: int) -> bytes:
    """A line-history file of `count` entries as the program keeps it: prompts of a few words to a
    few sentences, some commands, now and then a pasted block of several lines (its line feeds
    written as backslash-n, backslashes doubled)."""
    rng = random.Random(seed)
    out = bytearray()
    previous = ""
    written = 0
    while written < count:
        r = rng.random()
        if r < 0.18:
            entry = rng.choice(_COMMAND_LINES)
        elif r < 0.23:
            entry = rng.choice(_PROMPT_OPENINGS) + ":\n" + rng.choice(_CODE_BLOCKS).strip("`\n").split("\n", 1)[-1]
        elif r < 0.6:
            entry = rng.choice(_PROMPT_OPENINGS) + " " + " ".join(rng.choices(_WORDS + _INTL_WORDS[:4], k=rng.randint(2, 12)))
        else:
            entry = " ".join(_sentence(rng) for _ in range(rng.randint(1, 4)))
        if entry == previous:
            continue
        previous = entry
        out += entry.replace("\\", "\\\\").replace("\n", "\\n").encode("utf-8") + b"\n"
        written += 1
    return bytes(out)


_PROVIDERS = (
    ("openai", "OpenAI"), ("anthropic", "Anthropic"), ("google", "Google"), ("meta-llama", "Meta"),
    ("mistralai", "Mistral"), ("qwen", "Qwen"), ("deepseek", "DeepSeek"), ("x-ai", "xAI"), ("cohere", "Cohere"),
    ("nousresearch", "Nous"), ("microsoft", "Microsoft"), ("amazon", "Amazon"), ("moonshotai", "MoonshotAI"),
    ("z-ai", "Z.AI"), ("perplexity", "Perplexity"), ("thudm", "THUDM"),
)
_MODEL_WORDS = ("chat", "instruct", "mini", "large", "small", "turbo", "flash", "pro", "coder", "vision", "lite",
                "preview", "thinking", "nano", "max", "plus")


def _price(rng: random.Random) -> str:
    # Decimal strings in dollars per token, as the service sends them.
    return rng.choice(("0", "0.0000001", "0.00000015", "0.0000006", "0.000001", "0.0000025", "0.000003",
                       "0.00001", "0.000015", "0.00003", "0.00006", "-1"))


def model_cache(text_models: int, image_models: int, base: str, fetched: int, seed: int) -> bytes:
    """The model-list cache file in the shape the program writes it: a head object with the version,
    the service address and the fetch time, then the two lists, one row to a line."""
    rng = random.Random(seed)

    def rows(count: int, prices: bool, kind: str) -> list[bytes]:
        seen, out = set(), []
        while len(out) < count:
            slug, maker = rng.choice(_PROVIDERS)
            family = rng.choice(("gpt", "claude", "gemini", "llama", "mixtral", "qwen", "deepseek", "grok",
                                 "command", "hermes", "phi", "nova", "kimi", "glm", "sonar", "seedream"))
            ident = f"{slug}/{family}-{rng.randint(1, 5)}.{rng.randint(0, 9)}-{rng.choice(_MODEL_WORDS)}"
            if kind == "image":
                ident += "-image"
            if rng.random() < 0.15:
                ident += ":free"
            if ident in seen:
                continue
            seen.add(ident)
            row = {"id": ident, "name": f"{maker}: {ident.split('/', 1)[1].replace('-', ' ').title()}"}
            if prices:
                if rng.random() < 0.95:
                    row["context_length"] = rng.choice((8192, 32768, 65536, 128000, 131072, 200000, 1048576))
                row["pricing"] = {"prompt": _price(rng), "completion": _price(rng)}
            out.append(json.dumps(row, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
        return out

    def block(lines: list[bytes]) -> bytes:
        return b'{"data":[' + b",".join(b"\n" + line for line in lines) + b"]}"

    head = json.dumps({"version": 1, "base": base, "fetched": fetched}, separators=(",", ":")).encode()[:-1]
    return (head + b",\n\"text\":" + block(rows(text_models, True, "text")) + b",\n\"image\":"
            + block(rows(image_models, False, "image")) + b"}\n")
