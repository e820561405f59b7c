#include "shell/repl.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <set>

#include "attachments/references.h"
#include "base/utf8.h"
#include "service/endpoint.h"
#include "service/http_client.h"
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
#include "sys/streams.h"
#include "sys/terminal_identity.h"
#include "term/output.h"

namespace nusk {
namespace {

Result<std::unique_ptr<LineEditor>> newReadline(const Session& session, HistoryFile& history) {
  const nuskCompleter completer = buildCompleter([dir = session.Setup.SessionDir] { return listSessionNames(dir); },
                                                 [] { return keptTitleWords(conversationsDirectory()); });
  return LineEditor::create(
      [completer](std::string_view line, std::size_t cursor) { return completer.Do(line, cursor); }, &history);
}

}  // namespace

std::vector<std::string> keptTitleWords(const std::string& dir) {
  std::set<std::string> words;
  for (const KeptSummary& kept : listKept(dir, static_cast<std::size_t>(-1), {})) {
    for (const std::string& word : splitFields(kept.title)) {
      if (isControlFreeUtf8(word)) words.insert(word);  // from a file: never offered with controls
    }
  }
  return {words.begin(), words.end()};
}

Status interactive(const std::string& apiKey, const Settings& startSettings, const std::string& modelType,
                   ServiceModels& serviceModels, const Continuation* continued) {
  Output out(STDOUT_FILENO);
  Settings settings = startSettings;  // as "/config" shows them: commands change some
  Session session;
  session.Setup.Model = settings.model;
  session.Setup.ModelType = modelType;
  session.Setup.StatsOn = settings.stats;
  session.Setup.SessionDir = settings.sessionDir;
  session.Setup.Retries = settings.retries;
  session.Setup.ReasoningOn = settings.reasoning;
  session.Setup.Effort = settings.effort;
  session.Setup.WebOn = settings.web;
  session.Setup.MarkdownOn = settings.markdown;
  session.Setup.HyperlinksOn = settings.hyperlinks;
  session.Setup.WrapWidth = settings.wrapWidth;
  session.Setup.CacheOn = settings.cacheAuto;
  session.Spending = Budget(settings.maxCost, settings.maxCostDay, Ledger::forToday());
  if (const std::string& system = settings.system; !system.empty()) {
    resolvedPrompt resolved = resolveAttachments(system, nullptr, DocumentPolicy::systemPrompt());
    writeNotes(out, resolved);
    session.Setup.SystemPrompt = resolved.text;
    session.Setup.SystemParts = resolved.parts;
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
  keeper.setKeepMax(settings.keepMax);
  keeper.setKeepsSessionId(settings.cacheAuto);
  // Said once, when pruning left more old conversations over keep_max than it may remove.
  auto showNotice = [&keeper, &out] {
    if (std::string notice = keeper.takeNotice(); !notice.empty()) writeNote(out, notice);
  };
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
    const std::string systemPrompt = session.Setup.SystemPrompt;
    const std::vector<ContentPart> systemParts = session.Setup.SystemParts;
    showResumed(out, keeper.resume(session, continued->file));
    if (!continued->model.empty()) {
      session.Setup.Model = continued->model;
      session.Setup.ModelType = modelType;
    }
    if (!continued->system.empty()) {
      session.Setup.SystemPrompt = systemPrompt;
      session.Setup.SystemParts = systemParts;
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
  // Each prompt sent is remembered as typed, for "/undo".
  std::map<std::size_t, std::string> typed;
  SentPrompt sent;  // what the last chat request sent, for "/retry"
  auto send = [&](const std::string& prompt, const std::string& asTyped) {
    const std::size_t at = session.Conversation.Turns.size();
    sendPrompt(out, *editor, apiKey, settings, session, prompt, &sent);
    if (session.Conversation.Turns.size() > at) typed[at] = asTyped;
  };
  Shell shell{out,           session, keeper, withConsole, [&](const std::string& prompt) { send(prompt, prompt); },
              serviceModels, settings};
  shell.apiKey = apiKey;
  shell.typed = &typed;
  shell.putOnLine = [&editor](std::string text) { return editor->putOnLine(std::move(text)); };
  shell.retry = [&](const std::string& model, const std::string& asTyped) {
    retryLastPrompt(out, apiKey, settings, session, sent, asTyped, model);
  };
  shell.forgetSent = [&sent](std::size_t from) {
    if (sent.at >= from) sent = SentPrompt{};
  };

  // On a terminal the first request's connection is opened while its prompt is typed.
  if (standardStreams().inputIsTty && standardStreams().outputIsTty) preconnect(serviceBaseURL());
  while (true) {
    // The model may come from a record file or the index: on a terminal it is shown inert.
    editor->setPrompt((out.isTerminal() ? inertControls(session.Setup.Model) : session.Setup.Model) + "> ");
    LineEditor::Read read = editor->readLine();
    if (read.outcome == LineEditor::Outcome::Interrupted) continue;
    if (read.outcome == LineEditor::Outcome::EndOfInput) break;
    if (read.outcome == LineEditor::Outcome::Failed) {
      editor->close();
      return Error::failed(read.error);
    }
    if (session.LateCosts.collect(session)) showKept(out, keeper.keepData(session));
    const std::string line(trimSpace(read.line));
    if (line.empty()) continue;
    // "//" begins a prompt that begins with "/": the first one is dropped.
    const bool isPrompt = line[0] != '/' || line.starts_with("//");
    if (isPrompt) {
      send(line[0] == '/' ? line.substr(1) : line, line);
      showKept(out, keeper.sync(session));
      showNotice();
      out.flush();
      continue;
    }
    Result<Next> next = handleCommand(shell, line);
    if (!next) return next.error();
    showKept(out, keeper.sync(session));  // "/editor" sends a prompt too
    showNotice();
    if (*next == Next::Exit) break;
    out.flush();
  }
  showKept(out, keeper.finishCopy());  // the copy of a load still being written
  out.flush();
  editor->close();
  return ok();
}

}  // namespace nusk
