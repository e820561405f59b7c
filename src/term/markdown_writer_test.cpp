#include "term/markdown_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/markdown_oracle.h"
#include "testing/printed.h"

namespace nusk {
namespace {

constexpr MarkdownLook kPlainLook{false, false};
constexpr MarkdownLook kFullLook{true, true};

std::string rendered(std::string_view in, std::size_t width = 40, MarkdownLook look = kPlainLook) {
  return testing::printed([&](Output& out) {
    markdownWriter w(out, width, look);
    w.WriteString(in);
    w.Flush();
  });
}

std::string renderedInPieces(std::string_view in, const std::vector<std::size_t>& cuts, std::size_t width,
                             MarkdownLook look) {
  return testing::printed([&](Output& out) {
    markdownWriter w(out, width, look);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      w.WriteString(in.substr(from, cut - from));
      from = cut;
    }
    w.WriteString(in.substr(from));
    w.Flush();
  });
}

TEST(MarkdownWriter, RendersEachConstruct) {
  const struct {
    std::string name;
    std::string in;
    std::string out;
  } cases[] = {
      {"heading markers go, an empty line before", "text\n# Title\n## Sub\nbody\n", "text\n\nTitle\n\nSub\nbody\n"},
      {"no empty line at the start", "### Three\n", "Three\n"},
      {"seven hashes are text", "####### x\n", "####### x\n"},
      {"a hash without a space is text", "#tag\n", "#tag\n"},
      {"bold, italic, struck, code", "**b** *i* _i_ ~~s~~ `c`\n", "b i i s c\n"},
      {"an underscore inside a word", "snake_case_name\n", "snake_case_name\n"},
      {"a product", "2*3*4\n", "2*3*4\n"},
      {"escapes", "\\*not\\* \\_x\\_\n", "*not* _x_\n"},
      {"an unclosed span as typed", "**open and never closed\n", "**open and never closed\n"},
      {"a span longer than the width", "**aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii**\n",
       "**aaaa bbbb cccc dddd eeee ffff gggg\nhhhh iiii**\n"},
      {"code keeps its stars", "`a*b*c`\n", "a*b*c\n"},
      {"bullets", "- one\n* two\n+ three\n", "\u2022 one\n\u2022 two\n\u2022 three\n"},
      {"numbers kept", "1. one\n12) two\n", "1. one\n12) two\n"},
      {"nested by indentation", "- a\n  - b\n", "\u2022 a\n  \u2022 b\n"},
      {"tasks", "- [ ] todo\n- [x] done\n", "\u2610 todo\n\u2611 done\n"},
      {"hanging indent", "- aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii\n",
       "\u2022 aaaa bbbb cccc dddd eeee ffff gggg\n  hhhh iiii\n"},
      {"quote", "> quoted words\n", "\u2502 quoted words\n"},
      {"quote wrapped inside its bar", "> aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii\n",
       "\u2502 aaaa bbbb cccc dddd eeee ffff gggg\n\u2502 hhhh iiii\n"},
      {"fence with a language", "```python\nx  =  1\n```\nafter\n", "python\nx  =  1\nafter\n"},
      {"fence without one", "```\ncode\n```\n", "code\n"},
      {"code is never wrapped", "```\n" + std::string(50, 'x') + "\n```\n", std::string(50, 'x') + "\n"},
      {"tilde fence", "~~~sh\nls ```\n~~~\n", "sh\nls ```\n"},
      {"indented code is text", "    indented\n", "    indented\n"},
      {"table", "| a | bb |\n|---|--:|\n| ccc | d |\n",
       "a   \u2502 bb\n\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\nccc \u2502  d\n"},
      {"table of wide cells aligned by cells", "|\xe4\xb8\xad|x|\n|-|-|\n|ab|y|\n",
       "\xe4\xb8\xad \u2502 x\n\u2500\u2500\u2500\u253c\u2500\u2500\nab \u2502 y\n"},
      {"a bar line without a delimiter row", "| not | a table |\nnext\n", "| not | a table |\nnext\n"},
      {"a table wider than the width", "| " + std::string(30, 'a') + " | " + std::string(30, 'b') + " |\n|-|-|\n",
       "| " + std::string(30, 'a') + " |\n" + std::string(30, 'b') + " |\n|-|-|\n"},
      {"link with its host", "see [docs](https://example.com/a) now\n", "see docs (example.com) now\n"},
      {"link whose text is its target", "[https://x.org](https://x.org)\n", "https://x.org\n"},
      {"bare URL, the full stop left out", "at https://example.com/p.\n", "at https://example.com/p.\n"},
      {"thematic break", "a\n---\n* * *\n",
       "a\n" +
           [] {
             std::string rule;
             for (int i = 0; i < 40; ++i) rule += "\u2500";
             return rule + "\n" + rule + "\n";
           }()},
      {"HTML and footnotes as text", "<b>x</b> [^1]\n", "<b>x</b> [^1]\n"},
      {"CJK wrapped by cells",
       std::string(25, ' ').substr(25) +
           [] {
             std::string s;
             for (int i = 0; i < 25; ++i) s += "\xe4\xb8\xad";
             return s + "\n";
           }(),
       [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "\xe4\xb8\xad";
         s += "\n";
         for (int i = 0; i < 5; ++i) s += "\xe4\xb8\xad";
         return s + "\n";
       }()},
      {"controls inert", "a\x1b[2Jb\rc\n", "a^[[2Jb^Mc\n"},
      {"carriage return before the line feed goes", "x\r\n", "x\n"},
      {"spaces at a line's end go", "one  \ntwo \n- three \n", "one\ntwo\n\u2022 three\n"},
      {"a code line that begins with a character of three bytes", "```\n\xe2\x82\xac x\n```\n", "\xe2\x82\xac x\n"},
      {"code keeps its line ends, a lone carriage return inert", "```\na\rb\r\nc\r\n```\n", "a^Mb\r\nc\r\n"},
      {"a closing fence with text after it is shown", "```\nx\n``` y\nz\n", "x\n``` y\nz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(rendered(c.in), c.out);
  }
}

TEST(MarkdownWriter, ATableOverItsLimitsIsPrintedAsItsLines) {
  for (const std::size_t rows : {kMaxTableRows, kMaxTableRows + 1}) {
    SCOPED_TRACE(rows);
    std::string in = "| a | b |\n|---|---|\n";
    for (std::size_t i = 0; i < rows; ++i) in += "| x | y |\n";
    in += "after\n";
    std::string drawn = "a \u2502 b\n\u2500\u2500\u253c\u2500\u2500\n";
    for (std::size_t i = 0; i < rows; ++i) drawn += "x \u2502 y\n";
    EXPECT_EQ(rendered(in), rows <= kMaxTableRows ? drawn + "after\n" : in);
  }
  // 256 KiB of cells in few rows: past the limit too.
  const std::string cell(kMaxTableBytes / 2, 'z');
  const std::string big = "| a |\n|---|\n| " + cell + " |\n| " + cell + " |\n";
  EXPECT_EQ(testing::lostWords(big, rendered(big)), "");
  EXPECT_EQ(rendered(big).find("\u2500"), std::string::npos);
}

TEST(MarkdownWriter, StylesAndLinks) {
  const struct {
    std::string name;
    std::string in;
    MarkdownLook look;
    std::string out;
  } cases[] = {
      {"heading levels", "# A\n### C\n", kFullLook, "\x1b[1;4mA\x1b[0m\n\n\x1b[1mC\x1b[0m\n"},
      {"spans", "**b** *i* ~~s~~ `c`\n", kFullLook,
       "\x1b[1mb\x1b[0m \x1b[3mi\x1b[0m \x1b[9ms\x1b[0m \x1b[36mc\x1b[0m\n"},
      {"nested", "**a *b***\n", kFullLook, "\x1b[1ma \x1b[0m\x1b[1;3mb\x1b[0m\n"},
      {"link", "[x](https://h.io/p)\n", kFullLook,
       "\x1b[4m\x1b]8;;https://h.io/p\x1b\\x\x1b]8;;\x1b\\\x1b[0m \x1b[2m(h.io)\x1b[0m\n"},
      {"hyperlinks off keep the underline", "[x](https://h.io/p)\n", MarkdownLook{true, false},
       "\x1b[4mx\x1b[0m \x1b[2m(h.io)\x1b[0m\n"},
      {"no colour keeps the link", "[x](https://h.io/p)\n", MarkdownLook{false, true},
       "\x1b]8;;https://h.io/p\x1b\\x\x1b]8;;\x1b\\ (h.io)\n"},
      {"a URL with a control is never put into a sequence", "[x](https://h.io/\x1b]0;t\x07)\n", kFullLook,
       "\x1b[4mx\x1b[0m \x1b[2m(https://h.io/^[]0;t^G)\x1b[0m\n"},
      {"bare URL", "go https://a.b/c\n", kFullLook,
       "go \x1b[4m\x1b]8;;https://a.b/c\x1b\\https://a.b/c\x1b]8;;\x1b\\\x1b[0m\n"},
      {"quote bar and fence label dim", "> q\n```js\nx\n```\n", kFullLook,
       "\x1b[2m\u2502 \x1b[0mq\n\x1b[2mjs\x1b[0m\nx\n"},
      {"styles closed before a line break", "xxxxxxxxx **aaaa bbbb cccc**\n", MarkdownLook{true, false},
       "xxxxxxxxx \x1b[1maaaa bbbb\x1b[0m\n\x1b[1mcccc\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(rendered(c.in, c.name == "styles closed before a line break" ? 20 : 40, c.look), c.out);
  }
}

// A reply with every construct, CJK, emoji and long words: the corpus of the property tests.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "# Heading one\nSome **bold** and *italic* and `code` and ~~gone~~ text with a "
        "[link](https://example.com/x) and https://bare.example.org/path.\n\n## Two\n- item one\n  - nested "
        "item that is long enough to wrap around the width of the line\n- [ ] task\n- [x] done\n1. first\n2. "
        "second\n> a quote that goes on and on and on until it has to wrap inside its bar\n\n```python\nprint('hi')  "
        "# never wrapped, never restyled, however long this line may be\n```\n| col | other |\n|:---|---:|\n| a | "
        "**b** |\n| \xe4\xb8\xad\xe6\x96\x87 | \xf0\x9f\x98\x80 |\n\n---\nend\n",
        "\xe4\xb8\xad\xe6\x96\x87\xe7\x9a\x84\xe6\xae\xb5\xe8\x90\xbd\xef\xbc\x8c\xe6\xb2\xa1\xe6\x9c\x89\xe7\xa9\xba"
        "\xe6\xa0\xbc\xe4\xb9\x9f\xe8\xa6\x81\xe6\x8a\x98\xe8\xa1\x8c\xe3\x80\x82\xe4\xb8\xad\xe6\x96\x87\xe7\x9a\x84"
        "\xe6\xae\xb5\xe8\x90\xbd\xef\xbc\x8c\xe6\xb2\xa1\xe6\x9c\x89\xe7\xa9\xba\xe6\xa0\xbc\xe4\xb9\x9f\xe8\xa6\x81"
        "\xe6\x8a\x98\xe8\xa1\x8c\xe3\x80\x82 **\xe7\xb2\x97\xe4\xbd\x93** \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91"
        "\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 family e\xcc\x81t\xc3\xa9\n",
        std::string(300, 'w') + " " + std::string(45, 'x') + "\n**" + std::string(60, 'y') + "**\n",
        "*a **b** c* _x_y_ __bold__ ***both*** `` a`b `` \\` [t](u) [bad](a b) http://x\n",
        "|a|b|\n|-|-|\n|1|2|3|\ntrailing\n",
    };
    std::string emoji;
    for (int i = 0; i < 40; ++i) emoji += "\xf0\x9f\x98\x80";
    t.push_back(emoji + "\n");
    return t;
  }();
  return texts;
}

