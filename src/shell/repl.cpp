#include "shell/repl.h"

#include <unistd.h>

#include <memory>

#include "attachments/references.h"
#include "base/utf8.h"
#include "session/artifacts.h"
#include "session/kept_conversations.h"
#include "session/session.h"
#include "session/session_files.h"
#include "shell/commands.h"
#include "shell/completion.h"
#include "shell/external_editor.h"
#include "shell/line_editor.h"
#include "shell/outcomes.h"
#include "shell/send_prompt.h"
#include "sys/interrupt.h"
#include "sys/terminal_identity.h"
#include "term/output.h"

namespace nusk {
namespace {

Result<std::unique_ptr<LineEditor>> newReadline(const Session& session, HistoryFile& history) {
  const nuskCompleter completer = buildCompleter([dir = session.SessionDir] { return listSessionNames(dir); });
  return LineEditor::create(
      [completer](std::string_view line, std::size_t cursor) { return completer.Do(line, cursor); }, &history);
}

}  // namespace

Status interactive(const std::string& apiKey, const Settings& startSettings, const std::string& modelType,
                   ServiceModels& serviceModels, const Continuation* continued) {
  Output out(STDOUT_FILENO);
  Settings settings = startSettings;  // as "/config" shows them: commands change some
  Session session;
  session.Model = settings.model;
  session.ModelType = modelType;
  session.StatsOn = settings.stats;
  session.SessionDir = settings.sessionDir;
  session.Retries = settings.retries;
  session.ReasoningOn = settings.reasoning;
  session.MarkdownOn = settings.markdown;
  session.HyperlinksOn = settings.hyperlinks;
  session.WrapWidth = settings.wrapWidth;
  if (const std::string& system = settings.system; !system.empty()) {
    resolvedPrompt resolved = resolveAttachments(system);
    writeNotes(out, resolved);
    session.SystemPrompt = resolved.text;
    session.SystemParts = resolved.parts;
  }
  out.flush();

  if (!catchInterrupts()) return Error::failed("cannot catch interrupts");
  HistoryFile history(historyFilePath(settings.histfile), kHistoryEntries, historyFilePlace(settings.histfile));
  Result<std::unique_ptr<LineEditor>> created = newReadline(session, history);
  if (!created) return created.error();
  std::unique_ptr<LineEditor> editor = std::move(created.value());
  if (!history.failure().empty()) {
    writeNote(out, "[line history not kept: " + history.failure() + "]");
    out.flush();
  }
  ConversationKeeper keeper(conversationsDirectory(), settings.keep, thisTerminal());
  showKept(out, keeper.openFolder());
  // What killed processes left in the folder is tidied once the first prompt shows, or at once
  // when a conversation is continued from it.
  if (continued) {
    keeper.tidyFolder();
  } else {
    editor->whenShown([&keeper] { keeper.tidyFolder(); });
  }
  if (continued) {
    // What the command line gave goes on in place of what the conversation had.
    const std::string systemPrompt = session.SystemPrompt;
    const std::vector<ContentPart> systemParts = session.SystemParts;
    showResumed(out, keeper.resume(session, continued->file));
    if (!continued->model.empty()) {
      session.Model = continued->model;
      session.ModelType = modelType;
    }
    if (!continued->system.empty()) {
      session.SystemPrompt = systemPrompt;
      session.SystemParts = systemParts;
    }
  }
  out.flush();

  // Hands the console to the external editor; a new line editor follows, its history read again
  // from the history file.
  auto withConsole = [&](const std::function<void()>& run) -> Status {
    out.flush();
    editor->close();
    editor.reset();
    run();
    out.flush();
    Result<std::unique_ptr<LineEditor>> again = newReadline(session, history);
    if (!again) return again.error();
    editor = std::move(again.value());
    return ok();
  };
  Shell shell{out,
              session,
              keeper,
              withConsole,
              [&](const std::string& prompt) { sendPrompt(out, *editor, apiKey, session, prompt); },
              serviceModels,
              settings};

  while (true) {
    // The model may come from a record file or the index: on a terminal it is shown inert.
    editor->setPrompt((out.isTerminal() ? inertControls(session.Model) : session.Model) + "> ");
    LineEditor::Read read = editor->readLine();
    if (read.outcome == LineEditor::Outcome::Interrupted) continue;
    if (read.outcome == LineEditor::Outcome::EndOfInput) break;
    if (read.outcome == LineEditor::Outcome::Failed) {
      editor->close();
      return Error::failed(read.error);
    }
    const std::string line(trimSpace(read.line));
    if (line.empty()) continue;
    // "//" begins a prompt that begins with "/": the first one is dropped.
    const bool isPrompt = line[0] != '/' || line.starts_with("//");
    if (isPrompt) {
      sendPrompt(out, *editor, apiKey, session, line[0] == '/' ? line.substr(1) : line);
      showKept(out, keeper.sync(session));
      out.flush();
      continue;
    }
    Result<Next> next = handleCommand(shell, line);
    if (!next) return next.error();
    showKept(out, keeper.sync(session));  // "/editor" sends a prompt too
    if (*next == Next::Exit) break;
    out.flush();
  }
  out.flush();
  editor->close();
  return ok();
}

}  // namespace nusk
