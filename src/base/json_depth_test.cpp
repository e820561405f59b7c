#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace nusk {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  const struct {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[{}]", 1, false},
      {"[[],[],{}]", 2, true},  // closed brackets give their depth back
      {"{\"a\":[1,{\"b\":[]}]}", 4, true},
      {"{\"a\":[1,{\"b\":[]}]}", 3, false},
      {"[\"[[[[\"]", 1, true},        // inside a string
      {"[\"\\\"[[[\"]", 1, true},     // an escaped quote does not end the string
      {"[\"\\\\\",[[]]", 1, false},   // an escaped backslash does not escape the quote
      {"[\"\\\\\\\"[[\"]", 1, true},  // three backslashes: the quote is escaped
      {"[\"open string [[[[", 1, true},
      {"]]]][[", 2, true},  // stray closers are the parser's to refuse, not a depth
      {nested(kMaxJsonDepth), kMaxJsonDepth, true},
      {nested(kMaxJsonDepth + 1), kMaxJsonDepth, false},
      {std::string(95u << 20, '['), kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(jsonDepthWithin(c.text, c.limit), c.within);
  }
}

}  // namespace
}  // namespace nusk
