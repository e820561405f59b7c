#include "base/numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace nusk {
namespace {

TEST(FormatInt, GroupsOfThree) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1048576, "1,048,576"},
      {-1234567, "-1,234,567"},
      {-999, "-999"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(formatInt(n), text);
}

TEST(FormatG, ShortestTextWithExponentOutsideMinusFourToFive) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {5, "5"},
      {0.435, "0.435"},
      {7.5, "7.5"},
      {0.1, "0.1"},
      {0, "0"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatG(c.value), c.text);
  }
}

TEST(FormatEcma, PlainBetweenOneMillionthAndOneE21) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {0.95, "0.95"},
      {0.00014, "0.00014"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123.0, "123"},
      {-0.5, "-0.5"},
      {2.5e+25, "2.5e+25"},
      {-0.0, "0"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatEcma(c.value), c.text);
  }
}

TEST(FormatFixed, RoundsToTheGivenDecimals) {
  EXPECT_EQ(formatFixed(0.0123, 4), "0.0123");
  EXPECT_EQ(formatFixed(0.05, 4), "0.0500");
  EXPECT_EQ(formatFixed(1.5, 1), "1.5");
  EXPECT_EQ(formatFixed(0.57, 0), "1");
}

}  // namespace
}  // namespace nusk
