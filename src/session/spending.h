// What a request may cost at most, and whether the spending limits leave room for it: the bound
// of a chat request, the output allowance that keeps it within the budget, and the lines that
// tell why a request is not sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nusk {

// The bytes of a request body, told apart: the data of "data:" addresses (attached images and
// files) and everything else, which holds every byte of text the prompt has.
struct BodySize {
  std::uint64_t textBytes = 0;
  std::uint64_t dataBytes = 0;
  std::uint64_t dataParts = 0;
};
BodySize measureBody(std::string_view body);

// The prompt counted as a bound: one token per byte of text, and one per byte of attached data
// (more than any image or page costs a model).
std::uint64_t promptTokenBound(const BodySize& size);
// The prompt as an estimate: one token per four bytes of text (attached data left out).
std::uint64_t promptTokenEstimate(const BodySize& size);

// What the bound of one chat request is made of. Prices are in dollars per million tokens, the
// highest the model's list gives (its tiers for long prompts included).
struct BoundInput {
  std::uint64_t promptTokens = 0;
  double inputPrice = 0;
  double outputPrice = 0;
  std::optional<std::int64_t> maxCompletionTokens;  // the model's own limit, when the list gives one
  std::int64_t contextLength = 0;                   // 0 when unknown
  bool reasons = false;                             // the model thinks before it answers
  double remaining = 0;                             // dollars the tightest limit still leaves
};

// The least output a reasoning model is allowed: its thinking alone takes this much.
inline constexpr std::int64_t kReasoningAllowance = 1024;

struct Bound {
  // The output allowance: the model's own maximum (or, without one, its context less the
  // prompt), cut to what `remaining` pays after the prompt; at least kReasoningAllowance for a
  // model that reasons, at least 1 for any other.
  std::int64_t completionTokens = 0;
  double worstCase = 0;  // dollars: the prompt bound at the input price, the allowance at the output price
  bool fits = false;     // worstCase is within `remaining`
};
Bound requestBound(const BoundInput& input);

// Which limit a request would pass.
enum class Limit { Session, Day };

// "not sent: this request could cost up to $W; the session limit leaves $R (max_cost $L)", or
// "...; today's limit leaves $R (max_cost_day $L)". W is rounded up, R down, to four places.
std::string refusalLine(double worstCase, double remaining, Limit limit, double limitDollars);

// The line refusing a model whose price is not known while a limit is set.
std::string unknownPriceLine(std::string_view model);

// "This prompt is about N tokens; MODEL holds M. Send anyway? (y/n): ", the numbers grouped.
std::string tooLongQuestion(std::uint64_t estimate, std::string_view model, std::int64_t context);

// The line refusing a model that asks for web search while a limit is set: what its searches
// cost is not known before they are made.
std::string webSearchPriceLine(std::string_view model);
// The same for web search asked for with "/web on" (or the web setting).
std::string webSearchOnPriceLine(std::string_view model);

// The line refusing a request whose PDF files a paid engine would read while a limit is set.
std::string pdfEnginePriceLine(std::string_view engine);

// Dollars at four places, rounded up or down, as the refusal shows them.
std::string dollarsUp(double dollars);
std::string dollarsDown(double dollars);

}  // namespace nusk
