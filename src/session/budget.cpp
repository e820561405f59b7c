#include "session/budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nusk {

Budget::Budget(std::optional<double> maxCost, std::optional<double> maxCostDay, Ledger ledger)
    : maxCost_(maxCost), maxCostDay_(maxCostDay) {
  if (maxCostDay_) ledger_.emplace(std::move(ledger));
}

Result<Budget::Admission> Budget::admit(const std::function<Bound(double remaining)>& bound) {
  Admission admission;
  const double sessionLeft = maxCost_ ? *maxCost_ - sessionSpent_ : std::numeric_limits<double>::infinity();
  // Decided with the day's total in hand, under the ledger's lock when there is one.
  const auto decide = [&](double daySpent) -> std::optional<double> {
    const double dayLeft = maxCostDay_ ? *maxCostDay_ - daySpent : std::numeric_limits<double>::infinity();
    const double left = std::min(sessionLeft, dayLeft);
    admission.bound = bound(std::isfinite(left) ? left : std::numeric_limits<double>::max());
    const double worst = admission.bound.worstCase;
    if (maxCost_ && worst > sessionLeft) {
      admission.refusal = refusalLine(worst, sessionLeft, Limit::Session, *maxCost_);
      return std::nullopt;
    }
    if (maxCostDay_ && worst > dayLeft) {
      admission.refusal = refusalLine(worst, dayLeft, Limit::Day, *maxCostDay_);
      return std::nullopt;
    }
    admission.admitted = true;
    return worst;
  };
  if (ledger_) {
    Result<std::string> id = ledger_->reserve(decide);
    if (!id) return id.error();
    admission.reservation = *id;
  } else {
    decide(0);
  }
  if (admission.admitted && isLimited()) sessionSpent_ += admission.bound.worstCase;
  return admission;
}

Status Budget::settle(Admission& admission, double cost) {
  if (!admission.admitted) return ok();
  if (isLimited()) sessionSpent_ += cost - admission.bound.worstCase;
  admission.admitted = false;  // settled once
  if (!ledger_ || admission.reservation.empty()) return ok();
  return ledger_->settle(admission.reservation, cost);
}

Result<std::optional<double>> Budget::today() {
  if (!ledger_) return std::optional<double>();
  Result<double> total = ledger_->total();
  if (!total) return total.error();
  return std::optional<double>(*total);
}

bool hasKnownPrice(const ModelInfo* info) {
  return info && info->ID != kDefaultModel && info->InputPrice && info->OutputPrice;
}

Result<Budget::Admission> admitChat(Budget& budget, std::string_view model, const ModelInfo* info,
                                    std::string_view body) {
  if (!budget.isLimited()) {
    Budget::Admission admission;
    admission.admitted = true;
    return admission;
  }
  if (!hasKnownPrice(info)) {
    Budget::Admission refused;
    refused.refusal = unknownPriceLine(model);
    return refused;
  }
  BoundInput input;
  input.promptTokens = promptTokenBound(measureBody(body));
  input.inputPrice = *info->InputPrice;
  input.outputPrice = *info->OutputPrice;
  input.contextLength = info->ContextLength;
  return budget.admit([&input](double remaining) {
    input.remaining = remaining;
    return requestBound(input);
  });
}

std::vector<std::string> Budget::takeNotes() { return ledger_ ? ledger_->takeNotes() : std::vector<std::string>{}; }

}  // namespace nusk
