#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace nusk {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << in;
}

// Six bytes at a time and the rest three or fewer: every length and byte against an encoder that
// takes six bits at a time, written at a pointer as appended.
TEST(Base64, EveryLengthAgainstSixBitsAtATime) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(3);
  for (std::size_t length = 0; length < 100; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(random());
    std::string expected;
    for (std::size_t bit = 0; bit < length * 8; bit += 6) {
      unsigned v = 0;
      for (std::size_t k = bit; k < bit + 6; ++k) {
        const unsigned byte = k / 8 < length ? static_cast<unsigned char>(bytes[k / 8]) : 0;
        v = (v << 1) | ((byte >> (7 - k % 8)) & 1);
      }
      expected += kAlphabet[v];
    }
    while (expected.size() % 4 != 0) expected += '=';
    SCOPED_TRACE(length);
    EXPECT_EQ(base64Encode(bytes), expected);
    std::string written(expected.size() + 1, '#');
    EXPECT_EQ(writeBase64(written.data(), bytes), written.data() + expected.size());
    EXPECT_EQ(written, expected + "#");
  }
}

TEST(Base64, DecodesWhatItEncodesAndSkipsLineEnds) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xbf\x00"}) {
    Result<std::string> back = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(back.ok()) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  Result<std::string> wrapped = base64Decode("Zm9v\r\nYmFy\nZg==\n");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, "foobarf");
}

TEST(Base64, ErrorsNameTheOffsetOfTheFirstBadByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 0"},  // padding missing
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the padding
      {"data:image/png;base64,iVBO", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, message] : cases) {
    Result<std::string> got = base64Decode(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message, message) << text;
  }
}

}  // namespace
}  // namespace nusk
