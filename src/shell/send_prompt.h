// One prompt of the interactive mode through a whole request: attachments, the question about a
// missing file, the spinner, the streamed reply, Ctrl-C, and the recording of the turn.
#pragma once

#include <string>

#include "config/settings.h"
#include "session/session.h"
#include "shell/line_editor.h"
#include "term/output.h"

namespace nusk {

// The request's options are made from `settings` and `session` (requestOptions).
void sendPrompt(Output& out, LineEditor& editor, const std::string& apiKey, const Settings& settings, Session& session,
                const std::string& prompt);

}  // namespace nusk
