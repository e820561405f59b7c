// Model identifiers that are not rows of their own: a variant suffix the service documents
// (":nitro", ":floor", ":exacto", ":thinking", ":free", ":extended", ":online") after a known
// identifier, and the service's presets ("@preset/NAME", "MODEL@preset/NAME"). Their rows are
// made from the row of the identifier they build on.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalogue.h"

namespace nusk {

// The suffixes in the order Tab offers them, each with its colon.
inline constexpr std::array<std::string_view, 7> kVariantSuffixes = {":nitro", ":floor",    ":exacto", ":thinking",
                                                                     ":free",  ":extended", ":online"};

// The row for `id` when it is a variant or a preset of a row `exact` yields (`exact` looks an
// identifier up as it is written: built-in and listed rows, no variants), or nullptr. A variant
// row has its base row's context and prices, or "varies" for the suffixes that pick another
// endpoint (":nitro", ":floor", ":exacto"); a preset row has prices that vary and the context of
// the model before "@preset/" (none for "@preset/NAME" alone). The rows stay valid for the
// process, so a row found earlier never dangles.
const ModelInfo* findVariant(std::string_view id, const ModelInfo* (*exact)(std::string_view));

// The identifier a chat request names for the model the user chose: as typed, except that
// ":online" (which the service has deprecated in favour of its web-search tool) is sent as the
// identifier before it. modelAsksForWebSearch says when that happened: the one place where the
// web-search tool joins such a request is where the request's model is written (chatRequestBody's
// callers take the identifier from here).
std::string modelForRequest(std::string_view id);
bool modelAsksForWebSearch(std::string_view id);

// What Tab offers for a typed word of the form "ID:" or "ID:PART", where ID is a row `exact`
// knows: "ID" followed by every suffix; nothing otherwise.
std::vector<std::string> variantCompletions(std::string_view typed, const ModelInfo* (*exact)(std::string_view));

}  // namespace nusk
