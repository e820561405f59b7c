// `@path` references in prompt text: files attached as message parts, with a note per file.
#pragma once

#include <string>
#include <vector>

#include "service/messages.h"

namespace nusk {

struct resolvedPrompt {
  std::string text;                // the prompt with attached references removed
  std::vector<ContentPart> parts;  // one per attached file, in the order of the references
  std::vector<std::string> notes;  // dimmed lines for the user: not found, attached, read error
  bool missing = false;            // a referenced path did not exist
};

// Finds the references, reads the files and builds the parts. Never fails: every problem with a
// file becomes a note.
resolvedPrompt resolveAttachments(const std::string& prompt);

// What a session keeps for a user turn: the typed prompt when nothing was attached, otherwise the
// text with each attached text file appended after a blank line.
std::string storeUserPrompt(const resolvedPrompt& resolved, const std::string& typed);

}  // namespace nusk
