// The interactive mode: the session, the line editor and the read loop.
#pragma once

#include <string>

#include "base/result.h"
#include "model_cache/service_models.h"
#include "session/kept_conversations.h"

namespace nusk {

// Runs the loop until "/exit", "/quit" or end of input; an error only when the line editor fails.
// "/model" and "/models" look models up in `serviceModels` and fetch its lists when needed.
// `retries`: further tries of a request that the service turns away; `reasoning`: whether the
// reasoning of a model is shown at the start ("/reasoning" switches it). With `keep`, the
// conversation is kept in the conversations directory from its first turn on. With `continued`
// (-c), the loop starts with that kept conversation resumed as "/resume N" does, with its lines;
// the continuation's model and `system`, when not empty, replace the conversation's.
Status interactive(const std::string& apiKey, const std::string& model, const std::string& system,
                   const std::string& sessionDir, const std::string& modelType, ServiceModels& serviceModels,
                   int retries, bool reasoning, bool keep, const Continuation* continued);

}  // namespace nusk
