// The service's two published model lists: text models and image models. Only the fields the
// program uses are read (the table kModelFields in model_lists.cpp); everything else in a row is
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "sys/cancel.h"

namespace nusk {

// One row of a list.
struct ListedModel {
  std::string ID;
  std::string Name;                            // empty when missing
  std::optional<std::int64_t> ContextLength;   // tokens; none when missing, null or not a positive integer
  std::optional<std::string> PromptPrice;      // dollars per input token as sent; none when missing or not a string
  std::optional<std::string> CompletionPrice;  // dollars per output token, likewise
  // What the model takes ("text", "image", "file", "audio"), from its "architecture"; none when
  // missing or not an array.
  std::optional<std::vector<std::string>> InputModalities{};
  // The request parameters the model takes ("tools", "reasoning", ...); none when missing or not an
  // array (the image list's rows hold an object there). Elements that are not strings are left out.
  std::optional<std::vector<std::string>> SupportedParameters{};
  // What the model answers with ("text", "image", ...), from its "architecture"; none when missing
  // or not an array.
  std::optional<std::vector<std::string>> OutputModalities{};
  // "pricing.input_cache_write": dollars per token written to the provider's cache, as sent
  std::optional<std::string> CacheWritePrice{};
  // The highest prices of "pricing.overrides", the tiers that apply to some requests only (a long
  // prompt), each as sent; none when no entry gives one.
  std::optional<std::string> TierPromptPrice{};
  std::optional<std::string> TierCompletionPrice{};
  std::optional<std::int64_t> TopContextLength{};     // "top_provider.context_length", as ContextLength
  std::optional<std::int64_t> MaxCompletionTokens{};  // "top_provider.max_completion_tokens", likewise
  // "pricing.web_search": dollars per web search the service makes for a reply, as sent
  std::optional<std::string> WebSearchPrice{};

  bool operator==(const ListedModel&) const = default;
};

struct ModelLists {
  std::vector<ListedModel> Text;
  std::vector<ListedModel> Image;
};

// A list answer: an object whose "data" is an array of rows. A row that is not an object or has no
// string identifier is skipped; a wrongly typed field of a row counts as missing. Anything else is a
// failure: "decoding the model list: invalid JSON" or "decoding the model list: unexpected JSON shape".
Result<std::vector<ListedModel>> decodeModelList(std::string_view body);
// The same for a value already parsed.
Result<std::vector<ListedModel>> decodeModelListValue(const nlohmann::json& root);

// The rows in the shape decodeModelList reads, {"data":[...]}, one row on a line after the first, each
// beginning with its "id" (so that a shell script can pick the identifiers out with a line filter).
std::string encodeModelList(const std::vector<ListedModel>& rows);

// The fields kept of each row besides its identifier, one list in model_lists.cpp, in the order
// they are written: "name", "context_length", "supported_parameters", "pricing.prompt",
// "pricing.completion", "architecture.input_modalities", "architecture.output_modalities" (a field
// an object of the row holds is named by its path).
std::vector<std::string> keptModelFields();

// GET {base}/api/v1/models and then {base}/api/v1/images/models, both within `limitMs` in all. The
// Authorization header goes only with a key that isSendableKey accepts. A status other than 200 is
// "HTTP <code>: <body>"; the key never appears in an error. Kind Cancelled when `cancel` fires.
Result<ModelLists> fetchModelLists(CancelToken& cancel, const std::string& apiKey, long limitMs);

}  // namespace nusk
