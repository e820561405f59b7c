#include "session/budget.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/temp_dir.h"

namespace nusk {
namespace {

Bound boundOf(double remaining, std::uint64_t prompt, double in, double out, std::int64_t maxOut) {
  return requestBound(BoundInput{prompt, in, out, maxOut, 1000000, false, remaining});
}

TEST(Budget, TheSessionLimitRefusesWhatCouldPassIt) {
  Budget budget(1.0, std::nullopt, Ledger("", ""));
  // Each request could cost $0.40 ($0.10 of it the prompt); two cost $0.45 each, and the prompt of
  // a third alone takes all that is left.
  const auto bound = [](double remaining) { return boundOf(remaining, 100000, 1, 1, 300000); };
  for (int turn = 0; turn < 2; ++turn) {
    Result<Budget::Admission> admitted = budget.admit(bound);
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(admitted->admitted) << turn;
    EXPECT_EQ(admitted->bound.completionTokens, 300000);
    ASSERT_TRUE(budget.settle(*admitted, 0.45));
  }
  EXPECT_DOUBLE_EQ(budget.sessionSpent(), 0.9);
  Result<Budget::Admission> third = budget.admit(bound);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->admitted);
  EXPECT_EQ(third->refusal,
            "not sent: this request could cost up to $0.1001; the session limit leaves $0.1000 (max_cost $1)");
  EXPECT_DOUBLE_EQ(budget.sessionSpent(), 0.9);
}

TEST(Budget, WhatIsLeftCutsTheAllowance) {
  Budget budget(1.0, std::nullopt, Ledger("", ""));
  const auto bound = [](double remaining) { return boundOf(remaining, 100000, 1, 1, 300000); };
  Result<Budget::Admission> first = budget.admit(bound);
  ASSERT_TRUE(first && first->admitted);
  ASSERT_TRUE(budget.settle(*first, 0.7));
  Result<Budget::Admission> second = budget.admit(bound);
  ASSERT_TRUE(second && second->admitted);
  // $0.30 left, $0.10 of it for the prompt: $0.20 of output.
  EXPECT_EQ(second->bound.completionTokens, 200000);
}

TEST(Budget, WithoutALimitEverythingIsAdmittedAndNothingKept) {
  Budget budget;
  Result<Budget::Admission> admitted = budget.admit([](double remaining) { return boundOf(remaining, 10, 1, 1, 10); });
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->admitted);
  EXPECT_TRUE(admitted->reservation.empty());
  EXPECT_FALSE(budget.isLimited());
  EXPECT_FALSE(budget.today()->has_value());
}

// Random prices, limits and reported costs, each cost within what its tokens pay at the prices
// of the bound: no day's ledger ever passes its limit, and no run its own.
TEST(Budget, ARandomThousandRequestsNeverPassALimit) {
  testing::TempDir dir("nusk-budget-");
  std::mt19937_64 random(20270103);
  std::uniform_real_distribution<double> unit(0, 1);
  int sent = 0;
  int refused = 0;
  std::optional<Budget> budget;
  double dayLimit = 0;
  double runLimit = 0;
  int day = 0;
  for (int request = 0; request < 1000; ++request) {
    if (request % 50 == 0) {  // a new run, now and then on a new day with new limits
      if (request % 200 == 0) {
        ++day;
        dayLimit = 0.05 + unit(random) * 10;
      }
      runLimit = 0.05 + unit(random) * 5;
      budget.emplace(runLimit, dayLimit, Ledger(dir.file("spending"), "2027-01-" + std::to_string(10 + day)));
    }
    const double in = unit(random) * 20;
    const double out = unit(random) * 30;
    const auto prompt = static_cast<std::uint64_t>(unit(random) * 40000);
    const auto maxOut = static_cast<std::int64_t>(1 + unit(random) * 64000);
    const bool reasons = unit(random) < 0.3;
    Result<Budget::Admission> admitted = budget->admit([&](double remaining) {
      return requestBound(BoundInput{prompt, in, out, maxOut, 400000, reasons, remaining});
    });
    ASSERT_TRUE(admitted) << admitted.error().message;
    if (!admitted->admitted) {
      ++refused;
      continue;
    }
    ++sent;
    // The reply uses some of the prompt bound and of the allowance; one in ten fails or is
    // cancelled and stays at its worst case.
    const double promptUsed = static_cast<double>(prompt) * unit(random) / 4;
    const double outUsed = static_cast<double>(admitted->bound.completionTokens) * unit(random);
    const double cost = (promptUsed * in + outUsed * out) / 1e6;
    if (unit(random) >= 0.1) {
      ASSERT_TRUE(budget->settle(*admitted, cost));
    }
    const Result<std::optional<double>> today = budget->today();
    ASSERT_TRUE(today);
    ASSERT_LE(**today, dayLimit + 1e-9) << "request " << request;
    ASSERT_LE(budget->sessionSpent(), runLimit + 1e-9) << "request " << request;
  }
  // Both ways were taken often enough for the test to mean something.
  EXPECT_GT(sent, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace nusk
