// The one place a request's options are made: from the settings and the session, for every
// request of both modes.
#pragma once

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

}  // namespace nusk
