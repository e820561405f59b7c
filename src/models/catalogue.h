// The built-in model catalogue: lookup, listing and the grouped integer form used by listings.
// Lookups that the built-in rows cannot answer go on to a list handed in from above (the
// service's lists, see model_list.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

struct ModelInfo {
  std::string_view ID;
  std::string_view Provider;
  std::optional<double> InputPrice;   // dollars per million input tokens; none when it varies
  std::optional<double> OutputPrice;  // dollars per million output tokens; none when it varies
  std::int64_t ContextLength;         // tokens; 0 when unknown
  std::string_view Type;              // "text" or "image"
  // What the model's list row says it takes ("text", "image", "file", "audio"); empty when unknown.
  std::span<const std::string> InputModalities{};
  // A listed row that names the parameters its model takes, "tools" not among them.
  bool TakesNoTools = false;
  // A listed text model whose output modalities include "image": it may answer with pictures.
  bool DrawsInChat = false;
  // From the service's list only: the context and the output limit of the endpoint it routes to
  // first (0 and none when unknown), and whether it prices writing the cache, which such a
  // provider does only when a request asks for it.
  std::int64_t TopContextLength = 0;
  std::optional<std::int64_t> MaxCompletionTokens = std::nullopt;
  bool WritesCache = false;
  // The highest prices of the tiers the list gives besides InputPrice and OutputPrice (for long
  // prompts), per million tokens; none when it gives none. A tier whose price varies leaves both
  // prices varying.
  std::optional<double> TopInputPrice = std::nullopt;
  std::optional<double> TopOutputPrice = std::nullopt;
  bool Reasons = false;  // the list says the model thinks before it answers
  // From the service's list only: dollars per web search made for a reply; none when not given.
  std::optional<double> WebSearchPrice = std::nullopt;
};

class ModelList;

inline constexpr std::string_view kDefaultModel = "openrouter/auto";

// The catalogue in listing order.
std::span<const ModelInfo> models();

// Where lookups go when no built-in row has the identifier: `listed` yields the list to ask, or
// nullptr for none. It is called on every such lookup (so it may read its list on the first call),
// and only from the thread that looks models up. Without it, only the built-in rows are known.
void setListedModels(std::function<const ModelList*()> listed);
// What the function given to setListedModels yields now; nullptr without one.
const ModelList* listedModels();

// The built-in row whose ID equals `id` byte for byte, else the listed row with that ID, or
// nullptr. A listed row stays valid until its list is replaced.
const ModelInfo* findModelAsWritten(std::string_view id);
// findModelAsWritten, else the row of a variant or preset of such a row (models/variants.h).
const ModelInfo* findModel(std::string_view id);

// The catalogue table as "/models" prints it.
std::string modelsTable();
// The same six columns for any rows: a price that varies reads "varies", an unknown context "-".
std::string modelsTable(std::span<const ModelInfo> rows);

// The built-in rows whose identifier contains `word` (letter case ignored for A to Z) in
// catalogue order, then the listed rows doing so that the catalogue does not have, by identifier.
std::vector<ModelInfo> modelsMatching(std::string_view word);

// A new list of every model ID: the catalogue's in catalogue order, then the listed ones that the
// catalogue does not have, by identifier.
std::vector<std::string> modelNameCompletions();

}  // namespace nusk