TEST(MarkdownWriter, SplitAnywhereGivesTheSameBytes) {
  for (const std::string& text : corpus()) {
    for (std::size_t width : {20, 33, 80}) {
      const std::string whole = renderedInPieces(text, {}, width, kFullLook);
      for (std::size_t cut = 1; cut < text.size(); ++cut) {
        ASSERT_EQ(renderedInPieces(text, {cut}, width, kFullLook), whole) << "cut at " << cut << " of " << text;
      }
      std::mt19937 random(static_cast<unsigned>(width));
      for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < text.size(); ++i) {
          if (random() % 4 == 0) cuts.push_back(i);
        }
        ASSERT_EQ(renderedInPieces(text, cuts, width, kFullLook), whole) << text;
      }
    }
  }
}

TEST(MarkdownWriter, NeverRedrawsAndLosesNoWord) {
  for (const std::string& text : corpus()) {
    for (std::size_t width : {20, 57, 100}) {
      SCOPED_TRACE(text);
      const std::string out = rendered(text, width, kFullLook);
      EXPECT_EQ(testing::redrawSequence(out), "");
      EXPECT_EQ(testing::lostWords(text, out), "");
    }
  }
}

TEST(MarkdownWriter, NoLineButCodeWiderThanTheWidth) {
  for (const std::string& text : corpus()) {
    for (std::size_t width : {20, 41, 100}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(testing::overWideLine(text, rendered(text, width, kFullLook), width), "");
    }
  }
}

}  // namespace
}  // namespace nusk
