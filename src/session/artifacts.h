// Code blocks of replies as numbered artifacts, and the language-to-extension table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"

namespace nusk {

struct Artifact {
  std::string Language;       // "text" when the fence has no tag
  std::string Content;        // trimmed, never empty
  nusk::Timestamp Timestamp;  // the zero time when unknown
  std::int64_t MsgIndex = 0;
};

// The fenced code blocks of `text`, in order; blocks with only white space are skipped.
std::vector<Artifact> extractArtifacts(std::string_view text, std::int64_t msgIndex, const Timestamp& timestamp);

// The number N of a code block as a command names it ("/artifact N"): a decimal integer with an
// optional "+", from 1 to `count`; 0 when it names none.
std::size_t artifactNumber(std::size_t count, std::string_view number);

// The file extension for a language tag (exact match), or ".txt".
std::string_view extensionFor(std::string_view language);

// The trimmed text up to its first line break, without trailing blanks, tabs and carriage returns.
std::string firstLine(std::string_view text);

// The rows shown by "/artifacts": "[N]  LANG · K lines  HH:MM:SS  FIRST-LINE" aligned in columns,
// or "no artifacts\n". With `inert` (for a terminal) the language and first line, which come from
// a reply or a file, have their control characters made inert (inertControls), the first line cut
// at a character boundary.
std::string artifactsTable(const std::vector<Artifact>& artifacts, bool inert);

}  // namespace nusk
