// The slash commands of the interactive mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"
#include "term/output.h"

namespace nusk {

// The fields of a line split at runs of white space.
std::vector<std::string> splitFields(std::string_view line);

// Carries out one command line (trimmed, starting with "/"); true for "/exit" and "/quit".
bool handleCommand(Output& out, Session& session, const std::string& line);

}  // namespace nusk
