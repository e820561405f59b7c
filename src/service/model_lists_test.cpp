#include "service/model_lists.h"

#include <gtest/gtest.h>

#include "base/json_depth.h"

namespace nusk {
namespace {

// The real shapes of the two lists (one row each, as the service sends them).
constexpr std::string_view kTextList =
    R"({"data":[{"id":"openai/gpt-4","canonical_slug":"openai/gpt-4","name":"OpenAI: GPT-4","created":1692901234,
  "description":"…","context_length":8192,
  "architecture":{"modality":"text->text","input_modalities":["text"],"output_modalities":["text"],"tokenizer":"GPT","instruct_type":null},
  "pricing":{"prompt":"0.00003","completion":"0.00006","request":"0","image":"0","web_search":"0","internal_reasoning":"0"},
  "top_provider":{"context_length":8192,"max_completion_tokens":4096,"is_moderated":true},
  "per_request_limits":null,"supported_parameters":["temperature","top_p","max_tokens"]}]})";
constexpr std::string_view kImageList =
    R"({"data":[{"id":"bytedance-seed/seedream-4.5","name":"Seedream 4.5","created":1692901234,"description":"A text-to-image model.",
  "architecture":{"input_modalities":["text"],"output_modalities":["image"]},
  "endpoints":"/api/v1/images/models/bytedance-seed/seedream-4.5/endpoints",
  "supported_parameters":{"resolution":{"type":"enum","values":["1K","2K","4K"]}},"supports_streaming":false}]})";

TEST(DecodeModelList, TheHighestTierOfThePricesAndItsWayThroughTheCache) {
  const std::string list =
      R"({"data":[{"id":"t/m","pricing":{"prompt":"0.000003","completion":"0.000015","overrides":[)"
      R"({"min_prompt_tokens":200000,"prompt":"0.000006","completion":"0.0000225"},{"prompt":"0.000004"},7,)"
      R"({"completion":5}]}},{"id":"u/n","pricing":{"prompt":"0.000001","overrides":[{"prompt":"x"},{"prompt":"0.1"}]}}]})";
  Result<std::vector<ListedModel>> rows = decodeModelList(list);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].TierPromptPrice, std::optional<std::string>("0.000006"));
  EXPECT_EQ((*rows)[0].TierCompletionPrice, std::optional<std::string>("0.0000225"));
  // A price that cannot be read is kept as the highest: it is the one that varies.
  EXPECT_EQ((*rows)[1].TierPromptPrice, std::optional<std::string>("x"));
  EXPECT_FALSE((*rows)[1].TierCompletionPrice.has_value());
  Result<std::vector<ListedModel>> back = decodeModelList(encodeModelList(*rows));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *rows);
}

TEST(DecodeModelList, ReadsTheServicesShapes) {
  Result<std::vector<ListedModel>> text = decodeModelList(kTextList);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, (std::vector<ListedModel>{{"openai/gpt-4",
                                              "OpenAI: GPT-4",
                                              8192,
                                              "0.00003",
                                              "0.00006",
                                              {{"text"}},
                                              {{"temperature", "top_p", "max_tokens"}},
                                              {{"text"}},
                                              std::nullopt,
                                              std::nullopt,
                                              std::nullopt,
                                              8192,
                                              4096,
                                              "0"}}));

  Result<std::vector<ListedModel>> image = decodeModelList(kImageList);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(*image, (std::vector<ListedModel>{
                        {"bytedance-seed/seedream-4.5", "Seedream 4.5", {}, {}, {}, {{"text"}}, {}, {{"image"}}}}));
  // Names that are not strings are left out; a list that is not one is none.
  Result<std::vector<ListedModel>> odd =
      decodeModelList(R"({"data":[{"id":"a/x","architecture":{"input_modalities":["text",1,null,"file"]}},)"
                      R"({"id":"b/y","architecture":{"input_modalities":"text"}},{"id":"c/z","architecture":[]}]})");
  ASSERT_TRUE(odd) << odd.error().message;
  EXPECT_EQ(*odd, (std::vector<ListedModel>{{"a/x", "", {}, {}, {}, {{"text", "file"}}},
                                            {"b/y", "", {}, {}, {}, {}},
                                            {"c/z", "", {}, {}, {}, {}}}));
}

TEST(DecodeModelList, SkipsRowsWithoutAnIdentifierAndForgetsWronglyTypedFields) {
  Result<std::vector<ListedModel>> rows = decodeModelList(R"({"data":[
    {"name":"no id"}, {"id":null}, {"id":""}, {"id":7}, "a/string", null, [],
    {"id":"a/null-context","context_length":null,"pricing":{"prompt":"-1","completion":null}},
    {"id":"b/odd-types","name":5,"context_length":"8192","pricing":{"prompt":0.1,"completion":"0.2"},
     "supported_parameters":["tools",3,null,"reasoning"]},
    {"id":"c/bad-numbers","context_length":0,"pricing":"free","supported_parameters":"tools",
     "architecture":{"output_modalities":"image"}},
    {"id":"d/more","context_length":-5,"architecture":{"output_modalities":["image",1,"text"]}},
    {"id":"e/float","context_length":8192.5,"pricing":[]}
  ],"more":true})");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<ListedModel>{
                       {"a/null-context", "", {}, "-1", {}},
                       {"b/odd-types", "", {}, {}, "0.2", {}, {{"tools", "reasoning"}}},
                       {"c/bad-numbers", "", {}, {}, {}},
                       {"d/more", "", {}, {}, {}, {}, {}, {{"image", "text"}}},
                       {"e/float", "", {}, {}, {}},
                   }));
}

