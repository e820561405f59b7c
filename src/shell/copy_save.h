// "/copy" and "/artifact-save": what a reply made, put on the terminal's clipboard or in a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/commands.h"

namespace nusk {

// The most text "/copy" sends: a terminal, tmux or screen may keep less, or drop the whole
// sequence, and a clipboard of that size is never what was meant.
inline constexpr std::size_t kMaxCopiedBytes = std::size_t{1} << 20;

// "/copy [N]" and "/copy reply": code block N (the last when none is named), or the last reply's
// text, to the clipboard through OSC 52; refused when standard output is not a terminal or the
// text passes kMaxCopiedBytes.
Result<Next> copyToClipboard(Shell& shell, const std::vector<std::string>& fields);

// "/artifact-save N FILE": code block N and a line feed as the whole of FILE ("~/": the home
// folder), a new file of mode 0644 (less the umask) put in place of any file of that name; the
// usage line unless exactly the two arguments are given, as a file name cannot hold a space.
Result<Next> saveArtifact(Shell& shell, const std::vector<std::string>& fields);

// "sent WHAT to the terminal's clipboard (L lines, B bytes)", "1 line" and "1 byte" in the
// singular; a last line without a line feed counts.
std::string copiedLine(std::string_view what, std::string_view text);

}  // namespace nusk
