#include "term/output.h"

#include <gtest/gtest.h>

#include <random>

namespace nusk {
namespace {

TEST(InertControls, OnlyTerminalSteeringCharactersChange) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text\twith tab\r\nand line ends", "plain text\twith tab\r\nand line ends"},
      {"\x1b[2J\x1b]0;title\x07", "^[[2J^[]0;title^G"},
      {"\x1b]52;c;ZXZpbA==\x1b\\", "^[]52;c;ZXZpbA==^[\\"},
      {std::string_view("nul\0del\x7f", 8), "nul^@del^?"},
      {"csi \xc2\x9b"
       "31m osc \xc2\x9d",
       "csi M-^[31m osc M-^]"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8"},
      {"bad \xc2", "bad \xc2"},
      {"a longer line of text \x1b[31m in red", "a longer line of text ^[[31m in red"},
      {"1234567\xc2\x9b"
       "1m and more text after it",
       "1234567M-^[1m and more text after it"},
      // Raw 8-bit C1 bytes outside UTF-8 look like the C1 controls they would be read as; the same
      // bytes inside a character (U+201B ends in 0x9B), and other invalid bytes, stay.
      {"raw \x9b"
       "31m osc \x9d"
       "0;t\x9c",
       "raw M-^[31m osc M-^]0;tM-^\\"},
      {"lone \x9b", "lone M-^["},
      {"cut \xe2\x80 \x9b"
       "1m",
       "cut \xe2M-^@ M-^[1m"},
      {"quote \xe2\x80\x9b \xff \xc3\xa9", "quote \xe2\x80\x9b \xff \xc3\xa9"},
      {"\xe2\x80\x94 dash then raw \x9d", "\xe2\x80\x94 dash then raw M-^]"},
      {"caf\xc3\xa9 au lait \xe2\x80\x94 no controls in this one at all",
       "caf\xc3\xa9 au lait \xe2\x80\x94 no controls in this one at all"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(inertControls(in), out) << in;
    EXPECT_EQ(hasUnsafeControls(in), in != out) << in;
  }
}

// The quick check (sixteen bytes at a time, then a validity check) says yes exactly when the inert
// form differs, over random strings of the bytes where the rules draw their lines, long enough to
// use the block scan.
TEST(InertControls, TheQuickCheckAgreesWithTheInertForm) {
  static const unsigned char kBytes[] = {'a',  ' ',  '\n', '\t', 0x1b, 0x07, 0x7f, 0x80, 0x9b, 0x9f,
                                         0xa0, 0xbf, 0xc2, 0xc3, 0xe2, 0xed, 0xf0, 0xf4, 0xff};
  std::mt19937 random(29);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, 'a');
    for (char& c : text) {
      if (random() % 3 == 0) c = static_cast<char>(kBytes[random() % std::size(kBytes)]);
    }
    ASSERT_EQ(hasUnsafeControls(text), inertControls(text) != text) << ::testing::PrintToString(text);
  }
}

TEST(Output, KnowsTheCursorColumnOnlyAfterALineFeedAndPlainAscii) {
  std::string screen;
  Output out(screen, true);
  const struct {
    std::string_view written;
    std::optional<std::size_t> column;
  } steps[] = {
      {"abc", std::nullopt},  // where the first line started is not known
      {"\nab", 2},
      {"c d", 5},
      {"", 5},
      {"x\ty", std::nullopt},  // a tab's width is the terminal's
      {"\n", 0},
      {"\xc3\xa9", std::nullopt},  // so is any character past ASCII
      {"\nz\x1b[2m", std::nullopt},
      {"\n\nlast", 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.written);
    out.write(step.written);
    out.flush();
    EXPECT_EQ(out.column(), step.column);
  }
  std::string piped;
  Output pipe(piped, false);
  pipe.write("\nab");
  pipe.flush();
  EXPECT_EQ(pipe.column(), std::nullopt);
}

}  // namespace
}  // namespace nusk
