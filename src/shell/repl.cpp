#include "shell/repl.h"

#include <unistd.h>

#include <charconv>
#include <memory>

#include "attachments/references.h"
#include "base/utf8.h"
#include "session/artifacts.h"
#include "session/session.h"
#include "session/session_files.h"
#include "shell/commands.h"
#include "shell/completion.h"
#include "shell/external_editor.h"
#include "shell/line_editor.h"
#include "shell/send_prompt.h"
#include "sys/interrupt.h"
#include "term/output.h"

namespace nusk {
namespace {

Result<std::unique_ptr<LineEditor>> newReadline(const Session& session) {
  const nuskCompleter completer =
      buildCompleter([dir = session.SessionDir] { return listSessionNames(dir); });
  return LineEditor::create(
      [completer](std::string_view line, std::size_t cursor) { return completer.Do(line, cursor); });
}

// The artifact number N of "/artifact N", or 0 when it names none.
std::size_t artifactIndex(const Session& session, const std::string& number) {
  long long index = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, index);
  if (ec != std::errc() || ptr != end || index < 1 || index > static_cast<long long>(session.Artifacts.size())) {
    return 0;
  }
  return static_cast<std::size_t>(index);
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
  Result<std::unique_ptr<LineEditor>> created = newReadline(session);
  if (!created) return created.error();
  std::unique_ptr<LineEditor> editor = std::move(created.value());

  // Hands the console to the external editor; a new line editor (with an empty history) follows.
  auto withConsole = [&](auto&& run) -> Status {
    out.flush();
    editor->close();
    editor.reset();
    run();
    out.flush();
    Result<std::unique_ptr<LineEditor>> again = newReadline(session);
    if (!again) return again.error();
    editor = std::move(again.value());
    return ok();
  };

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
      const std::size_t index = artifactIndex(session, fields[1]);
      if (index == 0) {
        out.write("invalid artifact index\n");
      } else {
        const Artifact& artifact = session.Artifacts[index - 1];
        Status handed = withConsole([&] {
          Status shown = openInEditor(artifact.Content, std::string(extensionFor(artifact.Language)));
          if (!shown) out.write("error opening editor: " + shown.error().message + "\n");
        });
        if (!handed) return handed;
      }
    } else if (fields.size() == 1 && fields[0] == "/editor") {
      std::string composed;
      Status handed = withConsole([&] {
        Result<std::string> written = editorPrompt();
        if (!written) {
          out.write("error opening editor: " + written.error().message + "\n");
        } else {
          composed = std::move(written.value());
        }
      });
      if (!handed) return handed;
      // Sent once the new line editor exists: it reads the answer when a file is missing.
      if (!composed.empty()) {
        out.write("\n--- composing prompt ---\n" + composed + "\n---\n\n");
        sendPrompt(out, *editor, apiKey, session, composed);
      }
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
