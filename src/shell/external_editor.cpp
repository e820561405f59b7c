/*
 * Turns the editor setting into a program and its arguments, appends a file's path and runs it.
 * Both callers put a temporary file around that run, and its object has to live until the editor
 * has finished and, for a prompt, the text has been read.
 */
#include "shell/external_editor.h"

#include <cstdlib>

#include "base/shell_words.h"
#include "base/utf8.h"
#include "sys/io.h"
#include "sys/process.h"
#include "sys/temporary_file.h"

namespace nusk {

namespace {

// getenv gives null for an unset variable, and a string_view must not be built from null, so that
// test comes first.
bool holdsMoreThanSpace(const char* value) {
  return value && std::string_view(value).find_first_not_of(" \t\n\r\v\f") != std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> editorCommand() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (!holdsMoreThanSpace(value)) continue;
    Result<std::vector<std::string>> words = splitShellWords(value);
    // A VISUAL that does not split ends the search here; EDITOR is not tried in its place.
    if (!words) return Error::failed(std::string(name) + ": " + words.error().message);
    return words;
  }
  return std::vector<std::string>{"vim"};
}

Status runEditor(const std::string& path) {
  Result<std::vector<std::string>> command = editorCommand();
  if (!command) return command.error();
  std::vector<std::string>& words = command.value();
  // Copied, since the erase below removes the element that front() refers to.
  const std::string program = words.front();
  words.erase(words.begin());
  words.push_back(path);
  return runProgram(program, words);
}

Status openInEditor(const std::string& text, const std::string& extension) {
  Result<TemporaryFile> file = TemporaryFile::create("nusk-artifact-", extension);
  if (!file) return file.error();
  if (Status written = writeFile(file->path(), text, 0600); !written) return written;
  return runEditor(file->path());
}

Result<std::string> editorPrompt() {
  Result<TemporaryFile> file = TemporaryFile::create("nusk-editor-", "");
  if (!file) return file.error();
  if (Status edited = runEditor(file->path()); !edited) return edited.error();
  Result<std::string> content = readWholeFile(file->path());
  if (!content) return content.error();
  return std::string(trimSpace(*content));
}

}  // namespace nusk
