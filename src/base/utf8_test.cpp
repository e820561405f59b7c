#include "base/utf8.h"

#include <gtest/gtest.h>

#include <random>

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
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                  // U+200B is not white space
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
  EXPECT_EQ(sanitizeUtf8("a\xff"
                         "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_TRUE(isValidUtf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

// The validity check walks sequences in place; decoding character by character is its reference,
// over random strings of the bytes where the rules draw their lines.
TEST(Utf8, ValidityAgreesWithDecodingEachCharacter) {
  static const unsigned char kBytes[] = {'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                         0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::mt19937 random(23);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 24, 'a');
    for (char& c : text) c = static_cast<char>(kBytes[random() % std::size(kBytes)]);
    bool expected = true;
    for (std::size_t i = 0; i < text.size();) {
      const DecodedChar d = decodeUtf8(std::string_view(text).substr(i));
      if (d.code == kReplacementChar && d.size == 1) {
        expected = false;
        break;
      }
      i += d.size;
    }
    ASSERT_EQ(isValidUtf8(text), expected) << ::testing::PrintToString(text);
  }
}

// Names from outside are listed and offered only when this holds: every control form a terminal
// could obey is refused, printable text in any script is not.
TEST(Utf8, ControlFreeText) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"vendor/model-1", true},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", true},  // é, an em dash (0x94 inside), an emoji
      {"\xc2\xa0nbsp", true},                               // U+00A0, the first character past C1
      {"", true},
      {"a\x1b[31m", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xc2\x9b"
       "31m",
       false},               // U+009B
      {"a\xc2\x80", false},  // U+0080
      {"a\x9b"
       "31m",
       false},  // a raw 8-bit C1 byte, invalid UTF-8
      {"a\xff", false},
      {"a\xe2\x80", false},  // a cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(isControlFreeUtf8(c.text), c.expected);
  }
}

}  // namespace
}  // namespace nusk
