#include "base/utf8.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  hi  ", "hi"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0\xc2\x85x\xe3\x80\x80\xe2\x80\x83", "x"},  // U+00A0, U+0085, U+3000, U+2003
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                      // U+200B is not white space
      {"   ", ""},
      {"a b", "a b"},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(Utf8, InvalidBytesCountAsOneCharacterEach) {
  EXPECT_EQ(countChars("h\xc3\xa9\xff\xe2\x82"), 5u);  // a cut sequence is two invalid bytes
  EXPECT_EQ(sanitizeUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(isValidUtf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace nusk
