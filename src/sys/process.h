// Starting another program in the foreground, and temporary files for handing it text.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace nusk {

// Runs `program` (looked up in PATH when it has no "/", never through a shell) with `args`,
// sharing this process's standard streams, and waits for it. An error when it cannot start
// or does not exit with status 0 ("exit status 1", "signal 9").
Status runProgram(const std::string& program, const std::vector<std::string>& args);

// Creates a new empty file "<prefix><random><suffix>" in the temporary directory ($TMPDIR, else
// /tmp) and returns its path.
Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix);

// Replaces the file's content with `bytes`.
Status writeWholeFile(const std::string& path, std::string_view bytes);

}  // namespace nusk
