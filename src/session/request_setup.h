// The one place a request's options are made: from the settings and the session, for every
// request of both modes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.h"
#include "service/request_options.h"
#include "session/session.h"

namespace nusk {

// What the next request of `session` asks for. An option set by a setting alone reads `settings`
// (as "/config" shows them); one a slash command switches reads the session.
RequestOptions requestOptions(const Settings& settings, const Session& session);

// The one line shown before a chat request that asks for web search ("/web on", or a model chosen
// with ":online") when the model's list row says it takes no tools, so the request goes without
// the tool: "[MODEL takes no tools: sent without web search]". None otherwise.
std::optional<std::string> webSearchLeftOut(const Session& session);

// With the cache setting "auto", a chat body for `session`'s model whose prompt is estimated at
// kCachedPromptTokens or more asks for a cache write ("cache_control") when the model's provider
// caches only when asked: its list row prices the cache write, or, for a catalogue model, its
// provider is one of those. Shorter prompts never do, so that no write is paid for nothing.
inline constexpr std::uint64_t kCachedPromptTokens = 4096;
void addPromptCaching(const Settings& settings, const Session& session, std::string& body);

}  // namespace nusk
