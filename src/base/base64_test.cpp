#include "base/base64.h"

#include <gtest/gtest.h>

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
