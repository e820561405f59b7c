#include "session/artifacts.h"

#include <gtest/gtest.h>

#include <utility>

#include "testing/artifacts_regex.h"

namespace nusk {
namespace {

using LanguageAndContent = std::vector<std::pair<std::string, std::string>>;

LanguageAndContent blocks(std::string_view text) {
  LanguageAndContent result;
  for (const Artifact& a : extractArtifacts(text, 0, Timestamp{})) result.emplace_back(a.Language, a.Content);
  return result;
}

// 2025-03-04 13:03:07.5 UTC, taken in a zone one hour east of UTC (14:03:07 local).
Timestamp fixedTime() {
  using namespace std::chrono;
  Timestamp t;
  t.time = sys_days{year{2025} / 3 / 4} + hours{13} + minutes{3} + seconds{7} + milliseconds{500};
  t.utcOffsetSeconds = 3600;
  t.isZero = false;
  return t;
}

TEST(ExtractArtifacts, FindsFencedBlocksInOrder) {
  const struct {
    std::string_view name;
    std::string_view text;
    LanguageAndContent want;
  } cases[] = {
      {"two blocks",
       "Intro\n```go\nfmt.Println(1)\n```\nthen\n```python\n\n    x = 1\n\n      y = 2\n   \n```\n",
       {{"go", "fmt.Println(1)"}, {"python", "x = 1\n\n      y = 2"}}},
      {"no tag", "```\nplain words\n```", {{"text", "plain words"}}},
      {"white-space bodies are skipped", "```\n \t\n```\n```c\n```\n```sh\nls\n```", {{"sh", "ls"}}},
      {"unclosed last block", "```go\na\n```\n```py\nb\n", {{"go", "a"}}},
      {"inner fence ends the body", "```md\nbefore ```inner``` after\n```", {{"md", "before"}}},
      {"tags with symbols",
       "```c++\nint a;\n```\n```c#\nvar b;\n```\n```objective-c\n@end\n```\n```v1.2_x\nz\n```",
       {{"c++", "int a;"}, {"c#", "var b;"}, {"objective-c", "@end"}, {"v1.2_x", "z"}}},
      {"carriage return after the tag", "```go\r\nx\n```", {}},
      // The fence with a blank in its tag opens nothing, so its closing fence opens the next block.
      {"blank after the tag", "```go run\nx\n```\ny\n```", {{"text", "y"}}},
      {"Unicode white space trimmed", "```\n\u00a0\u2003code\u3000\u0085\n```", {{"text", "code"}}},
      {"invalid UTF-8 kept", "```\n\xff\xfe\n```", {{"text", "\xff\xfe"}}},
      {"no blocks", "just `inline` code", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(blocks(c.text), c.want);
  }
}

TEST(ExtractArtifacts, AgreesWithTheRegularExpression) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "",
      "```",
      "``````",
      "```\n```",
      "```\nx```",
      "````\nx\n```",
      "```` \n```x\n```",
      "```py\nx\n````",
      "```py \nx\n```\n```go\ny\n```",
      "```c++\na\n```",
      "```c#\na\n```",
      "```objective-c\na\n```",
      "```a.b_c-9\nx\n```",
      "```py\r\nx\n```",
      "```\xc3\xa9\nx\n```\n```\nok\n```",
      "``` py\nx\n```",
      "```py\n\xff\xfe\n```",
      "```\n\0\n```"s,
      "a ``b`` ```\n c \n``` d ```\n\n``` e",
      "```x\n```y\nz\n```",
      "```x\ny``` ```z\nw```",
      "```x\n   ```\n```\n\t\n```",
      "```unclosed\nabc",
      "x```\ny\n``",
      "```\n```\n```\n```",
      "\u00a0```\n\u3000x\u00a0\n```",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(testing::artifactDifferenceFromRegex(text), "");
  }
}

TEST(ExtractArtifacts, EveryBlockCarriesTheMessageIndexAndTime) {
  const Timestamp t = fixedTime();
  const std::vector<Artifact> got = extractArtifacts("```a\n1\n```\n```\n \n```\n```b\n2\n```", 7, t);
  ASSERT_EQ(got.size(), 2u);
  for (const Artifact& a : got) {
    EXPECT_EQ(a.MsgIndex, 7);
    EXPECT_EQ(a.Timestamp.time, t.time);
    EXPECT_EQ(a.Timestamp.utcOffsetSeconds, t.utcOffsetSeconds);
    EXPECT_FALSE(a.Timestamp.isZero);
  }
}

TEST(ExtensionFor, LooksTheTagUpExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"py", ".py"},       {"python", ".py"},
      {"Python", ".txt"},  {"yml", ".yaml"},
      {"yaml", ".yaml"},   {"sh", ".sh"},
      {"bash", ".sh"},     {"zsh", ".sh"},
      {"c++", ".cpp"},     {"cpp", ".cpp"},
      {"rust", ".rs"},     {"kotlin", ".kt"},
      {"makefile", ".mk"}, {"dockerfile", ".dockerfile"},
      {"text", ".txt"},    {"c#", ".txt"},
      {"", ".txt"},
  };
  for (const auto& [language, extension] : cases) {
    SCOPED_TRACE(std::string(language));
    EXPECT_EQ(extensionFor(language), extension);
  }
}

