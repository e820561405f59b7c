#include "service/image_request.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(ImageRequestBody, ReferencesOnlyWhenThereAreAny) {
  EXPECT_EQ(imageRequestBody("google/gemini-2.5-flash-image", "a red bicycle", {}),
            R"({"model":"google/gemini-2.5-flash-image","prompt":"a red bicycle","output_format":"png"})");
  EXPECT_EQ(imageRequestBody("m", "", {ContentPart::text("n.txt:\nx"), ContentPart::image("data:image/png;base64,iVBORw0KGgo=")}),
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

}  // namespace
}  // namespace nusk
