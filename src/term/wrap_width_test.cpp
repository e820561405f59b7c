#include "term/wrap_width.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace nusk {
namespace {

TEST(WrapWidth, AcceptsWholeNumbersFrom20To1000AndAuto) {
  const struct {
    std::string_view value;
    bool fromTerminal;
    std::size_t width;
  } cases[] = {
      {"", false, 100},      {"20", false, 20},   {"80", false, 80},
      {"1000", false, 1000}, {"0080", false, 80}, {"auto", true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    Result<WrapWidthSetting> got = parseWrapWidth(c.value);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->fromTerminal, c.fromTerminal);
    if (!c.fromTerminal) {
      EXPECT_EQ(got->width, c.width);
    }
  }
}

TEST(WrapWidth, RefusesEverythingElseNamingTheVariable) {
  for (std::string_view value : {"19", "1001", "0", "-40", "+40", " 40", "40 ", "4O", "80.0", "AUTO", "auto ",
                                 "99999999999999999999999", "wide", "1e2"}) {
    SCOPED_TRACE(std::string(value));
    Result<WrapWidthSetting> got = parseWrapWidth(value);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message,
              "NUSK_WRAP_WIDTH must be a whole number from 20 to 1000 or \"auto\", not \"" + std::string(value) + "\"");
  }
  EXPECT_EQ(parseWrapWidth("\x1b[2J").error().message,
            "NUSK_WRAP_WIDTH must be a whole number from 20 to 1000 or \"auto\", not \"^[[2J\"");
}

TEST(WrapWidth, AutoFallsBackTo100WhereTheTerminalCannotBeAsked) {
  std::FILE* file = std::tmpfile();
  EXPECT_EQ(replyWrapWidth(WrapWidthSetting{true, 100}, fileno(file)), 100u);
  std::fclose(file);
  EXPECT_EQ(replyWrapWidth(WrapWidthSetting{false, 64}, 1), 64u);
  EXPECT_EQ(replyWrapWidth(WrapWidthSetting{}, 1), 100u);
}

}  // namespace
}  // namespace nusk
