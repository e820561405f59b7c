// The interactive mode: the session, the line editor and the read loop.
#pragma once

#include <string>

#include "base/result.h"

namespace nusk {

// Runs the loop until "/exit", "/quit" or end of input; an error only when the line editor fails.
// With `keep`, the conversation is kept in the conversations directory from its first turn on.
Status interactive(const std::string& apiKey, const std::string& model, const std::string& system,
                   const std::string& sessionDir, const std::string& modelType, bool keep);

}  // namespace nusk
