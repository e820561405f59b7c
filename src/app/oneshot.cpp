#include "app/oneshot.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "app/oneshot_image.h"
#include "attachments/references.h"
#include "models/catalogue.h"
#include "service/chat_request.h"
#include "session/kept_conversations.h"
#include "session/session.h"
#include "session/stats.h"
#include "sys/io.h"
#include "sys/terminal_identity.h"
#include "term/output.h"
#include "term/reply_sink.h"
#include "term/spinner.h"

namespace nusk {
namespace {

Message resolvedMessage(Output& out, const std::string& role, const std::string& text, const StdinReader& input) {
  resolvedPrompt resolved = resolveAttachments(text, input);
  writeNotes(out, resolved);
  return buildMessage(role, resolved.text, std::move(resolved.parts));
}

// "error keeping the conversation: ...", as the interactive mode says it, on standard error.
void showKeptError(const Status& kept) {
  if (!kept) printNote("error keeping the conversation: " + kept.error().message);
}

// The kept conversation of `-c`, resumed into `session` with the command line's model in place
// of its own when one was given; its notes on standard error. False after printing why nothing
// can be sent.
bool resumeToContinue(ConversationKeeper& keeper, Session& session, const Continuation& continued) {
  showKeptError(keeper.openFolder());
  Result<ConversationKeeper::Resumed> resumed = keeper.resume(session, continued.file);
  if (!resumed) {
    printNote("error " + resumed.error().message);
    return false;
  }
  if (!resumed->cutFrom.empty()) printNote("[the last line of " + resumed->cutFrom + " was cut off; it is left out]");
  if (resumed->keptElsewhere) printNote("[another nusk is keeping that conversation; it goes on in a new file]");
  for (const Error& error : resumed->keepingErrors) showKeptError(error);
  if (!continued.model.empty()) {
    session.Model = continued.model;
    if (const ModelInfo* row = findModel(session.Model)) session.ModelType = std::string(row->Type);
  }
  if (const ModelInfo* row = findModel(session.Model); row && row->Type == "image") {
    printNote(kContinueNeedsText);
    return false;
  }
  return true;
}

}  // namespace

int runOneshot(const std::string& apiKey, const std::string& model, const std::string& prompt,
               const std::string& system, const std::string& imageOutput, const Settings& settings,
               const Continuation* continued, bool keep) {
  const ModelInfo* info = findModel(model);
  if (!continued && info && info->Type == "image") {
    return runOneshotImage(apiKey, model, prompt, imageOutput, settings.retries);
  }

  // Only a continued conversation has a session: the turn is recorded in it and kept.
  Session session;
  session.Model = model;
  std::optional<ConversationKeeper> keeper;
  if (continued) {
    keeper.emplace(conversationsDirectory(), keep, thisTerminal());
    if (!resumeToContinue(*keeper, session, *continued)) return 1;
  }

  Output out(STDOUT_FILENO);
  const StdinReader input = oneshotStdinReader();
  // The messages are handed to the body and let go while it is written, so that large attachments
  // are held once; the conversation continued is borrowed.
  std::string body;
  std::string stored;
  {
    resolvedPrompt resolved = resolveAttachments(prompt, input);
    writeNotes(out, resolved);
    if (continued) stored = storeUserPrompt(resolved, prompt);
    Message user = buildMessage("user", resolved.text, std::move(resolved.parts));
    RequestMessages messages;
    if (!system.empty()) {
      messages.take(resolvedMessage(out, "system", system, input));
    } else if (!session.SystemPrompt.empty()) {
      messages.take(buildMessage("system", session.SystemPrompt, session.SystemParts));
    }
    for (const Turn& turn : session.Turns) messages.borrow(turn.message);
    messages.take(std::move(user));
    body = chatRequestBody(session.Model, std::move(messages));
  }
  out.flush();

  ReplySink sink(out, STDOUT_FILENO);
  // Reasoning never reaches standard output: it is shown on standard error when that is a
  // terminal, followed by an empty line, and dropped otherwise.
  Output err(STDERR_FILENO);
  std::optional<ReasoningSink> reasoning;
  if (settings.reasoning && err.isTerminal()) reasoning.emplace(err, STDERR_FILENO);
  auto endReasoning = [&reasoning, &err] {
    if (reasoning && reasoning->close()) {
      err.write('\n');
      err.flush();
    }
  };
  ChatHandlers handlers;
  handlers.onFirst = endReasoning;
  // Once the reply has begun, a terminal on standard output shows when it goes quiet (the one
  // sign of activity this mode shows there).
  QuietReplyWatch stall(out);
  handlers.onText = [&sink, &stall](std::string_view piece) {
    stall.textComing();
    sink.write(piece);
  };
  handlers.onReadBatch = [&out, &err, &stall] {
    err.flush();
    out.flush();
    stall.flushed();
  };
  if (reasoning) handlers.onReasoning = [&reasoning](std::string_view piece) { reasoning->write(piece); };
  // Printed as it streams, and never needed again unless the turn is kept.
  handlers.keepContent = continued != nullptr;
  handlers.retry.retries = settings.retries;
  handlers.retry.onRetry = [](const std::string& notice) { printNote(notice); };

  CancelToken never;
  const Timestamp started = Timestamp::now();
  const auto clockStart = std::chrono::steady_clock::now();
  ChatResult result = streamChat(never, apiKey, std::move(body), handlers);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - clockStart);
  stall.stop();  // its frame erased before anything else is written
  endReasoning();
  sink.finish();
  out.write('\n');
  out.flush();
  if (result.error) {
    printError(result.error->message);
    return 1;
  }
  printReferences(out, result.reply.annotations);
  out.flush();
  if (std::string_view note = finishNote(result.reply.finishReason); !note.empty()) printNote(note);
  if (continued) {
    const ChatReply& reply = result.reply;
    session.recordTurn(
        ChatTurn{stored, prompt, reply.content, false, reply.usage, reply.annotations, reply.model, started, elapsed});
    showKeptError(keeper->sync(session));
  }
  return 0;
}

}  // namespace nusk
