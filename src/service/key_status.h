// What the service says of the key and of one generation: the key's own limit and credit
// (GET /api/v1/key), and the cost of a generation (GET /api/v1/generation?id=ID).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sys/cancel.h"

namespace nusk {

struct KeyStatus {
  std::optional<double> Limit;           // dollars; none when the key has no limit
  std::optional<double> LimitRemaining;  // dollars; none (null) when no limit is set on the key
  std::optional<double> UsageDaily;      // dollars spent today (UTC), as the service counts
};

// {"data":{"limit":...,"limit_remaining":...,"usage_daily":...}}; a field that is missing, null or
// not a number counts as none. Anything else: "decoding the key's status: invalid JSON" or
// "...: unexpected JSON shape".
Result<KeyStatus> decodeKeyStatus(std::string_view body);

// GET {base}/api/v1/key within `limitMs`. Errors as fetchModelLists gives them.
Result<KeyStatus> fetchKeyStatus(CancelToken& cancel, const std::string& apiKey, long limitMs);

// What a generation cost, once the service has counted it.
struct GenerationCost {
  double Cost = 0;  // dollars ("total_cost")
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
};

// {"data":{"total_cost":...,"tokens_prompt":...,"tokens_completion":...}}.
Result<GenerationCost> decodeGenerationCost(std::string_view body);

// GET {base}/api/v1/generation?id=ID once, within `limitMs`: none while the service answers 404
// (it has not counted the generation yet).
Result<std::optional<GenerationCost>> fetchGenerationCost(CancelToken& cancel, const std::string& apiKey,
                                                          const std::string& id, long limitMs);

}  // namespace nusk
