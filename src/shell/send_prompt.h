// One prompt of the interactive mode through a whole request: attachments, the question about a
// missing file, the spinner, the streamed reply, Ctrl-C, and the recording of the turn.
#pragma once

#include <string>

#include "config/settings.h"
#include "session/session.h"
#include "shell/line_editor.h"
#include "term/output.h"

namespace nusk {

// The user message the last chat request of this run sent (its parts as they were attached), and
// where in the conversation it went: "/retry" sends it again.
struct SentPrompt {
  bool known = false;
  std::size_t at = 0;  // the index of its turn
  Message user;
};

// The request's options are made from `settings` and `session` (requestOptions). `sent`, when
// given, is set to what the request sent.
void sendPrompt(Output& out, LineEditor& editor, const std::string& apiKey, const Settings& settings, Session& session,
                const std::string& prompt, SentPrompt* sent = nullptr);

// "/retry": the last exchange's prompt is sent again to `model` (the session's model stays), and its
// reply takes the old one's place; a request that brings no reply leaves the conversation as it
// was. The prompt is what `sent` holds when it is that exchange's, else the stored message; an image
// turn is asked again with `typed` (else the stored text) and the picture before the one replaced.
// False when there is nothing to retry.
bool retryLastPrompt(Output& out, const std::string& apiKey, const Settings& settings, Session& session,
                     const SentPrompt& sent, const std::string& typed, const std::string& model);

}  // namespace nusk
