#include "base/quote.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(Quote, EscapesLikeAGoString) {
  EXPECT_EQ(quote("maybe"), "\"maybe\"");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace nusk
