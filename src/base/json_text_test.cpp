#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nusk {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

TEST(LenientJsonText, RewritesLoneSurrogatesAndInvalidBytesOnly) {
  const struct {
    std::string text, want;
  } cases[] = {
      // Nothing to rewrite.
      {R"({"a":"plain é"})", R"({"a":"plain é"})"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
      {R"("\\ud83d")", R"("\\ud83d")"},          // an escaped backslash, then text
      {R"("\\\\ud83d")", R"("\\\\ud83d")"},      // two of them
      {R"("\uzzzz \u12")", R"("\uzzzz \u12")"},  // not four hex digits: left to the parser
      {R"("\u0041\n")", R"("\u0041\n")"},
      // Lone halves, wherever they stand.
      {R"("\ud83d")", R"("\ufffd")"},
      {R"("\ude00x")", R"("\ufffdx")"},
      {R"("\uDC00")", R"("\ufffd")"},
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},  // the second high one is paired
      {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
      {R"("\udc00\udc01\udc02")", R"("\ufffd\ufffd\ufffd")"},
      {R"("\\\ud83d")", R"("\\\ufffd")"},  // a backslash, then an escape
      {R"(\ud83d)", R"(\ufffd)"},          // at the very end
      // Invalid bytes, and both together: the escapes are found again in the longer text.
      {"\"a\xff\"", "\"a" + kReplacement + "\""},
      {"\"\xff\xfe\\udc00\\ud83d\\ude00\"", "\"" + kReplacement + kReplacement + "\\ufffd\\ud83d\\ude00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string storage = "left over from before";
    const std::string_view got = lenientJsonText(c.text, storage);
    EXPECT_EQ(got, c.want);
    if (c.want == c.text) {
      EXPECT_EQ(got.data(), c.text.data()) << "unchanged text is returned as it is, not copied";
    } else {
      EXPECT_EQ(got.data(), storage.data());
    }
  }
}

}  // namespace
}  // namespace nusk
