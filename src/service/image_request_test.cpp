#include "service/image_request.h"

#include <gtest/gtest.h>

#include "base/json_depth.h"

namespace nusk {
namespace {

TEST(ImageRequestBody, ReferencesOnlyWhenThereAreAny) {
  EXPECT_EQ(imageRequestBody(RequestOptions{"google/gemini-2.5-flash-image"}, "a red bicycle", {}),
            R"({"model":"google/gemini-2.5-flash-image","prompt":"a red bicycle","output_format":"png"})");
  EXPECT_EQ(
      imageRequestBody(RequestOptions{"m"}, "",
                       {ContentPart::text("n.txt:\nx"), ContentPart::image("data:image/png;base64,iVBORw0KGgo=")}),
      R"({"model":"m","prompt":"","input_references":[{"type":"text","text":"n.txt:\nx"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}],"output_format":"png"})");
}

TEST(DecodeImageAnswer, FirstImageAndUsage) {
  Result<ImageResult> two = decodeImageAnswer(
      R"({"created":1748372400,"data":[{"b64_json":"QUFB","media_type":"image/png"},{"b64_json":"QkJC"}],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":4175,"total_tokens":4175,"cost":0.04}} trailing text)");
  ASSERT_TRUE(two.ok()) << two.error().message;
  EXPECT_EQ(two->B64JSON, "QUFB");
  EXPECT_EQ(two->MediaType, "image/png");
  ASSERT_TRUE(two->Usage);
  EXPECT_EQ(two->Usage->CompletionTokens, 4175);

  Result<ImageResult> bare = decodeImageAnswer(R"({"data":[{"b64_json":"QUFB"}]})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->MediaType, "");
  EXPECT_FALSE(bare->Usage);

  // The answer is the first JSON value; whatever follows it is not read.
  for (std::string_view body : {R"({"data":[{"b64_json":"QUFB"}]} trailing)", R"({"data":[{"b64_json":"QUFB"}]}{)"}) {
    Result<ImageResult> first = decodeImageAnswer(body);
    ASSERT_TRUE(first.ok()) << body;
    EXPECT_EQ(first->B64JSON, "QUFB");
  }
}

// Strings read leniently: an escaped surrogate that is not half of a pair, like a byte that is not
// UTF-8, reads as U+FFFD, wherever it stands.
TEST(DecodeImageAnswer, ReadsUnpairedSurrogatesAsReplacementCharacters) {
  const struct {
    std::string_view body;
    std::string_view mediaType;
  } cases[] = {
      {R"({"note":"\ud83d","created":1,"data":[{"b64_json":"QUJD","media_type":"image/png"}]})", "image/png"},
      {R"({"created":1,"data":[{"b64_json":"QUJD","media_type":"\udc00x\ud83d\ude00"}]})",
       "\xef\xbf\xbdx\xf0\x9f\x98\x80"},
      {"{\"data\":[{\"b64_json\":\"QUJD\",\"media_type\":\"\\ud800\xff\"}]}", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"data":[{"b64_json":"QUJD","media_type":"\\ud800"}]})", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Result<ImageResult> got = decodeImageAnswer(c.body);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->B64JSON, "QUJD");
    EXPECT_EQ(got->MediaType, c.mediaType);
  }
}

TEST(DecodeImageAnswer, Failures) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"created":1,"data":[]})", "no images returned"},
      {R"({"created":1})", "no images returned"},
      {"null", "no images returned"},
      {R"({"data":{"b64_json":"x"}})", "decoding the answer: unexpected JSON shape"},
      {R"({"data":[{"b64_json":5}]})", "decoding the answer: unexpected JSON shape"},
      {R"({"usage":{"cost":"free"},"data":[{"b64_json":"x"}]})", "decoding the answer: unexpected JSON shape"},
      {R"({"data":[{"b64_json":"QUFB)", "decoding the answer: invalid JSON"},
      {"", "decoding the answer: unexpected end of JSON input"},
  };
  for (const auto& [body, message] : cases) {
    Result<ImageResult> got = decodeImageAnswer(body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error().message, message) << body;
  }
}

// Nesting deeper than any reader of outside JSON takes is refused before a document is built; up
// to that depth the answer is read, duplicate keys and all, as the library's own builder reads it.
TEST(DecodeImageAnswer, NestingIsLimitedAndTheDocumentIsReadWhole) {
  auto withNesting = [](std::size_t depth) {  // inside the answer's object and its "x"
    return R"({"created":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"data":[{"b64_json":"QUJD"}]})";
  };
  Result<ImageResult> deepest = decodeImageAnswer(withNesting(kMaxJsonDepth));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message;
  EXPECT_EQ(deepest->B64JSON, "QUJD");
  Result<ImageResult> deeper = decodeImageAnswer(withNesting(kMaxJsonDepth + 1));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message, "decoding the answer: invalid JSON");

  Result<ImageResult> mixed = decodeImageAnswer(
      R"({"created":1,"x":{"a":[1,-2,3.5,true,null,"s",{"b":[[]]}]},"data":[{"b64_json":"first","media_type":"x"},)"
      R"({"b64_json":"QUJE"}],"data":[{"b64_json":"QUJD","media_type":"image/png"},{}],)"
      R"("usage":{"prompt_tokens":3,"cost":0.5}} trailing)");
  ASSERT_TRUE(mixed.ok()) << mixed.error().message;
  EXPECT_EQ(mixed->B64JSON, "QUJD");  // the later "data" replaces the earlier
  EXPECT_EQ(mixed->MediaType, "image/png");
  ASSERT_TRUE(mixed->Usage);
  EXPECT_EQ(mixed->Usage->PromptTokens, 3);
  EXPECT_EQ(mixed->Usage->Cost, 0.5);
}

// Long strings are read from the text itself rather than by the parser: the same document, and
// still refused where the parser would refuse them.
TEST(DecodeImageAnswer, LongStringsReadAsTheParserReadsThem) {
  const std::string image(300000, 'Q');
  const std::string longKey(70000, 'k');
  const std::string escaped = std::string(70000, 'e') + "\\\"" + std::string(10, 'e');
  Result<ImageResult> got = decodeImageAnswer(R"({"created":1,")" + longKey + R"(":")" + escaped + R"(",)" +
                                              R"("data":[{"media_type":"image/png","b64_json":")" + image + R"("},)" +
                                              R"({"b64_json":")" + image + R"(x"}],"a":"b"})");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->B64JSON, image);
  EXPECT_EQ(got->MediaType, "image/png");
  const struct {
    std::string body;
    std::string message;
  } failures[] = {
      {R"({"data":[{"b64_json":")" + image + "\x01" + image + R"("}]})", "decoding the answer: invalid JSON"},
      {R"({"data":[{"b64_json":")" + image + R"("}])", "decoding the answer: invalid JSON"},
      {R"({"data":[{"b64_json":")" + image, "decoding the answer: invalid JSON"},
      {R"({"data":[{"b64_json":5,")" + image + R"(":1}]})", "decoding the answer: unexpected JSON shape"},
  };
  for (const auto& c : failures) {
    Result<ImageResult> failed = decodeImageAnswer(c.body);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.message);
  }
  // Invalid UTF-8 in a long string reads as U+FFFD, as anywhere else.
  Result<ImageResult> lenient = decodeImageAnswer(R"({"data":[{"b64_json":")" + image + "\xff" + R"("}]})");
  ASSERT_TRUE(lenient.ok()) << lenient.error().message;
  EXPECT_EQ(lenient->B64JSON, image + "\xef\xbf\xbd");
}

}  // namespace
}  // namespace nusk
