#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nusk {
namespace {

// Every way of reading a string agrees on where it ends and whether it is valid; the two that
// decode agree on its value, whether or not the text is known to be valid UTF-8.
TEST(JsonScan, StringsDecodeEscapesAndStopAtTheFaultyByte) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    JsonScan result;
    std::string value;  // when Ok
    std::size_t pos;    // where the cursor is left
  } cases[] = {
      {R"("abc")", JsonScan::Ok, "abc", 5},
      {R"("" tail)", JsonScan::Ok, "", 2},
      {R"("a\"b\\c\/d")", JsonScan::Ok, "a\"b\\c/d", 12},
      {R"("\b\f\n\r\t")", JsonScan::Ok, "\b\f\n\r\t", 12},
      {R"("\u00e9\u20AC")", JsonScan::Ok, "\xC3\xA9\xE2\x82\xAC", 14},
      {R"("\ud83d\ude00")", JsonScan::Ok, "\xF0\x9F\x98\x80", 14},                              // a surrogate pair
      {R"("\ud800\udc00\udbff\udfff")", JsonScan::Ok, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 26},  // the ends
      {R"("\ud83d x")", JsonScan::Ok, replacement + " x", 10},                                  // a high one alone
      {R"("\ude00")", JsonScan::Ok, replacement, 8},                                            // a low one alone
      {R"("\ud83d\u0041")", JsonScan::Ok, replacement + "A", 14},  // not a low one after it
      {R"("\ud83d\ud83d\ude00")", JsonScan::Ok, replacement + "\xF0\x9F\x98\x80", 20},
      {"\"a\xFF\xC3(\"", JsonScan::Ok, "a" + replacement + replacement + "(", 6},  // one U+FFFD a byte
      {"\"\xE2\x82\xAC\\n\xF0\x9F\x98\x80\"", JsonScan::Ok, "\xE2\x82\xAC\n\xF0\x9F\x98\x80", 11},
      {R"("abc)", JsonScan::MissingQuote, "", 4},
      {R"("abc\")", JsonScan::MissingQuote, "", 6},
      {"\"a\x01\"", JsonScan::ControlCharacter, "", 2},
      {"\"a\nb\"", JsonScan::ControlCharacter, "", 2},
      {R"("a\q")", JsonScan::BadEscape, "", 3},
      {R"("a\)", JsonScan::BadEscape, "", 3},
      {R"("\u12g4")", JsonScan::BadUnicodeEscape, "", 5},
      {R"("\u12)", JsonScan::BadUnicodeEscape, "", 5},
      {R"("\ud83d\u12")", JsonScan::BadUnicodeEscape, "", 11},  // the second escape read on its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool valid = isValidUtf8(c.text);
    for (const bool known : {false, true}) {
      if (known && !valid) continue;
      std::string out = "stale";
      JsonCursor a(c.text, known);
      EXPECT_EQ(a.string(out), c.result);
      EXPECT_EQ(a.pos(), c.pos);
      if (c.result == JsonScan::Ok) {
        EXPECT_EQ(out, c.value);
      }

      std::string scratch = "stale";
      std::string_view view;
      JsonCursor b(c.text, known);
      EXPECT_EQ(b.stringView(scratch, view), c.result);
      EXPECT_EQ(b.pos(), c.pos);
      if (c.result == JsonScan::Ok) {
        EXPECT_EQ(view, c.value);
      }
    }
    JsonCursor s(c.text);
    EXPECT_EQ(s.skipString(), c.result);
    EXPECT_EQ(s.pos(), c.pos);
  }
}

TEST(JsonScan, StringViewPointsIntoTheTextOnlyWhenNothingNeedsDecoding) {
  const std::string text = R"(["plain", "esc\naped"])";
  JsonCursor cursor(text);
  std::string scratch;
  std::string_view value;
  cursor.setPos(1);
  ASSERT_EQ(cursor.stringView(scratch, value), JsonScan::Ok);
  EXPECT_EQ(value, "plain");
  EXPECT_EQ(value.data(), text.data() + 2);
  ASSERT_TRUE(cursor.consume(','));
  ASSERT_EQ(cursor.peekToken(), JsonToken::String);
  ASSERT_EQ(cursor.stringView(scratch, value), JsonScan::Ok);
  EXPECT_EQ(value, "esc\naped");
  EXPECT_EQ(value.data(), scratch.data());
}

