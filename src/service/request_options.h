// What a request asks of the service besides its messages or its prompt: the model and the options
// the settings and the session's switches add to the body. One value, built in one place
// (requestOptions, session/request_setup.h) and read by the two body writers, chatRequestBody and
// imageRequestBody. An option is a member whose unset value leaves the body as it is without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nusk {

// The most the service may charge per million tokens ("provider.max_price"): an endpoint dearer
// than this is not used.
struct MaxPrice {
  double prompt = 0;
  double completion = 0;
};

// What the web-search tool is asked for: at most this many searches a request, and this many results
// a search.
inline constexpr int kWebSearchUses = 3;
inline constexpr int kWebSearchResults = 5;

struct RequestOptions {
  std::string model;        // the model asked for: the session's, which "/model" and a resumed conversation change
  std::string pdfEngine{};  // the engine the service parses PDF files with; empty for its default (no plugin sent)
  std::string effort{};     // how hard a reasoning model thinks, one of kEffortLevels; empty: the model's own default
  bool webSearch = false;   // the service's web-search tool goes with the request
  bool pictures = false;    // a chat request asks for "image" besides "text": the model may draw
  // A top-level "cache_control" {"type":"ephemeral"}: the provider writes the prompt to its cache.
  bool cacheControl = false;
  // Under a spending limit, the output allowance and the prices the worst case was worked out at.
  std::optional<std::int64_t> maxCompletionTokens{};
  std::optional<MaxPrice> maxPrice{};
  std::string sessionId{};  // "session_id", which keeps the conversation's requests on one cache; empty: none
};

// The reasoning efforts the service documents, from the least to the most.
inline constexpr std::string_view kEffortLevels[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

}  // namespace nusk
