#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "testing/json_string_oracle.h"

namespace nusk {
namespace {

std::string encoded(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesFollowTheWritingRules) {
  const struct {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"plain / text", R"("plain / text")"},
      {"quote \" back \\", R"("quote \" back \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\""},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(encoded(c.in), c.out);
  }
}

TEST(JsonWriter, RecordsKeepFieldOrderAndCommas) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("z");
  w.integer(-12);
  w.key("a");
  w.beginArray();
  w.boolean(true);
  w.null();
  w.number(1e-7);
  w.beginObject();
  w.endObject();
  w.endArray();
  w.key("cost");
  w.number(0.95);
  w.endObject();
  EXPECT_EQ(out, R"({"z":-12,"a":[true,null,1e-7,{}],"cost":0.95})");
}

TEST(JsonWriter, GenericValuesSortKeysAndWriteNumbersAsFloats) {
  auto value = nlohmann::json::parse(
      R"({"type":"image_url","image_url":{"url":"x","b":[1,2.50,1e21,12345678901234567890]},"A":"<"})");
  std::string out;
  JsonWriter(out).value(value);
  EXPECT_EQ(out, R"({"A":"\u003c","image_url":{"b":[1,2.5,1e+21,12345678901234567000],"url":"x"},"type":"image_url"})");
}

TEST(JsonWriter, DeepNestingDoesNotExhaustTheStack) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto value = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(value.is_discarded());
  std::string out;
  JsonWriter(out).value(value);
  EXPECT_EQ(out, text);
}

// The writer copies whole stretches at a time; the character-at-a-time writer it replaced is the
// reference, over random strings of every byte the rules tell apart, at every length.
TEST(JsonString, MatchesTheCharacterAtATimeWriter) {
  static const std::string_view kParts[] = {"a",
                                            "word ",
                                            "\"",
                                            "\\",
                                            "<",
                                            ">",
                                            "&",
                                            "\n",
                                            "\t",
                                            "\x01",
                                            "\x1f",
                                            "\x7f",
                                            "\xc3\xa9",
                                            "\xe6\x97\xa5",
                                            "\xf0\x9f\x99\x82",
                                            "\xe2\x80\xa8",
                                            "\xe2\x80\xa9",
                                            "\xe2\x80",
                                            "\xe2",
                                            "\xff",
                                            "\x80",
                                            "\xc0\xaf",
                                            "\xed\xa0\x80",
                                            "\xef\xbf\xbd",
                                            "0123456789abcdef"};
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t parts = random() % 80;
    for (std::size_t i = 0; i < parts; ++i) text += kParts[random() % std::size(kParts)];
    std::string expected = "prefix";
    testing::appendJsonStringByCharacter(expected, text);
    std::string got = "prefix";
    appendJsonString(got, text);
    ASSERT_EQ(got, expected) << ::testing::PrintToString(text);
    // The content alone, counted and written at a pointer sixteen bytes at a time.
    const std::string content = expected.substr(7, expected.size() - 8);
    bool plain = false;
    ASSERT_EQ(jsonEscapedSize(text, &plain), content.size()) << ::testing::PrintToString(text);
    // Text the count found plain is written the same without being checked again.
    for (bool knownPlain : {false, plain}) {
      std::string written(content.size() + 1, '#');
      ASSERT_EQ(writeJsonStringContent(written.data(), text, knownPlain), written.data() + content.size());
      ASSERT_EQ(written, content + "#") << ::testing::PrintToString(text);
    }
  }
}

// The size counted without writing is the size written, for every kind of stretch and escape.
TEST(JsonEscapedSize, CountsWhatIsWritten) {
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  const std::string cases[] = {
      "",
      "plain ascii",
      "<a href=\"x\">&amp;</a>\\\n\r\t\b\f\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd",
      "\xe2\x80 \xc3\x28 \x80\xff\xfe \xf0\x9f\x98",
      everyByte,
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    std::string written;
    appendJsonStringContent(written, s);
    EXPECT_EQ(jsonEscapedSize(s), written.size());
  }
}

}  // namespace
}  // namespace nusk
