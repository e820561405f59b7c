#include "models/variants.h"

#include <gtest/gtest.h>

#include <optional>

#include "models/model_list.h"

namespace nusk {
namespace {

class Variants : public ::testing::Test {
 protected:
  void SetUp() override {
    setListedModels([this] { return &list_; });
  }
  void TearDown() override { setListedModels({}); }

  ModelList list_{std::vector<ListedRow>{
      {"vendor/base", "Vendor", 0.1, 0.4, 8192, "text"},
      {"vendor/base:free", "Vendor", 0, 0, 4096, "text"},
      {"art/painter", "Art", 0.3, 2.5, 0, "image"},
  }};
};

struct Expected {
  const char* id;
  std::optional<double> input;
  std::optional<double> output;
  std::int64_t context;
  const char* type;
};

TEST_F(Variants, EachSuffixTakesTheBaseRowsContextAndItsPricesUnlessItPicksTheEndpoint) {
  const std::optional<double> varies;
  for (const Expected& e : {
           Expected{"openai/gpt-5.5:nitro", varies, varies, 1050000, "text"},
           Expected{"openai/gpt-5.5:floor", varies, varies, 1050000, "text"},
           Expected{"openai/gpt-5.5:exacto", varies, varies, 1050000, "text"},
           Expected{"openai/gpt-5.5:thinking", 5, 30, 1050000, "text"},
           Expected{"openai/gpt-5.5:free", 5, 30, 1050000, "text"},
           Expected{"openai/gpt-5.5:extended", 5, 30, 1050000, "text"},
           Expected{"openai/gpt-5.5:online", 5, 30, 1050000, "text"},
           Expected{"vendor/base:thinking", 0.1, 0.4, 8192, "text"},
           Expected{"vendor/base:nitro", varies, varies, 8192, "text"},
           // The list's own row for an identifier with a suffix is that row.
           Expected{"vendor/base:free", 0, 0, 4096, "text"},
           // A variant on a listed variant row.
           Expected{"vendor/base:free:nitro", varies, varies, 4096, "text"},
           Expected{"art/painter:floor", varies, varies, 0, "image"},
           // Presets: prices vary, the context is the model's before "@preset/", or none.
           Expected{"@preset/my-team_1.2", varies, varies, 0, "text"},
           Expected{"vendor/base@preset/fast", varies, varies, 8192, "text"},
           Expected{"openai/gpt-5.5:thinking@preset/fast", varies, varies, 1050000, "text"},
       }) {
    const ModelInfo* row = findModel(e.id);
    ASSERT_NE(row, nullptr) << e.id;
    EXPECT_EQ(row->ID, e.id);
    EXPECT_EQ(row->InputPrice, e.input) << e.id;
    EXPECT_EQ(row->OutputPrice, e.output) << e.id;
    EXPECT_EQ(row->ContextLength, e.context) << e.id;
    EXPECT_EQ(row->Type, e.type) << e.id;
    EXPECT_EQ(findModel(e.id), row) << "made once: " << e.id;
  }
}

TEST_F(Variants, UnknownBasesAndOtherSuffixesAreRefused) {
  for (const char* id :
       {"vendor/unknown:nitro", "openai/gpt-5.5:turbo", "openai/gpt-5.5:", ":nitro", "openai/gpt-5.5:NITRO",
        "openai/gpt-5.5:nitro:nitro:nitro", "vendor/unknown@preset/fast", "@preset/", "@preset/a b",
        "openai/gpt-5.5@preset/", "openai/gpt-5.5@preset/x/y", "OpenAI/gpt-5.5:nitro"}) {
    EXPECT_EQ(findModel(id), nullptr) << id;
  }
  EXPECT_EQ(findModelAsWritten("openai/gpt-5.5:nitro"), nullptr);
}

TEST(ModelForRequest, OnlyOnlineIsSentAsItsBase) {
  EXPECT_EQ(modelForRequest("openai/gpt-5.5:online"), "openai/gpt-5.5");
  EXPECT_TRUE(modelAsksForWebSearch("openai/gpt-5.5:online"));
  for (const char* id : {"openai/gpt-5.5:nitro", "openai/gpt-5.5:free", "@preset/x", "openai/gpt-5.5", ":online"}) {
    EXPECT_EQ(modelForRequest(id), id);
    EXPECT_FALSE(modelAsksForWebSearch(id)) << id;
  }
}

TEST_F(Variants, TabOffersTheSuffixesAfterAKnownIdentifierAndAColon) {
  const std::vector<std::string> all{"vendor/base:nitro",    "vendor/base:floor", "vendor/base:exacto",
                                     "vendor/base:thinking", "vendor/base:free",  "vendor/base:extended",
                                     "vendor/base:online"};
  EXPECT_EQ(variantCompletions("vendor/base:", findModelAsWritten), all);
  EXPECT_EQ(variantCompletions("vendor/base:th", findModelAsWritten), all);
  EXPECT_EQ(variantCompletions("openai/gpt-5.5:", findModelAsWritten).front(), "openai/gpt-5.5:nitro");
  for (const char* typed : {"vendor/base", "vendor/bas:", "vendor/unknown:", ":", ""}) {
    EXPECT_TRUE(variantCompletions(typed, findModelAsWritten).empty()) << typed;
  }
}

}  // namespace
}  // namespace nusk
