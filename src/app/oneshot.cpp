#include "app/oneshot.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "app/oneshot_image.h"
#include "attachments/references.h"
#include "models/catalogue.h"
#include "service/chat_request.h"
#include "session/stats.h"
#include "sys/io.h"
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

}  // namespace

int runOneshot(const std::string& apiKey, const std::string& model, const std::string& prompt,
               const std::string& system, const std::string& imageOutput, const Settings& settings) {
  const ModelInfo* info = findModel(model);
  if (info && info->Type == "image") return runOneshotImage(apiKey, model, prompt, imageOutput, settings.retries);

  Output out(STDOUT_FILENO);
  const StdinReader input = oneshotStdinReader();
  // The messages are handed to the body and let go while it is written, so that large attachments
  // are held once.
  std::string body;
  {
    Message user = resolvedMessage(out, "user", prompt, input);
    RequestMessages messages;
    if (!system.empty()) messages.take(resolvedMessage(out, "system", system, input));
    messages.take(std::move(user));
    body = chatRequestBody(model, std::move(messages));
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
  handlers.keepContent = false;  // printed as it streams and never needed again
  handlers.retry.retries = settings.retries;
  handlers.retry.onRetry = [](const std::string& notice) { printNote(notice); };

  CancelToken never;
  ChatResult result = streamChat(never, apiKey, std::move(body), handlers);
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
  return 0;
}

}  // namespace nusk
