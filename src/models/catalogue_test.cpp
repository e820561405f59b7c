#include "models/catalogue.h"

#include <gtest/gtest.h>

#include "models/model_list.h"

namespace nusk {
namespace {

TEST(FindModel, ExactIdentifierOnly) {
  const ModelInfo* row = findModel("openrouter/auto");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row - models().data(), 16);
  for (const char* id : {"OpenRouter/auto", " openrouter/auto", "openrouter/auto ", ""}) {
    EXPECT_EQ(findModel(id), nullptr) << id;
  }
  EXPECT_EQ(findModel("google/gemini-3.1-flash-image")->Type, "image");
}

TEST(ShowModels, PrintsTheAlignedCatalogue) {
  const std::string expected =
      "MODEL                            PROVIDER     TYPE   INPUT $/1M  OUTPUT $/1M  CONTEXT\n"
      "anthropic/claude-opus-4.7        Anthropic    text   $5          $25          1,000,000\n"
      "anthropic/claude-opus-4.8        Anthropic    text   $5          $25          1,000,000\n"
      "anthropic/claude-opus-5          Anthropic    text   $5          $25          1,000,000\n"
      "anthropic/claude-sonnet-4.6      Anthropic    text   $3          $15          1,000,000\n"
      "anthropic/claude-sonnet-5        Anthropic    text   $2          $10          1,000,000\n"
      "deepseek/deepseek-v4-flash-0731  DeepSeek     text   $0.1        $0.2         1,048,576\n"
      "deepseek/deepseek-v4-pro         DeepSeek     text   $0.435      $0.87        1,048,576\n"
      "google/gemini-3.5-flash          Google       text   $1.5        $9           1,048,576\n"
      "google/gemini-3.6-flash          Google       text   $1.5        $7.5         1,000,000\n"
      "google/gemma-4-31b-it            Google       text   $0.12       $0.35        262,000\n"
      "moonshotai/kimi-k2.6             Moonshot AI  text   $0.66       $3.41        262,000\n"
      "moonshotai/kimi-k3               Moonshot AI  text   $3          $15          1,000,000\n"
      "openai/gpt-5.5                   OpenAI       text   $5          $30          1,050,000\n"
      "openai/gpt-5.6-luna              OpenAI       text   $1          $6           1,000,000\n"
      "openai/gpt-5.6-terra             OpenAI       text   $2.5        $15          1,000,000\n"
      "openai/gpt-5.6-sol               OpenAI       text   $5          $30          1,000,000\n"
      "openrouter/auto                  OpenRouter   text   varies      varies       1,000,000\n"
      "perplexity/sonar                 Perplexity   text   $1          $1           127,000\n"
      "qwen/qwen3.6-27b                 Alibaba      text   $0.285      $2.4         262,000\n"
      "z-ai/glm-5.2                     Z.ai         text   $0.93       $3           1,000,000\n"
      "google/gemini-2.5-flash-image    Google       image  $0.3        $2.5         33,000\n"
      "google/gemini-3.1-flash-image    Google       image  $0.5        $3           131,000\n";
  EXPECT_EQ(modelsTable(), expected);
}

TEST(ModelNameCompletions, ReturnsAFreshListInCatalogueOrder) {
  std::vector<std::string> ids = modelNameCompletions();
  ASSERT_EQ(ids.size(), 22u);
  EXPECT_EQ(ids.front(), "anthropic/claude-opus-4.7");
  EXPECT_EQ(ids.back(), "google/gemini-3.1-flash-image");
  ids[0] = "changed";
  EXPECT_EQ(modelNameCompletions()[0], "anthropic/claude-opus-4.7");
}

// The catalogue joined with a list handed in from above, for one test.
class WithListedModels : public ::testing::Test {
 protected:
  void SetUp() override {
    setListedModels([this] {
      ++asked_;
      return &list_;
    });
  }
  void TearDown() override { setListedModels({}); }

  ModelList list_{std::vector<ListedRow>{
      {"openrouter/auto", "Listed", std::nullopt, std::nullopt, 2000000, "text"},
      {"vendor/new-Model", "Vendor", 0.1, 0.4, 8192, "text"},
      {"z/no-context", "Z", 30, std::nullopt, 0, "text"},
      {"art/painter", "Art", std::nullopt, std::nullopt, 0, "image"},
  }};
  int asked_ = 0;
};

TEST_F(WithListedModels, BuiltInRowsFirstThenTheListOnlyWhenTheyMiss) {
  EXPECT_EQ(findModel("openrouter/auto"), &models()[16]);
  EXPECT_EQ(asked_, 0);
  const ModelInfo* row = findModel("vendor/new-Model");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Provider, "Vendor");
  EXPECT_EQ(row->ContextLength, 8192);
  EXPECT_EQ(findModel("art/painter")->Type, "image");
  EXPECT_EQ(findModel("vendor/new-model"), nullptr);
  EXPECT_EQ(asked_, 3);
}

TEST_F(WithListedModels, TableShowsVaryingPricesAndUnknownContexts) {
  EXPECT_EQ(modelsTable(list_.rows()),
            "MODEL             PROVIDER  TYPE   INPUT $/1M  OUTPUT $/1M  CONTEXT\n"
            "art/painter       Art       image  varies      varies       -\n"
            "openrouter/auto   Listed    text   varies      varies       2,000,000\n"
            "vendor/new-Model  Vendor    text   $0.1        $0.4         8,192\n"
            "z/no-context      Z         text   $30         varies       -\n");
  EXPECT_EQ(modelsTable({}), "MODEL  PROVIDER  TYPE  INPUT $/1M  OUTPUT $/1M  CONTEXT\n");
}

TEST_F(WithListedModels, MatchingIgnoresCaseAndPutsBuiltInRowsFirst) {
  auto ids = [](std::string_view word) {
    std::vector<std::string_view> found;
    for (const ModelInfo& m : modelsMatching(word)) found.push_back(m.ID);
    return found;
  };
  using Ids = std::vector<std::string_view>;
  EXPECT_EQ(ids("NEW-m"), (Ids{"vendor/new-Model"}));
  EXPECT_EQ(ids("AUTO"), (Ids{"openrouter/auto"}));  // once: the built-in row
  EXPECT_EQ(ids("R/"), (Ids{"openrouter/auto", "vendor/new-Model"}));
  EXPECT_EQ(ids("image"), (Ids{"google/gemini-2.5-flash-image", "google/gemini-3.1-flash-image"}));
  // Built-in rows in catalogue order, then the listed one although it sorts first.
  EXPECT_EQ(ids("ER"), (Ids{"openai/gpt-5.6-terra", "openrouter/auto", "perplexity/sonar", "art/painter"}));
  EXPECT_EQ(ids("nothing-like-it"), Ids{});
  EXPECT_EQ(modelsMatching("").size(), 22u + 3u);
}

TEST_F(WithListedModels, CompletionsOfferListedIdentifiersAfterTheCatalogue) {
  std::vector<std::string> ids = modelNameCompletions();
  ASSERT_EQ(ids.size(), 25u);
  EXPECT_EQ(ids[21], "google/gemini-3.1-flash-image");
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 22, ids.end()),
            (std::vector<std::string>{"art/painter", "vendor/new-Model", "z/no-context"}));
}

}  // namespace
}  // namespace nusk
