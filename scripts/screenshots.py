"""Runs nusk with markdown on in xterm under Xvfb, one styled reply per picture, against the fake
service of the end-to-end tests, and saves each screen as docs/markdown-NAME.png."""

import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from fake_service import FakeService, chunk, sse, stream_reply  # noqa: E402

REPLIES = {
    "headings": "# Streaming without redraws\n"
                "Each word is placed once its place is known.\n"
                "## Why it matters\n"
                "Scrollback and **tmux** keep every line, and nothing *flickers*.\n"
                "### Smaller heading\n"
                "Plain text, `inline code`, ~~struck~~ and a [link](https://example.com/docs).\n"
                "\n---\nA thematic break above.\n",
    "list": "Steps:\n"
            "- Fetch the sources and build them with **cmake**; wrapped lines hang under their text "
            "when an item is longer than the width\n"
            "  - nested items follow their indentation\n"
            "- [x] a task that is done\n"
            "- [ ] a task still open\n"
            "1. numbers are kept\n"
            "2. as typed\n"
            "> A quote, with its dim bar, wrapped inside the bar when it goes on longer than one line.\n",
    "table": "| Language | Typing | Since |\n"
             "|:---|:---:|---:|\n"
             "| C++ | static | 1985 |\n"
             "| Python | dynamic | 1991 |\n"
             "| \u65e5\u672c\u8a9e\u306e\u540d\u524d | static | 2009 |\n"
             "\nColumns are aligned by display width, CJK cells included.\n",
    "code": "Here is the program:\n"
            "```python\n"
            "def greet(name: str) -> str:\n"
            "    return f\"Hello, {name}!\"  # never wrapped, never restyled\n"
            "\n"
            "print(greet(\"world\"))\n"
            "```\n"
            "The fence's language is the dim line above the code.\n",
    "cjk": "## \u4e2d\u6587\u548c\u65e5\u672c\u8a9e\n"
           "\u8fd9\u662f\u4e00\u6bb5\u6ca1\u6709\u7a7a\u683c\u7684\u4e2d\u6587\u6587\u5b57\uff0c\u6309\u663e\u793a"
           "\u5bbd\u5ea6\u6362\u884c\uff1a\u6bcf\u4e2a\u6c49\u5b57\u5360\u4e24\u683c\uff0c\u6240\u4ee5\u4e00\u884c"
           "\u4e0d\u4f1a\u8d85\u51fa\u8bbe\u5b9a\u7684\u5bbd\u5ea6\u3002**\u7c97\u4f53**\u548c*\u659c\u4f53*"
           "\u4e5f\u53ef\u4ee5\u3002\n"
           "- \u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3082\u540c\u3058\u3088\u3046\u306b\u6298\u308a\u8fd4\u3055"
           "\u308c\u307e\u3059\u3002\u9577\u3044\u884c\u306f\u5e45\u3067\u6298\u308a\u8fd4\u3057\u307e\u3059\u3002\n"
           "- caf\u00e9, na\u00efve, e\u0301t\u00e9: combining marks take no cell\n",
}


def main() -> int:
    nusk, out_dir = sys.argv[1], sys.argv[2]
    display = ":77"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "760x400x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        for name, text in REPLIES.items():
            events = [chunk(text[i:i + 9]) for i in range(0, len(text), 9)]
            with FakeService([stream_reply(sse(*events), piece_size=31)]) as service, \
                    tempfile.TemporaryDirectory() as home:
                env = {"PATH": "/usr/bin:/bin", "HOME": home, "DISPLAY": display, "LANG": "C.UTF-8",
                       "XDG_STATE_HOME": home, "XDG_CACHE_HOME": home,
                       "NUSK_OPENROUTER_BASE_URL": service.base_url, "NUSK_OPENROUTER_API_KEY": "sk-screens",
                       "NUSK_MARKDOWN": "on", "NUSK_WRAP_WIDTH": "72"}
                term = subprocess.Popen(
                    ["xterm", "-geometry", "80x20+0+0", "-fa", "DejaVu Sans Mono", "-fd", "Noto Sans Mono CJK SC", "-fs", "11",
                     "-bg", "#1e1e1e", "-fg", "#d4d4d4", "-u8", "-e", "sh", "-c",
                     f"printf '$ nusk -p ...\\n'; '{nusk}' -p 'show me'; sleep 30"], env=env)
                time.sleep(3.0)
                path = os.path.join(out_dir, f"markdown-{name}.png")
                subprocess.run(["/usr/bin/import", "-display", display, "-window", "root", "-crop", "760x400+0+0",
                                path], check=True)
                term.kill()
                term.wait()
                print(path)
    finally:
        xvfb.kill()
        xvfb.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
