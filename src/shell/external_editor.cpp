#include "shell/external_editor.h"

#include <unistd.h>

#include <cstdlib>

#include "base/utf8.h"
#include "sys/io.h"
#include "sys/process.h"

namespace nusk {

Status runEditor(const std::string& path) {
  const char* editor = std::getenv("EDITOR");
  return runProgram(editor && *editor ? editor : "vim", {path});
}

Status openInEditor(const std::string& text, const std::string& extension) {
  Result<std::string> path = createTempFile("nusk-artifact-", extension);
  if (!path) return path.error();
  Status written = writeWholeFile(*path, text);
  if (!written) {
    ::unlink(path->c_str());
    return written;
  }
  Status edited = runEditor(*path);
  ::unlink(path->c_str());
  return edited;
}

Result<std::string> editorPrompt() {
  Result<std::string> path = createTempFile("nusk-editor-", "");
  if (!path) return path.error();
  Status edited = runEditor(*path);
  if (!edited) {
    ::unlink(path->c_str());
    return edited.error();
  }
  Result<std::string> content = readWholeFile(*path);
  ::unlink(path->c_str());
  if (!content) return content.error();
  return std::string(trimSpace(*content));
}

}  // namespace nusk
