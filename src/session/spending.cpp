#include "session/spending.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/numbers.h"

namespace nusk {

BodySize measureBody(std::string_view body) {
  // A data address runs from "data: to the closing quote; JSON escapes never hold a quote there,
  // as the address is base64 after its header.
  constexpr std::string_view kStart = "\"data:";
  BodySize size;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = body.find(kStart, at);
    if (found == std::string_view::npos) break;
    const std::size_t from = found + 1;
    const std::size_t end = body.find('"', from);
    const std::size_t stop = end == std::string_view::npos ? body.size() : end;
    size.textBytes += from - at;
    size.dataBytes += stop - from;
    ++size.dataParts;
    at = stop;
  }
  size.textBytes += body.size() - at;
  return size;
}

std::uint64_t promptTokenBound(const BodySize& size) { return size.textBytes + size.dataBytes; }

std::uint64_t promptTokenEstimate(const BodySize& size) { return size.textBytes / 4; }

Bound requestBound(const BoundInput& input) {
  const double prompt = static_cast<double>(input.promptTokens);
  const double inputCost = prompt * input.inputPrice / 1e6;
  const std::int64_t least = input.reasons ? kReasoningAllowance : 1;
  // The model's own ceiling on its output.
  std::int64_t ceiling = 0;
  if (input.maxCompletionTokens && *input.maxCompletionTokens > 0) {
    ceiling = *input.maxCompletionTokens;
  } else if (input.contextLength > 0) {
    const double left = static_cast<double>(input.contextLength) - prompt;
    ceiling = left > 0 ? static_cast<std::int64_t>(left) : 0;
  }
  std::int64_t allowance = ceiling;
  if (input.outputPrice > 0) {
    const double paid = std::floor((input.remaining - inputCost) * 1e6 / input.outputPrice);
    // A budget that pays for more than any model writes does not cut the allowance.
    if (paid < static_cast<double>(allowance) || allowance == 0) {
      allowance = paid > 0 ? static_cast<std::int64_t>(std::min(paid, 1e15)) : 0;
    }
  } else if (allowance == 0) {
    allowance = least;  // free output and no known ceiling: any allowance costs nothing
  }
  allowance = std::max(allowance, least);
  Bound bound;
  bound.completionTokens = allowance;
  bound.worstCase = inputCost + static_cast<double>(allowance) * input.outputPrice / 1e6;
  bound.fits = bound.worstCase <= input.remaining;
  return bound;
}

std::string dollarsUp(double dollars) { return formatFixed(std::ceil(dollars * 1e4 - 1e-6) / 1e4, 4); }

std::string dollarsDown(double dollars) {
  return formatFixed(std::max(0.0, std::floor(dollars * 1e4 + 1e-6) / 1e4), 4);
}

std::string refusalLine(double worstCase, double remaining, Limit limit, double limitDollars) {
  std::string line = "not sent: this request could cost up to $" + dollarsUp(worstCase) + "; ";
  line += limit == Limit::Session ? "the session limit leaves $" : "today's limit leaves $";
  line += dollarsDown(remaining);
  line += limit == Limit::Session ? " (max_cost $" : " (max_cost_day $";
  line += formatEcma(limitDollars) + ")";
  return line;
}

std::string webSearchPriceLine(std::string_view model) {
  return "not sent: " + std::string(model) +
         " asks for web search, whose price is not known before it is made, so a spending limit cannot hold; "
         "choose the model without :online";
}

std::string webSearchOnPriceLine(std::string_view model) {
  return "not sent: the price of web search with " + std::string(model) +
         " is not known, so a spending limit cannot hold; turn web search off";
}

std::string pdfEnginePriceLine(std::string_view engine) {
  return "not sent: the " + std::string(engine) +
         " PDF engine is billed by the page, and the pages are not counted, so a spending limit cannot hold; "
         "choose another pdf_engine";
}

std::string tooLongQuestion(std::uint64_t estimate, std::string_view model, std::int64_t context) {
  const auto tokens = static_cast<std::int64_t>(std::min<std::uint64_t>(estimate, INT64_MAX));
  return "This prompt is about " + formatInt(tokens) + " tokens; " + std::string(model) + " holds " +
         formatInt(context) + ". Send anyway? (y/n): ";
}

std::string unknownPriceLine(std::string_view model) {
  return "not sent: the price of " + std::string(model) +
         " is not known, so a spending limit cannot hold; choose a model with a listed price";
}

}  // namespace nusk
