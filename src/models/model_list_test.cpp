#include "models/model_list.h"

#include <gtest/gtest.h>

#include "base/numbers.h"

namespace nusk {
namespace {

TEST(PricePerMillion, MovesTheDecimalPointBeforeReadingTheNumber) {
  const struct {
    std::string_view perToken;
    std::optional<double> perMillion;
    std::string_view shown;  // "$%g" of the result, "" for none
  } cases[] = {
      // A product would give 0.09999999999999999 here.
      {"0.0000001", 0.1, "0.1"},
      {"0.00003", 30, "30"},
      {"0.000015", 15, "15"},
      {"0.0000025", 2.5, "2.5"},
      {"0.00000435", 4.35, "4.35"},
      {"0.000000075", 0.075, "0.075"},
      {"0.0000000001", 0.0001, "0.0001"},
      {"0.00000000001", 0.00001, "1e-05"},
      {"0.0012345678", 1234.5678, "1234.5678"},
      {"1", 1000000, "1e+06"},
      {"0", 0, "0"},
      {"0.0", 0, "0"},
      {"-0", 0, "0"},
      {".5", 500000, "500000"},
      {"5.", 5000000, "5e+06"},
      {"+0.000001", 1, "1"},
      {"1e-7", 0.1, "0.1"},
      {"1.5E-6", 1.5, "1.5"},
      {"3e+0", 3000000, "3e+06"},
      {"1e-400", 0, "0"},
      {"-1", std::nullopt, ""},
      {"-0.0000001", std::nullopt, ""},
      {"", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"-", std::nullopt, ""},
      {"free", std::nullopt, ""},
      {"0.1.2", std::nullopt, ""},
      {" 0.1", std::nullopt, ""},
      {"0.1 ", std::nullopt, ""},
      {"0x10", std::nullopt, ""},
      {"1e", std::nullopt, ""},
      {"1e+", std::nullopt, ""},
      {"1e+-7", std::nullopt, ""},
      {"1e+-400", std::nullopt, ""},
      {"1e400", std::nullopt, ""},
      {"inf", std::nullopt, ""},
      {"nan", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perToken);
    const std::optional<double> got = pricePerMillion(c.perToken);
    ASSERT_EQ(got.has_value(), c.perMillion.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.perMillion);
      EXPECT_EQ(formatG(*got), c.shown);
    }
  }
}

TEST(ProviderName, NameBeforeColonElseIdentifierBeforeSlash) {
  const struct {
    std::string_view name, id, provider;
  } cases[] = {
      {"OpenAI: GPT-4", "openai/gpt-4", "OpenAI"},
      {"Meta: Llama 3: Instruct", "meta/llama", "Meta"},
      {"Seedream 4.5", "bytedance-seed/seedream-4.5", "bytedance-seed"},
      {"", "mistral/large", "mistral"},
      {": untitled", "x/y", "x"},
      {"Ratio:1", "no-slash", "no-slash"},
      {"Bad\tName\x1b: z", "b/z", "Bad Name "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(providerName(c.name, c.id), c.provider);
  }
}

ListedRow row(std::string id, std::string_view type, std::string provider = "P") {
  return ListedRow{std::move(id), std::move(provider), 1, 2, 100, type};
}

TEST(ModelList, SortedByIdentifierOnceEachImageRowsWinning) {
  const ModelList list(
      {row("z/last", "text"), row("a/both", "text", "text row"), row("m/mid", "image"),
       row("a/both", "image", "image row"), row("a/both", "text", "late text row"), row("t/twice", "text", "first"),
       row("t/twice", "text", "second"), row("", "text"), row("c/ctl\x1b[1m", "text"), row("c/del\x7f", "text"),
       row("c/c1\xc2\x9b"
           "1m",
           "text"),
       row("c/raw\x9b"
           "1m",
           "text"),
       row("c/cut\xe2\x80", "text"), row("c/\xc3\xa9t\xc3\xa9", "text"), row("c/fffd\xef\xbf\xbd", "text")});
  std::vector<std::string> ids;
  for (const ModelInfo& m : list.rows()) ids.emplace_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a/both", "c/\xc3\xa9t\xc3\xa9", "m/mid", "t/twice", "z/last"}));

  const ModelInfo* both = list.find("a/both");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->Type, "image");
  EXPECT_EQ(both->Provider, "image row");
  EXPECT_EQ(list.find("t/twice")->Provider, "first");
  for (std::string_view id : {"A/both", "a/both ", "a/bot", "", "zz"}) {
    EXPECT_EQ(list.find(id), nullptr) << id;
  }
  EXPECT_EQ(ModelList().find("a/both"), nullptr);
}

}  // namespace
}  // namespace nusk
