#include "session/budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/variants.h"
#include "service/chat_request.h"

namespace nusk {
namespace {

// More than "max_completion_tokens" and "provider.max_price" take in a body.
constexpr std::uint64_t kLimitMembersBytes = 256;

// The service's web-search engine: dollars per result.
constexpr double kEngineResultPrice = 4.0 / 1000;

// Providers whose models search with their own tool, billed at their own price.
constexpr std::string_view kNativeSearchProviders[] = {"anthropic/", "openai/", "perplexity/", "x-ai/"};

}  // namespace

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

std::optional<double> webSearchPrice(std::string_view model, const ModelInfo* info) {
  if (info && info->WebSearchPrice) return info->WebSearchPrice;
  // A model chosen with ":online" has the price of the row it is asked for by.
  if (const ModelInfo* asked = findModel(modelForRequest(model)); asked && asked->WebSearchPrice) {
    return asked->WebSearchPrice;
  }
  for (std::string_view provider : kNativeSearchProviders) {
    if (model.starts_with(provider)) return std::nullopt;
  }
  return kEngineResultPrice * kWebSearchResults;
}

std::int64_t contextOf(const ModelInfo* info) {
  if (!info) return 0;
  return info->TopContextLength > 0 ? info->TopContextLength : info->ContextLength;
}

Result<Budget::Admission> admitChat(Budget& budget, std::string_view model, const ModelInfo* info, std::string& body,
                                    std::uint64_t attachedBytes) {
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
  // The searches the request allows, each at its price.
  double searches = 0;
  if (body.find(R"("tools":[{"type":"openrouter:web_search")") != std::string::npos) {
    const std::optional<double> price = webSearchPrice(model, info);
    if (!price) {
      Budget::Admission refused;
      refused.refusal = modelAsksForWebSearch(model) ? webSearchPriceLine(model) : webSearchOnPriceLine(model);
      return refused;
    }
    searches = *price * kWebSearchUses;
  }
  // Pages read by a paid PDF engine are billed by the page, which nothing here counts.
  if (body.find(R"("plugins":[{"id":"file-parser","pdf":{"engine":"mistral-ocr"}}])") != std::string::npos &&
      body.find(R"({"type":"file",)") != std::string::npos) {
    Budget::Admission refused;
    refused.refusal = pdfEnginePriceLine("mistral-ocr");
    return refused;
  }
  BoundInput input;
  // The members the limits add to the body count too.
  input.promptTokens = promptTokenBound(measureBody(body)) + attachedBytes + kLimitMembersBytes;
  // The highest tier: a long prompt may be billed at it.
  input.inputPrice = std::max(*info->InputPrice, info->TopInputPrice.value_or(0));
  input.outputPrice = std::max(*info->OutputPrice, info->TopOutputPrice.value_or(0));
  input.maxCompletionTokens = info->MaxCompletionTokens;
  input.contextLength = contextOf(info);
  input.reasons = info->Reasons;
  Result<Budget::Admission> admitted = budget.admit([&input, searches](double remaining) {
    input.remaining = remaining - searches;
    Bound bound = requestBound(input);
    bound.worstCase += searches;
    bound.fits = bound.worstCase <= remaining;
    return bound;
  });
  if (admitted && admitted->admitted) {
    addSpendingLimits(body, admitted->bound.completionTokens, MaxPrice{input.inputPrice, input.outputPrice});
  }
  return admitted;
}

std::vector<std::string> Budget::takeNotes() { return ledger_ ? ledger_->takeNotes() : std::vector<std::string>{}; }

}  // namespace nusk