TEST(FirstLine, TrimsAndStopsAtTheFirstLineBreak) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"single", "single"},
      {"\n\n  first \t\r\nsecond", "first"},
      {"a\tb  c", "a\tb  c"},
      {"line\u00a0\nnext", "line\u00a0"},  // only blanks, tabs and carriage returns go before the break
      {"  only\u2003 ", "only"},
      {"\n \t\n", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(firstLine(text), want);
  }
}

TEST(ArtifactsTable, AlignsOneRowPerArtifact) {
  const Timestamp t = fixedTime();
  const std::vector<Artifact> artifacts = {
      {"go", "package main  \n\nfunc main() {}", t, 1},
      {"text", "one line", Timestamp{}, 3},
      // The preview is cut at byte 48, which splits the two-byte "é".
      {"python", std::string(47, 'x') + "\u00e9 tail\nsecond", t, 3},
  };
  EXPECT_EQ(artifactsTable(artifacts, false),
            "[1]  go \u00b7 3 lines      14:03:07  package main\n"
            "[2]  text \u00b7 1 lines    --------  one line\n"
            "[3]  python \u00b7 2 lines  14:03:07  " +
                std::string(47, 'x') + "\xc3\n");
  EXPECT_EQ(artifactsTable({}, false), "no artifacts\n");
}

// For a terminal the language and the first line are inert, and the cut at byte 48 leaves no
// part of a character; into a pipe the same rows keep their bytes.
TEST(ArtifactsTable, InertForATerminal) {
  const Timestamp t = fixedTime();
  const std::vector<Artifact> artifacts = {
      {"sh\x1b[2J",
       "\x1b]52;c;ZXZpbA==\x07 \xc2\x9b"
       "1m \x9b"
       "1m",
       t, 1},
      {"python", std::string(47, 'x') + "\u00e9 tail", t, 3},
  };
  EXPECT_EQ(artifactsTable(artifacts, true),
            "[1]  sh^[[2J \u00b7 1 lines  14:03:07  ^[]52;c;ZXZpbA==^G M-^[1m M-^[1m\n"
            "[2]  python \u00b7 1 lines   14:03:07  " +
                std::string(47, 'x') + "\n");
  EXPECT_EQ(artifactsTable(artifacts, false),
            "[1]  sh\x1b[2J \u00b7 1 lines  14:03:07  \x1b]52;c;ZXZpbA==\x07 \xc2\x9b"
            "1m \x9b"
            "1m\n"
            "[2]  python \u00b7 1 lines  14:03:07  " +
                std::string(47, 'x') + "\xc3\n");
}

}  // namespace
}  // namespace nusk
