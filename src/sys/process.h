// Starting another program in the foreground.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace nusk {

// Runs `program` (looked up in PATH when it has no "/", never through a shell) with `args`,
// sharing this process's standard streams, and waits for it. An error when it cannot start
// or does not exit with status 0 ("exit status 1", "signal 9").
Status runProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace nusk
