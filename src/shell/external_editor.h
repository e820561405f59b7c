// The user's own editor ($VISUAL, else $EDITOR, "vim" by default) on a temporary file.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace nusk {

// The editor's program and its first arguments: VISUAL when it holds more than white space, else
// EDITOR on the same terms, split into words as a shell would (splitShellWords), else "vim". An
// error naming the variable when its value does not split ("EDITOR: unclosed single quote").
Result<std::vector<std::string>> editorCommand();

// Runs the editor with `path` as its last argument; an error when it cannot start or exits with a status other than 0.
Status runEditor(const std::string& path);

// Shows `text` in the editor through "nusk-artifact-*<extension>"; edits are not read back.
Status openInEditor(const std::string& text, const std::string& extension);

// Lets the user write a prompt in "nusk-editor-*"; the text comes back trimmed.
Result<std::string> editorPrompt();

}  // namespace nusk
