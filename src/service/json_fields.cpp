#include "service/json_fields.h"

#include <limits>

namespace nusk {

using json = nlohmann::json;

bool readString(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool readInt(const json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  return false;
}

bool readFloat(const json& object, const char* key, double& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

const json* member(const json& object, const char* key, bool wantArray, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (wantArray ? !it->is_array() : !it->is_object()) {
    ok = false;
    return nullptr;
  }
  return &*it;
}

namespace {

// The count `key` of the details object `details`, when both are there and not null.
bool readDetail(const json& object, const char* details, const char* key, std::optional<std::int64_t>& out) {
  bool ok = true;
  const json* found = member(object, details, false, ok);
  if (!ok) return false;
  if (!found) return true;
  auto it = found->find(key);
  if (it == found->end() || it->is_null()) return true;
  std::int64_t value = 0;
  if (!readInt(*found, key, value)) return false;
  out = value;
  return true;
}

}  // namespace

bool decodeUsage(const json& object, Usage& out) {
  return readInt(object, "prompt_tokens", out.PromptTokens) &&
         readInt(object, "completion_tokens", out.CompletionTokens) &&
         readInt(object, "total_tokens", out.TotalTokens) && readFloat(object, "cost", out.Cost) &&
         readDetail(object, "completion_tokens_details", "reasoning_tokens", out.ReasoningTokens) &&
         readDetail(object, "prompt_tokens_details", "cached_tokens", out.CachedTokens) &&
         readDetail(object, "server_tool_use", "web_search_requests", out.WebSearches) &&
         readDetail(object, "server_tool_use_details", "web_search_requests", out.WebSearches);
}

}  // namespace nusk
