#include "session/spending.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(Spending, DataAddressesAreToldApartFromText) {
  const std::string body = R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},)"
                           R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}],"model":"m"})";
  const BodySize size = measureBody(body);
  EXPECT_EQ(size.dataParts, 1u);
  EXPECT_EQ(size.dataBytes, std::string("data:image/png;base64,AAAA").size());
  EXPECT_EQ(size.textBytes + size.dataBytes, body.size());
  EXPECT_EQ(promptTokenBound(size), body.size());
  EXPECT_EQ(promptTokenEstimate(size), size.textBytes / 4);
  EXPECT_EQ(measureBody("{\"a\":\"x\"}").dataParts, 0u);
  // A body cut inside an address still counts every byte once.
  EXPECT_EQ(promptTokenBound(measureBody("{\"u\":\"data:abc")), 14u);
}

TEST(Spending, TheBoundOfARequest) {
  const struct {
    const char* name;
    BoundInput input;
    std::int64_t completion;
    double worst;
    bool fits;
  } cases[] = {
      // 1,000 prompt tokens at $3/M is $0.003; the model's 4,000 at $15/M is $0.06.
      {"the model's maximum, the budget to spare", {1000, 3, 15, 4000, 200000, false, 10}, 4000, 0.063, true},
      // $0.033 after the prompt buys 2,200 tokens at $15/M.
      {"the budget cuts the allowance", {1000, 3, 15, 4000, 200000, false, 0.0360001}, 2200, 0.036, true},
      {"no maximum: the context less the prompt", {1000, 3, 15, std::nullopt, 5000, false, 10}, 4000, 0.063, true},
      {"no maximum and no context: what the budget buys", {0, 3, 15, std::nullopt, 0, false, 0.015}, 1000, 0.015, true},
      {"the prompt alone passes the budget", {1000000, 3, 15, 4000, 2000000, false, 2}, 1, 3.000015, false},
      {"a reasoning model gets 1,024 at least", {1000, 3, 15, 4000, 200000, true, 0.01}, 1024, 0.01836, false},
      {"a reasoning model with room", {1000, 3, 15, 4000, 200000, true, 0.02}, 1133, 0.019995, true},
      {"free output", {1000, 3, 0, 4000, 200000, false, 1}, 4000, 0.003, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bound bound = requestBound(c.input);
    EXPECT_EQ(bound.completionTokens, c.completion);
    EXPECT_NEAR(bound.worstCase, c.worst, 1e-12);
    EXPECT_EQ(bound.fits, c.fits);
  }
}

TEST(Spending, RefusalLines) {
  EXPECT_EQ(refusalLine(9.87004, 1.99999, Limit::Session, 2),
            "not sent: this request could cost up to $9.8701; the session limit leaves $1.9999 (max_cost $2)");
  EXPECT_EQ(refusalLine(0.5, -0.25, Limit::Day, 0.75),
            "not sent: this request could cost up to $0.5000; today's limit leaves $0.0000 (max_cost_day $0.75)");
  EXPECT_EQ(unknownPriceLine("openrouter/auto"),
            "not sent: the price of openrouter/auto is not known, so a spending limit cannot hold; choose a model "
            "with a listed price");
}

}  // namespace
}  // namespace nusk
