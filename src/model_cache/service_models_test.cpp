#include "model_cache/service_models.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(ListedRows, ProviderPricesContextAndType) {
  ModelLists lists;
  lists.Text = {
      {"openai/gpt-4", "OpenAI: GPT-4", 8192, "0.00003", "0.00006"},
      {"openrouter/auto", "Auto Router", {}, "-1", "-1"},
      {"both/lists", "Both: text", 1000, "0.0000001", "0.0000002"},
      {"cheap/one", "", 128000, "0.000000075", "free"},
  };
  lists.Image = {
      {"bytedance-seed/seedream-4.5", "Seedream 4.5", {}, {}, {}},
      {"both/lists", "Both: image", {}, {}, {}},
  };
  const ModelList list(listedRows(lists));
  const std::string expected =
      "MODEL                        PROVIDER        TYPE   INPUT $/1M  OUTPUT $/1M  CONTEXT\n"
      "both/lists                   Both            image  varies      varies       -\n"
      "bytedance-seed/seedream-4.5  bytedance-seed  image  varies      varies       -\n"
      "cheap/one                    cheap           text   $0.075      varies       128,000\n"
      "openai/gpt-4                 OpenAI          text   $30         $60          8,192\n"
      "openrouter/auto              openrouter      text   varies      varies       -\n";
  EXPECT_EQ(modelsTable(list.rows()), expected);
}

}  // namespace
}  // namespace nusk
