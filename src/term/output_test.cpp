#include "term/output.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(InertControls, OnlyTerminalSteeringCharactersChange) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text\twith tab\r\nand line ends", "plain text\twith tab\r\nand line ends"},
      {"\x1b[2J\x1b]0;title\x07", "^[[2J^[]0;title^G"},
      {"\x1b]52;c;ZXZpbA==\x1b\\", "^[]52;c;ZXZpbA==^[\\"},
      {std::string_view("nul\0del\x7f", 8), "nul^@del^?"},
      {"csi \xc2\x9b" "31m osc \xc2\x9d", "csi M-^[31m osc M-^]"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8"},
      {"bad \xc2", "bad \xc2"},
      {"a longer line of text \x1b[31m in red", "a longer line of text ^[[31m in red"},
      {"1234567\xc2\x9b" "1m and more text after it", "1234567M-^[1m and more text after it"},
      {"caf\xc3\xa9 au lait \xe2\x80\x94 no controls in this one at all", "caf\xc3\xa9 au lait \xe2\x80\x94 no controls in this one at all"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(inertControls(in), out) << in;
    EXPECT_EQ(hasUnsafeControls(in), in != out) << in;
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
