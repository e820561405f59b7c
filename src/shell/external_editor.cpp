#include "shell/external_editor.h"

#include <cstdlib>

#include "base/utf8.h"
#include "sys/io.h"
#include "sys/process.h"
#include "sys/temporary_file.h"

namespace nusk {

Status runEditor(const std::string& path) {
  const char* editor = std::getenv("EDITOR");
  return runProgram(editor && *editor ? editor : "vim", {path});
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
