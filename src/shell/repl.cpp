#include "shell/repl.h"

#include <unistd.h>

#include <charconv>
#include <memory>

#include "attachments/references.h"
#include "base/utf8.h"
#include "session/artifacts.h"
#include "session/session.h"
#include "shell/commands.h"
#include "shell/line_editor.h"
#include "shell/send_prompt.h"
#include "sys/interrupt.h"
#include "term/output.h"

namespace nusk {
namespace {

// "/artifact N": checks the number; opening it in the editor comes with the editor support.
void openArtifact(Output& out, const Session& session, const std::string& number) {
  long long index = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, index);
  if (ec != std::errc() || ptr != end || index < 1 || index > static_cast<long long>(session.Artifacts.size())) {
    out.write("invalid artifact index\n");
    return;
  }
  out.write("error opening editor: the external editor is not available in this build\n");
}

}  // namespace

Status interactive(const std::string& apiKey, const std::string& model, const std::string& system,
                   const std::string& sessionDir, const std::string& modelType) {
  Output out(STDOUT_FILENO);
  Session session;
  session.Model = model;
  session.ModelType = modelType;
  session.StatsOn = true;
  session.SessionDir = sessionDir;
  if (!system.empty()) {
    resolvedPrompt resolved = resolveAttachments(system);
    for (const std::string& note : resolved.notes) {
      out.write(note);
      out.write('\n');
    }
    session.SystemPrompt = resolved.text;
    session.SystemParts = resolved.parts;
  }
  out.flush();

  if (!catchInterrupts()) return Error::failed("cannot catch interrupts");
  Result<std::unique_ptr<LineEditor>> created = LineEditor::create();
  if (!created) return created.error();
  std::unique_ptr<LineEditor> editor = std::move(created.value());

  while (true) {
    editor->setPrompt(session.Model + "> ");
    LineEditor::Read read = editor->readLine();
    if (read.outcome == LineEditor::Outcome::Interrupted) continue;
    if (read.outcome == LineEditor::Outcome::EndOfInput) break;
    if (read.outcome == LineEditor::Outcome::Failed) {
      editor->close();
      return Error::failed(read.error);
    }
    const std::string line(trimSpace(read.line));
    if (line.empty()) continue;
    if (line[0] != '/') {
      sendPrompt(out, *editor, apiKey, session, line);
      out.flush();
      continue;
    }
    const std::vector<std::string> fields = splitFields(line);
    if (fields.size() == 2 && fields[0] == "/artifact") {
      openArtifact(out, session, fields[1]);
    } else if (fields.size() == 1 && fields[0] == "/editor") {
      out.write("error opening editor: the external editor is not available in this build\n");
    } else if (handleCommand(out, session, line)) {
      break;
    }
    out.flush();
  }
  out.flush();
  editor->close();
  return ok();
}

}  // namespace nusk
