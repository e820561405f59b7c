// The spending limits of one run: max_cost for the run itself, max_cost_day for the day, kept in
// the ledger. A request is admitted only when its worst case fits what both leave, and that is
// decided and reserved in one step under the ledger's lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/catalogue.h"
#include "session/ledger.h"
#include "session/spending.h"

namespace nusk {

class Budget {
 public:
  // No limit: every request is admitted and nothing is kept.
  Budget() = default;
  // `ledger` is used only with a day limit.
  Budget(std::optional<double> maxCost, std::optional<double> maxCostDay, Ledger ledger);

  bool isLimited() const { return maxCost_ || maxCostDay_; }
  bool keepsLedger() const { return maxCostDay_.has_value(); }
  std::optional<double> maxCost() const { return maxCost_; }
  std::optional<double> maxCostDay() const { return maxCostDay_; }
  // What this run has spent or holds reserved.
  double sessionSpent() const { return sessionSpent_; }

  // One request's admission: sent (with the bound it was admitted with and its reservation), or
  // refused with the line that says why.
  struct Admission {
    bool admitted = false;
    Bound bound;
    std::string refusal;
    std::string reservation;  // the ledger's id, empty when none
  };
  // `bound` makes the request's bound from what the tightest limit leaves. Without a limit it is
  // still called, with an unlimited amount, and the request is admitted.
  Result<Admission> admit(const std::function<Bound(double remaining)>& bound);

  // What an admitted request cost after all: its reservation replaced by `cost`.
  Status settle(Admission& admission, double cost);
  // An admitted request whose cost is never known (it failed, or was cancelled before any event)
  // is not settled: its worst case stays counted, here and in the ledger.

  // The day's spending, from the ledger (none without a day limit).
  Result<std::optional<double>> today();

  // The notes of damaged ledger lines read since the last call.
  std::vector<std::string> takeNotes();

 private:
  std::optional<double> maxCost_;
  std::optional<double> maxCostDay_;
  std::optional<Ledger> ledger_;
  double sessionSpent_ = 0;
};

// Whether a limit can hold for the model of `info`: its row gives both prices, and it is not the
// router, whose prices depend on the model it picks.
bool hasKnownPrice(const ModelInfo* info);

// Dollars for one web search made for a reply of the model of `info` (`model` as chosen): the
// price its list row gives, else, for a model whose provider does not search natively (the
// service's own engine searches for it), the documented $4 per 1,000 results at the results a
// search asks for; none when not known.
std::optional<double> webSearchPrice(std::string_view model, const ModelInfo* info);

// The context of the model of `info` in tokens: its top provider's when the list gives one, else
// its own; 0 when unknown.
std::int64_t contextOf(const ModelInfo* info);

// The admission of a chat request with `body` to `model` (its row `info`, or none): without a limit,
// admitted and the body left as it is; with one, refused with unknownPriceLine when the model's
// prices are not known (or with webSearchPriceLine or webSearchOnPriceLine when the body asks for
// web search whose price is not known), else as admit() decides with the bound of the body at the
// model's prices (and its searches, kWebSearchUses at webSearchPrice), and the body admitted carries
// the allowance ("max_completion_tokens") and those prices ("provider.max_price").
// `attachedBytes` are those files read while the body is sent add to it.
Result<Budget::Admission> admitChat(Budget& budget, std::string_view model, const ModelInfo* info, std::string& body,
                                    std::uint64_t attachedBytes = 0);

}  // namespace nusk
