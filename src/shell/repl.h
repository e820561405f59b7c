// The interactive mode: the session, the line editor and the read loop.
#pragma once

#include <string>

#include "base/result.h"
#include "model_cache/service_models.h"

namespace nusk {

// Runs the loop until "/exit", "/quit" or end of input; an error only when the line editor fails.
// "/model" and "/models" look models up in `serviceModels` and fetch its lists when needed.
Status interactive(const std::string& apiKey, const std::string& model, const std::string& system,
                   const std::string& sessionDir, const std::string& modelType, ServiceModels& serviceModels);

}  // namespace nusk
