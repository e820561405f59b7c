#include "service/key_status.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "service/endpoint.h"
#include "service/http_client.h"

namespace nusk {
namespace {

using json = nlohmann::json;

// The key's status and a generation's are a few hundred bytes.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;

// The answer to a GET of `path`: its status and, for 200, its body.
Result<std::pair<long, std::string>> get(CancelToken& cancel, const std::string& apiKey, const std::string& path,
                                         long timeoutMs, const char* what) {
  HttpRequest request;
  request.url = serviceBaseURL() + path;
  if (isSendableKey(apiKey)) request.headers.push_back(authorizationHeader(apiKey));
  request.headers.push_back("Accept: application/json");
  request.timeoutMs = timeoutMs;
  AnswerCollector sink(kMaxAnswerBytes);
  Status got = httpGet(request, cancel, sink);
  if (cancel.isCancelled()) return Error::cancelled("request cancelled");
  if (sink.status() == 404) return std::pair<long, std::string>(404, {});
  if (sink.status() != 0 && sink.status() != 200) {
    return Error::failed(withoutKey("HTTP " + std::to_string(sink.status()) + ": " + sink.errorText(), apiKey));
  }
  if (!got) return Error{got.error().kind, withoutKey(got.error().message, apiKey)};
  if (sink.tooLarge()) return Error::failed(std::string("decoding ") + what + ": more than 1 MiB");
  return std::pair<long, std::string>(200, sink.body());
}

Result<json> dataOf(std::string_view body, const std::string& what) {
  if (!jsonDepthWithin(body)) return Error::failed("decoding " + what + ": invalid JSON");
  std::string storage;
  const std::string_view text = lenientJsonText(body, storage);
  json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return Error::failed("decoding " + what + ": invalid JSON");
  if (!root.is_object()) return Error::failed("decoding " + what + ": unexpected JSON shape");
  auto data = root.find("data");
  if (data == root.end() || !data->is_object()) return Error::failed("decoding " + what + ": unexpected JSON shape");
  return std::move(*data);
}

std::optional<double> numberAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::int64_t tokensAt(const json& object, const char* key) {
  const std::optional<double> value = numberAt(object, key);
  if (!value || *value < 0 || *value > 9e15) return 0;
  return static_cast<std::int64_t>(*value);
}

}  // namespace

Result<KeyStatus> decodeKeyStatus(std::string_view body) {
  Result<json> data = dataOf(body, "the key's status");
  if (!data) return data.error();
  KeyStatus status;
  status.Limit = numberAt(*data, "limit");
  status.LimitRemaining = numberAt(*data, "limit_remaining");
  status.UsageDaily = numberAt(*data, "usage_daily");
  return status;
}

Result<KeyStatus> fetchKeyStatus(CancelToken& cancel, const std::string& apiKey, long limitMs) {
  Result<std::pair<long, std::string>> answer = get(cancel, apiKey, "/api/v1/key", limitMs, "the key's status");
  if (!answer) return answer.error();
  if (answer->first == 404) return Error::failed("HTTP 404: the service has no key status");
  return decodeKeyStatus(answer->second);
}

Result<GenerationCost> decodeGenerationCost(std::string_view body) {
  Result<json> data = dataOf(body, "the generation");
  if (!data) return data.error();
  const std::optional<double> cost = numberAt(*data, "total_cost");
  if (!cost) return Error::failed("decoding the generation: unexpected JSON shape");
  return GenerationCost{std::max(0.0, *cost), tokensAt(*data, "tokens_prompt"), tokensAt(*data, "tokens_completion")};
}

Result<std::optional<GenerationCost>> fetchGenerationCost(CancelToken& cancel, const std::string& apiKey,
                                                          const std::string& id, long limitMs) {
  std::string query;
  for (unsigned char c : id) {
    // An id is letters, digits and dashes; anything else is sent percent-encoded.
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (plain) {
      query += static_cast<char>(c);
    } else {
      static const char* const kHex = "0123456789ABCDEF";
      query += '%';
      query += kHex[c >> 4];
      query += kHex[c & 15];
    }
  }
  Result<std::pair<long, std::string>> answer =
      get(cancel, apiKey, "/api/v1/generation?id=" + query, limitMs, "the generation");
  if (!answer) return answer.error();
  if (answer->first == 404) return std::optional<GenerationCost>();
  Result<GenerationCost> cost = decodeGenerationCost(answer->second);
  if (!cost) return cost.error();
  return std::optional<GenerationCost>(*cost);
}

}  // namespace nusk
