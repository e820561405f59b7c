#include "session/record_line.h"

#include <gtest/gtest.h>

#include "testing/record_line_dom.h"

namespace nusk {
namespace {

// A decoded record written back as a record line, so that a case compares every field at once.
std::string reencoded(const sessionRecord& r) {
  const Message message{r.Role, JsonContent(r.Content ? *r.Content : nlohmann::json(nullptr))};
  const turnMeta meta{r.Usage, r.Model, r.Time};
  std::string line;
  EXPECT_TRUE(appendRecordLine(line, message, &meta).ok());
  return line;
}

TEST(DecodeRecordLine, ReadsFieldsInAnyLetterCaseLaterKeysWinning) {
  const struct {
    std::string_view line;
    std::string_view want;
  } cases[] = {
      {R"({"role":"assistant","content":"hi","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cost":0.5},"model":"m","time":"2025-03-04T08:03:07.5-05:00"})",
       R"({"role":"assistant","content":"hi","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cost":0.5},"model":"m","time":"2025-03-04T08:03:07.5-05:00"})"},
      {R"({"Time":"2025-03-04t13:03:07z","MODEL":"m","USAGE":{"Prompt_Tokens":7,"COST":1},"Content":"x","ROLE":"user"})",
       R"({"role":"user","content":"x","usage":{"prompt_tokens":7,"completion_tokens":0,"total_tokens":0,"cost":1},"model":"m","time":"2025-03-04T13:03:07Z"})"},
      // The long s and the Kelvin sign fold to "s" and "k".
      {"{\"u\xc5\xbf"
       "age\":{\"prompt_to\xe2\x84\xaa"
       "ens\":4}}",
       R"({"role":"","content":null,"usage":{"prompt_tokens":4,"completion_tokens":0,"total_tokens":0,"cost":0}})"},
      {R"({"rôle":"x","roles":"y","usage_":{}})", R"({"role":"","content":null})"},
      {R"({"role":"a","ROLE":"b"})", R"({"role":"b","content":null})"},
      {R"({"ROLE":"b","role":"a"})", R"({"role":"a","content":null})"},
      {R"({"role":"a","role":null})", R"({"role":"a","content":null})"},
      {R"({"content":"a","content":null})", R"({"role":"","content":null})"},
      {R"({"usage":{"prompt_tokens":1,"cost":2},"Usage":{"cost":3,"PROMPT_TOKENS":null}})",
       R"({"role":"","content":null,"usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":0,"cost":3}})"},
      {R"({"usage":{"total_tokens":1},"usage":null})", R"({"role":"","content":null})"},
      {R"({"usage":{"prompt_tokens":1,"PROMPT_TOKENS":2,"prompt_tokens":3,"Prompt_tokens":4}})",
       R"({"role":"","content":null,"usage":{"prompt_tokens":4,"completion_tokens":0,"total_tokens":0,"cost":0}})"},
      {R"({"usage":{"prompt_tokens":-5,"completion_tokens":9223372036854775807,"total_tokens":0,"cost":1e-7,"reasoning":1.5}})",
       R"({"role":"","content":null,"usage":{"prompt_tokens":-5,"completion_tokens":9223372036854775807,"total_tokens":0,"cost":1e-7}})"},
      {R"({"role":null,"content":null,"usage":null,"model":null,"time":null,"extra":[1,{"a":2}]})",
       R"({"role":"","content":null})"},
      {"null", R"({"role":"","content":null})"},
      {R"( { "role" : "user" , "content" : [ ] } )", R"({"role":"user","content":[]})"},
      // Content of any kind, re-encoded with sorted keys and every number as a float.
      {R"({"content":{"type":"image_url","image_url":{"url":"u"},"n":[1.0,2.50,-0,1E3,12345678901234567890]}})",
       R"({"role":"","content":{"image_url":{"url":"u"},"n":[1,2.5,0,1000,12345678901234567000],"type":"image_url"}})"},
      {R"({"content":{"a":1,"a":2,"b":{"c":true,"c":false}}})", R"({"role":"","content":{"a":2,"b":{"c":false}}})"},
      {R"({"content":{"a":1},"content":[1]})", R"({"role":"","content":[1]})"},
      {R"({"content":0.000001})", R"({"role":"","content":0.000001})"},
      {R"({"content":false})", R"({"role":"","content":false})"},
      {R"({"content":"<&>\n\u2028\ud83d\ude00"})",
       "{\"role\":\"\",\"content\":\"\\u003c\\u0026\\u003e\\n\\u2028\xf0\x9f\x98\x80\"}"},
      // An escaped surrogate that is not half of a pair reads as U+FFFD, in values and keys alike.
      {R"({"role":"\ud83d","content":["\udc00x","\ud83d\ude00","\ud83d\ud83d\ude00","\\ud800"],"model":"m\ude00"})",
       "{\"role\":\"\xef\xbf\xbd\",\"content\":[\"\xef\xbf\xbdx\",\"\xf0\x9f\x98\x80\",\"\xef\xbf\xbd\xf0\x9f\x98\x80\","
       "\"\\\\ud800\"],\"model\":\"m\xef\xbf\xbd\"}"},
      {R"({"content":{"\udfff":"\ud800\u0041"}})",
       "{\"role\":\"\",\"content\":{\"\xef\xbf\xbd\":\"\xef\xbf\xbd"
       "A\"}}"},
      // Times of any year and fractions of any length.
      {R"({"time":"1500-01-01T00:00:00Z"})", R"({"role":"","content":null,"time":"1500-01-01T00:00:00Z"})"},
      {R"({"time":"9999-12-31T23:59:59Z"})", R"({"role":"","content":null,"time":"9999-12-31T23:59:59Z"})"},
      {R"({"time":"0001-01-01T00:00:00+01:00"})", R"({"role":"","content":null,"time":"0001-01-01T00:00:00+01:00"})"},
      {R"({"time":"2024-01-01T00:00:00.1234567891Z"})",
       R"({"role":"","content":null,"time":"2024-01-01T00:00:00.123456789Z"})"},
      {R"({"time":"1000-01-01T00:00:00.1234567891z","Time":"1000-01-01T00:00:00.5Z"})",
       R"({"role":"","content":null,"time":"1000-01-01T00:00:00.5Z"})"},
      {R"({"time":"1000-01-01T00:00:00Z","time":null})", R"({"role":"","content":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Result<sessionRecord> record = decodeRecordLine(c.line);
    ASSERT_TRUE(record.ok()) << record.error().message;
    EXPECT_EQ(reencoded(*record), std::string(c.want) + "\n");
  }
}

TEST(DecodeRecordLine, ReadsInvalidUtf8InStringsAsReplacementCharacters) {
  Result<sessionRecord> record = decodeRecordLine(
      "{\"role\":\"a\xff"
      "b\",\"content\":[\"\xc3\"]}");
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->Role,
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(*record->Content, nlohmann::json::array({"\xef\xbf\xbd"}));
  EXPECT_FALSE(decodeRecordLine("{\"role\":\"a\"}\xff").ok());
}

TEST(DecodeRecordLine, TellsWhatIsWrong) {
  const struct {
    std::string_view line;
    std::string_view error;
  } cases[] = {
      {R"("hello")", "record: expected an object, found a string"},
      {"5", "record: expected an object, found a number"},
      {"[{}]", "record: expected an object, found an array"},
      {"true", "record: expected an object, found a boolean"},
      {R"({"role":5})", "role: expected a string, found a number"},
      {R"({"Model":{"a":1}})", "model: expected a string, found an object"},
      {R"({"role":"a","role":["b"]})", "role: expected a string, found an array"},
      {R"({"usage":[]})", "usage: expected an object, found an array"},
      {R"({"usage":"1"})", "usage: expected an object, found a string"},
      {R"({"usage":{"prompt_tokens":5.0}})", "usage.prompt_tokens: expected a 64-bit integer, found 5"},
      {R"({"usage":{"completion_tokens":1e3}})", "usage.completion_tokens: expected a 64-bit integer, found 1000"},
      {R"({"usage":{"total_tokens":1.5}})", "usage.total_tokens: expected a 64-bit integer, found 1.5"},
      {R"({"usage":{"total_tokens":9223372036854775808}})", "usage.total_tokens: integer out of range"},
      {R"({"usage":{"total_tokens":99999999999999999999}})",
       "usage.total_tokens: expected a 64-bit integer, found 1e+20"},
      {R"({"usage":{"prompt_tokens":"5"}})", "usage.prompt_tokens: expected an integer, found a string"},
      {R"({"usage":{"cost":"0.1"}})", "usage.cost: expected a number, found a string"},
      {R"({"time":"yesterday"})", R"(time: not an RFC 3339 time: "yesterday")"},
      {R"({"time":"2025-03-04T13:03:07"})", R"(time: not an RFC 3339 time: "2025-03-04T13:03:07")"},
      {R"({"time":1741093387})", "time: expected an RFC 3339 time, found a number"},
      {R"({"time":{}})", "time: expected an RFC 3339 time, found an object"},
      {R"({"content":1e400})", "number out of range"},
      {R"({"content":[-1e309]})", "number out of range"},
      {R"({"role":"a"} x)", "invalid JSON at byte 14: invalid literal"},
      {R"({"role":"a"}{})", "invalid JSON at byte 13: unexpected '{'; expected end of input"},
      {R"({"role":"a")", "invalid JSON at byte 12: unexpected end of input; expected '}'"},
      {R"({"role":'a'})", "invalid JSON at byte 9: invalid literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Result<sessionRecord> record = decodeRecordLine(c.line);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().message, c.error);
  }
}

// The hand-written parser against the reader written over nlohmann's parser: the same record, or
// the same error text with the same byte offset, for every line.
// The file annotations of a reply are kept as the array they are; anything else there is none, as
// in a file written before replies had them.
TEST(DecodeRecordLine, KeepsAnnotationsWhenTheyAreAnArray) {
  Result<sessionRecord> r = decodeRecordLine(R"({"role":"assistant","annotations":[{"type":"file"}],"content":"x"})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Annotations);
  EXPECT_EQ(r->Annotations->dump(), R"([{"type":"file"}])");
  for (const char* line : {R"({"annotations":{"type":"file"}})", R"({"annotations":null})", R"({"role":"user"})"}) {
    SCOPED_TRACE(line);
    Result<sessionRecord> other = decodeRecordLine(line);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->Annotations);
  }
  std::string out;
  Message reply{"assistant", std::string("x"), JsonContent(nlohmann::json::parse(R"([{"type":"file"}])"))};
  ASSERT_TRUE(appendRecordLine(out, reply, nullptr));
  EXPECT_EQ(out, "{\"role\":\"assistant\",\"content\":\"x\",\"annotations\":[{\"type\":\"file\"}]}\n");
}

TEST(DecodeRecordLine, AgreesWithTheDocumentModel) {
  using namespace std::string_literals;
  const std::string lines[] = {
      // Records as the program writes them, and lenient ones.
      R"({"role":"assistant","content":"a \"quoted\" \u003c\u0026 \\ \/ \b\f\n\r\t","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cost":0.000123},"model":"m","time":"2026-12-15T10:00:00.123456789Z"})",
      R"({"ROLE":"user","Content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"data:x"}}]})",
      R"({"usage":{"prompt_tokens":1,"PROMPT_TOKENS":null,"cost":1},"usage":{"total_tokens":-0,"cost":-0.0}})",
      R"({"role":"assistant","content":"x","annotations":[{"type":"file","file":{"hash":"h","content":[]}}]})",
      R"({"ANNOTATIONS":[1],"annotations":{"a":1}})",
      R"({"annotations":[1],"Annotations":null})",
      R"({"annotations":"text"})",
      R"({"content":{"b":1,"a":{"y":[1,2,{"z":null}],"x":true},"b":2},"other":{"deep":[[[{}]]]}})",
      R"({"content":[0,-0,1.5e3,1E-2,-1e-400,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
      "{\"role\":\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x99\x82 caf\xc3\xa9\",\"content\":\"\xd0\xbf\xd1\x80\xd0\xb8\"}",
      " \t{\"role\" : \"user\" ,\r\n \"content\" : null } \t",
      "null",
      "\xef\xbb\xbf{\"role\":\"user\"}",
      "{\"role\":\"a\"}\0 anything"s,
      // Invalid UTF-8 and unpaired surrogates inside strings, and before errors that give offsets.
      "{\"role\":\"a\xff\xfe\xc3\x28\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\xf0\x9f\x98\"}",
      "{\"role\":\"\xff\xff\",\"content\":tru}",
      "{\"role\":\"\xc3\",x}",
      R"({"role":"\ud800\ud800\udc00\udc00\ud800\u0041\ud800\\u","content":"\ud83d\ude00"})",
      R"({"role":"\ud800\u12"})",
      R"({"role":"\ud800\uDBFF\uDFFF"})",
      R"({"role":"\u0000\u001f\u00e9\uffff"})",
      // Errors of every kind, at the start, the middle and the end.
      "",
      "\0"s,
      "{}\0"s,
      "{\"role\":\0}"s,
      "[1,\0]"s,
      "\xef\xbb\xbf",
      "\xef\xbb",
      "\xef\xbb\x80",
      "\xef\x80\x80",
      "\xff{}",
      "\xc3\xa9{}",
      "\xef\xbf\xbd",
      "x",
      "{",
      "}",
      "[",
      "]",
      ":",
      ",",
      "{,",
      "{\"a\"",
      "{\"a\":",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1,\"b\"}",
      "{1:2}",
      "[1,]",
      "[1 2]",
      "[,1]",
      "{\"a\":[1}",
      "{\"a\":{]}",
      "{} {}",
      "{}]",
      "t",
      "tru",
      "truex",
      "nul",
      "nulL",
      "fals",
      "[true,false,null]",
      "{\"a\":\xff}",
      "{\"a\":t\xff}",
      "-",
      "-x",
      "01",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "1e-x",
      "1ex",
      "--1",
      "-01",
      "1.5.5",
      "1e400",
      "[-1e400]",
      "{\"content\":123456789012345678901234567890e300}",
      "\"unterminated",
      "\"a\\",
      "\"a\\x\"",
      "\"\\u12\"",
      "\"\\u12",
      "\"\\uzzzz\"",
      "\"a\nb\"",
      "\"a\tb\"",
      "\"\x01\"",
      "\"\x1f\"",
      "\"\x7f\"",
      "{\"role\":\"a\"} x",
      "{\"role\":\"a\"}\xff",
      "{\"a\xff\":1,\"b\":}",
      "\"\xe6\x97\xa5\" x",
      "[\"\xff\xff\xff\"] ]",
      "/* comment */ {}",
      "{} // comment",
      "{\"role\":\"a\",}",
      // Decoding errors and parse errors later on the line: the parse error wins.
      "{\"role\":5,\"content\":}",
      "{\"role\":5,\"role\":\"a\"}",
      "{\"time\":\"never\"}",
      "{\"usage\":{\"cost\":\"x\"},\"time\":5}",
  };
  std::string all;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(testing::recordDifferenceFromDom(line), "");
    all += line + "\n";
  }
  // One decoder reading them all in turn, errors and records mixed, reads each as a fresh one does.
  EXPECT_EQ(testing::decoderDifferenceFromFresh(all + all), "");
  // Deep nesting: the limit is the same, and so is an error inside the deepest level.
  for (std::size_t depth : {9999u, 10000u, 10001u}) {
    EXPECT_EQ(testing::recordDifferenceFromDom("[" + std::string(depth - 1, '[') + std::string(depth, ']')), "");
    EXPECT_EQ(testing::recordDifferenceFromDom(std::string(depth, '[') + "x"), "");
  }
  // Every control character in a string, and every byte at the start of a value.
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    EXPECT_EQ(testing::recordDifferenceFromDom("{\"role\":\"" + byte + "\"}"), "");
    EXPECT_EQ(testing::recordDifferenceFromDom("{\"content\":" + byte + "}"), "");
    EXPECT_EQ(testing::recordDifferenceFromDom("{\"role\":\"\\" + byte + "\"}"), "");
  }
}

TEST(DecodeRecordLine, RefusesNestingDeeperThanTenThousand) {
  auto nested = [](std::size_t depth) {
    // The record object itself is the first level.
    return R"({"content":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(decodeRecordLine(nested(10000)).ok());
  Result<sessionRecord> tooDeep = decodeRecordLine(nested(10001));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().message, "nesting too deep");
}

}  // namespace
}  // namespace nusk