// One odd character in a row does not cost the list: invalid UTF-8 and unpaired surrogate escapes
// read as U+FFFD, as everywhere else, and only rows without a usable identifier are left out.
TEST(DecodeModelList, ReadsInvalidUtf8AndLoneSurrogatesAsReplacementCharacters) {
  Result<std::vector<ListedModel>> rows = decodeModelList(
      "{\"data\":[{\"id\":\"a/first\",\"description\":\"caf\xe9 \\ud800 \\udc00x\",\"name\":\"A \\ud83d\\ude00\"},"
      "{\"id\":\"b/bad-name\",\"name\":\"B\xff\xfe\",\"pricing\":{\"prompt\":\"1\\udfff\"}},"
      "{\"id\":\"c/\xc3\",\"context_length\":5},{\"name\":\"\\ud800 no id\"}]}");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<ListedModel>{
                       {"a/first", "A \xf0\x9f\x98\x80", {}, {}, {}},
                       {"b/bad-name", "B\xef\xbf\xbd\xef\xbf\xbd", {}, "1\xef\xbf\xbd", {}},
                       {"c/\xef\xbf\xbd", "", 5, {}, {}},
                   }));
  // Outside strings a bad byte is still a syntax error.
  EXPECT_EQ(decodeModelList("{\"data\":[]\xff}").error().message, "decoding the model list: invalid JSON");
}

TEST(DecodeModelList, AnythingButAnObjectWithADataArrayFails) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "decoding the model list: invalid JSON"},
      {"<html>busy</html>", "decoding the model list: invalid JSON"},
      {R"({"data":[})", "decoding the model list: invalid JSON"},
      {R"({"data":[]} trailing)", "decoding the model list: invalid JSON"},
      {"[]", "decoding the model list: unexpected JSON shape"},
      {"{}", "decoding the model list: unexpected JSON shape"},
      {"null", "decoding the model list: unexpected JSON shape"},
      {R"({"data":null})", "decoding the model list: unexpected JSON shape"},
      {R"({"data":{"id":"x/y"}})", "decoding the model list: unexpected JSON shape"},
      {R"({"error":{"message":"no"}})", "decoding the model list: unexpected JSON shape"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    Result<std::vector<ListedModel>> rows = decodeModelList(body);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, message);
  }
  Result<std::vector<ListedModel>> empty = decodeModelList(R"({"data":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Nesting deeper than any reader of outside JSON takes is refused before a document is built,
// even in a field that is never read.
TEST(DecodeModelList, NestingTooDeepIsRefused) {
  auto withNesting = [](std::size_t depth) {  // inside the list's object and its "x"
    return "{\"data\":[{\"id\":\"a/b\"}],\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  Result<std::vector<ListedModel>> deepest = decodeModelList(withNesting(kMaxJsonDepth));
  ASSERT_TRUE(deepest) << deepest.error().message;
  EXPECT_EQ(deepest->size(), 1u);
  Result<std::vector<ListedModel>> deeper = decodeModelList(withNesting(kMaxJsonDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message, "decoding the model list: invalid JSON");
}

TEST(EncodeModelList, OneRowALineThatReadsBackTheSame) {
  const std::vector<ListedModel> rows{
      {"openai/gpt-4", "OpenAI: GPT-4", 8192, "0.00003", "0.00006", std::vector<std::string>{"text", "audio"}},
      {"x/only-id", "", {}, {}, {}, {}},
      {"y/one-price", "Y: \"quoted\" <name>", {}, {}, "0.1", {}},
  };
  const std::string text = encodeModelList(rows);
  EXPECT_EQ(
      text,
      "{\"data\":[\n"
      R"({"id":"openai/gpt-4","name":"OpenAI: GPT-4","context_length":8192,"pricing":{"prompt":"0.00003","completion":"0.00006"},)"
      R"("architecture":{"input_modalities":["text","audio"]}},)"
      "\n"
      R"({"id":"x/only-id"},)"
      "\n"
      R"({"id":"y/one-price","name":"Y: \"quoted\" \u003cname\u003e","pricing":{"completion":"0.1"}}]})");
  Result<std::vector<ListedModel>> back = decodeModelList(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rows);
  EXPECT_EQ(encodeModelList({}), "{\"data\":[]}");
}

}  // namespace
}  // namespace nusk
