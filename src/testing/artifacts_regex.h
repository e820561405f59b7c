// Test support: code blocks found with the regular expression that the hand-written fence scan
// replaced, to check the scan against (unit tests and the fuzz target).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/artifacts.h"

namespace nusk::testing {

// The blocks that ```([\w+#.\-]*)\n([\s\S]*?)``` finds, matching bytes, trimmed, white-space
// bodies skipped.
std::vector<Artifact> extractArtifactsWithRegex(std::string_view text, std::int64_t msgIndex,
                                                const Timestamp& timestamp);

// Where extractArtifacts and extractArtifactsWithRegex disagree about `text`; empty when they agree.
std::string artifactDifferenceFromRegex(std::string_view text);

}  // namespace nusk::testing
