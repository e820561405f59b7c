// Prompts to image models in a session: each picture after the first is made from the latest one.
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "service/messages.h"
#include "session/session.h"
#include "term/output.h"

namespace nusk {

// The request's options are made from `settings` and `session` (requestOptions).
void sendImagePrompt(Output& out, const std::string& apiKey, const Settings& settings, Session& session,
                     const std::string& prompt);

// The latest generated image of the session as an "image_url" part, if any.
std::optional<ContentPart> previousImageRef(const Session& session);

// The first image URL held in a message's content (parts or generic JSON), or "".
std::string extractImageURL(const MessageContent& content);

}  // namespace nusk
