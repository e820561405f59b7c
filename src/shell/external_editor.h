// The user's own editor ($EDITOR, "vim" by default) on a temporary file.
#pragma once

#include <string>

#include "base/result.h"

namespace nusk {

// Runs the editor on `path`; an error when it cannot start or exits with a status other than 0.
Status runEditor(const std::string& path);

// Shows `text` in the editor through "nusk-artifact-*<extension>"; edits are not read back.
Status openInEditor(const std::string& text, const std::string& extension);

// Lets the user write a prompt in "nusk-editor-*"; the text comes back trimmed.
Result<std::string> editorPrompt();

}  // namespace nusk
