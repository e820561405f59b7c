// The interactive mode: the session, the line editor and the read loop.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/settings.h"
#include "model_cache/service_models.h"
#include "session/kept_conversations.h"

namespace nusk {

// Runs the loop until "/exit", "/quit" or end of input; an error only when the line editor fails.
// "/model" and "/models" look models up in `serviceModels` and fetch its lists when needed.
// `settings` gives the model, the system prompt, the sessions folder, the retries, whether a
// model's reasoning and the statistics are shown at the start ("/reasoning" and "/stats" switch
// them), the wrapping width, the line history file, and whether the conversation is kept in the
// conversations directory from its first turn on; "/config" lists them.
// With `continued` (-c), the loop starts with that kept conversation resumed as "/resume N" does,
// with its lines; the continuation's model and system prompt, when not empty, replace its own.
// The words of the titles of the kept conversations of `dir`, each once, in byte order: what Tab
// offers after "/resume" (words holding a control character are left out).
std::vector<std::string> keptTitleWords(const std::string& dir);

Status interactive(const std::string& apiKey, const Settings& settings, const std::string& modelType,
                   ServiceModels& serviceModels, const Continuation* continued = nullptr);

}  // namespace nusk