TEST(JsonScan, NumbersFollowJsonsGrammar) {
  const struct {
    std::string_view text;
    JsonScan result;
    std::string_view number;  // when Ok
    bool isInteger;
    std::size_t pos;
  } cases[] = {
      {"0", JsonScan::Ok, "0", true, 1},
      {"-12,", JsonScan::Ok, "-12", true, 3},
      {"01", JsonScan::Ok, "0", true, 1},  // a leading zero is the whole number
      {"-0.5e+3]", JsonScan::Ok, "-0.5e+3", false, 7},
      {"1E5", JsonScan::Ok, "1E5", false, 3},
      {"2.", JsonScan::DigitAfterPoint, "", false, 2},
      {"-", JsonScan::DigitAfterMinus, "", false, 1},
      {"-x", JsonScan::DigitAfterMinus, "", false, 1},
      {"1e", JsonScan::SignOrDigitAfterExponent, "", false, 2},
      {"1ex", JsonScan::SignOrDigitAfterExponent, "", false, 2},
      {"1e-", JsonScan::DigitAfterExponentSign, "", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonCursor cursor(c.text);
    JsonNumber number;
    EXPECT_EQ(cursor.number(number), c.result);
    EXPECT_EQ(cursor.pos(), c.pos);
    if (c.result != JsonScan::Ok) continue;
    EXPECT_EQ(number.text, c.number);
    EXPECT_EQ(number.isInteger, c.isInteger);
  }
}

TEST(JsonScan, NumbersPastADoublesRangeDoNotFit) {
  const struct {
    std::string text;
    bool isInteger;
    bool fits;
  } cases[] = {
      {"1e308", false, true},
      {"1e309", false, false},
      {"-1.5E400", false, false},
      {"1e-400", false, true},  // too small reads as zero
      {std::string(308, '9'), true, true},
      {std::string(309, '9'), true, false},
      {"0." + std::string(400, '1'), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(jsonNumberFitsDouble(JsonNumber{c.text, c.isInteger}), c.fits);
  }
}

TEST(JsonScan, SkipValueChecksTheWholeValueAndItsDepth) {
  const struct {
    std::string text;
    std::size_t maxDepth;
    JsonScan result;
    std::size_t pos;  // after the value, or at the faulty byte
  } cases[] = {
      {R"( {"a": [1, -2.5e3, true, false, null, "x\"]"], "b": {}} ,)", JsonCursor::kUnlimited, JsonScan::Ok, 55},
      {"[[[]]]", 3, JsonScan::Ok, 6},
      {"[[[]]]", 2, JsonScan::TooDeep, 2},
      {R"({"a":{"b":[]}})", 2, JsonScan::TooDeep, 10},
      {"[]", 0, JsonScan::TooDeep, 0},
      {"\"s\"", 0, JsonScan::Ok, 3},  // scalars need no depth
      {"[1,]", JsonCursor::kUnlimited, JsonScan::Unexpected, 3},
      {"[1 2]", JsonCursor::kUnlimited, JsonScan::Unexpected, 3},
      {R"({"a" 1})", JsonCursor::kUnlimited, JsonScan::Unexpected, 5},
      {R"({"a":1,})", JsonCursor::kUnlimited, JsonScan::Unexpected, 7},
      {R"({1:2})", JsonCursor::kUnlimited, JsonScan::Unexpected, 1},
      {"[1}", JsonCursor::kUnlimited, JsonScan::Unexpected, 2},
      {"[", JsonCursor::kUnlimited, JsonScan::Unexpected, 1},
      {"", JsonCursor::kUnlimited, JsonScan::Unexpected, 0},
      {"[tru]", JsonCursor::kUnlimited, JsonScan::BadLiteral, 4},
      {"[nul", JsonCursor::kUnlimited, JsonScan::BadLiteral, 4},
      {"[1e400]", JsonCursor::kUnlimited, JsonScan::NumberOutOfRange, 6},
      {"[1.]", JsonCursor::kUnlimited, JsonScan::DigitAfterPoint, 3},
      {R"(["a\x"])", JsonCursor::kUnlimited, JsonScan::BadEscape, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonCursor cursor(c.text);
    EXPECT_EQ(cursor.skipValue(c.maxDepth), c.result);
    EXPECT_EQ(cursor.pos(), c.pos);
  }
}

TEST(JsonScan, PeekTokenSkipsSpaceAndConsumesNothing) {
  const struct {
    std::string_view text;
    JsonToken token;
  } cases[] = {
      {" \t\r\n{", JsonToken::BeginObject},
      {"}", JsonToken::EndObject},
      {"[", JsonToken::BeginArray},
      {"]", JsonToken::EndArray},
      {":", JsonToken::NameSeparator},
      {",", JsonToken::ValueSeparator},
      {"true", JsonToken::True},
      {"f", JsonToken::False},
      {"nul", JsonToken::Null},
      {"\"", JsonToken::String},
      {"-", JsonToken::Number},
      {"7", JsonToken::Number},
      {"  ", JsonToken::End},
      {"\v1", JsonToken::Other},
      {std::string_view("\0", 1), JsonToken::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonCursor cursor(c.text);
    EXPECT_EQ(cursor.peekToken(), c.token);
    const std::size_t at = cursor.pos();
    EXPECT_EQ(cursor.peekToken(), c.token);
    EXPECT_EQ(cursor.pos(), at);
  }
}

}  // namespace
}  // namespace nusk
