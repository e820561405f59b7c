// The one place a request's options are made: from the settings and the session, for every
// request of both modes.
#pragma once

#include "config/settings.h"
#include "service/request_options.h"
#include "session/session.h"

namespace nusk {

// What the next request of `session` asks for. An option set by a setting alone reads `settings`
// (as "/config" shows them); one a slash command switches reads the session.
RequestOptions requestOptions(const Settings& settings, const Session& session);

}  // namespace nusk
