#include "shell/send_prompt.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "attachments/references.h"
#include "base/utf8.h"
#include "models/catalogue.h"
#include "service/chat_request.h"
#include "session/stats.h"
#include "shell/image_turns.h"
#include "shell/outcomes.h"
#include "shell/retry_notice.h"
#include "sys/interrupt.h"
#include "sys/terminal_mode.h"
#include "term/spinner.h"
#include "term/reply_sink.h"

namespace nusk {
namespace {

// The first word of the answer, lowered: only "y" goes on.
bool answeredYes(const std::optional<std::string>& answer) {
  if (!answer) return false;
  std::string_view text = trimSpace(*answer);
  std::string word(text.substr(0, text.find_first_of(" \t\r\n\v\f")));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return word == "y";
}

}  // namespace

void sendPrompt(Output& out, LineEditor& editor, const std::string& apiKey, Session& session,
                const std::string& prompt) {
  const ModelInfo* info = findModel(session.Model);
  if (info && info->Type == "image") {
    sendImagePrompt(out, apiKey, session, prompt);
    return;
  }

  resolvedPrompt resolved = resolveAttachments(prompt);
  writeNotes(out, resolved);
  if (resolved.missing) {
    out.write("Continue anyway? (y/n): ");
    out.flush();
    if (!answeredYes(editor.readAnswer())) return;
  }

  // The conversation is borrowed; the system and user messages, made for this request, go with it.
  RequestMessages messages;
  if (!session.SystemPrompt.empty()) messages.take(buildMessage("system", session.SystemPrompt, session.SystemParts));
  for (const Turn& turn : session.Turns) messages.borrow(turn.message);
  messages.take(buildMessage("user", resolved.text, resolved.parts));
  std::string body = chatRequestBody(session.Model, std::move(messages));

  CancelToken cancel;
  InterruptWatch watch(cancel);
  QuietInput quiet;
  out.write('\n');
  out.flush();
  std::unique_ptr<Spinner> spinner = Spinner::start(STDOUT_FILENO);

  ReplySink sink(out, STDOUT_FILENO, session.WrapWidth);
  // On a terminal the model's reasoning takes the spinner's place until the text begins, and an
  // empty line separates the two.
  std::optional<ReasoningSink> reasoning;
  if (session.ReasoningOn && out.isTerminal()) reasoning.emplace(out, STDOUT_FILENO, session.WrapWidth);
  ChatHandlers handlers;
  handlers.onFirst = [&spinner, &reasoning, &out] {
    spinner->Stop();
    if (reasoning && reasoning->close()) out.write('\n');
  };
  if (reasoning) {
    handlers.onReasoning = [&spinner, &reasoning](std::string_view piece) {
      spinner->Stop();
      reasoning->write(piece);
    };
  }
  // Once the reply has begun, a terminal shows when it goes quiet.
  QuietReplyWatch stall(out);
  handlers.onText = [&sink, &stall](std::string_view piece) {
    stall.textComing();
    sink.write(piece);
  };
  handlers.onReadBatch = [&out, &stall] {
    out.flush();
    stall.flushed();
  };
  handlers.retry = retryShownBetweenSpinners(out, spinner, session.Retries);

  const Timestamp started = Timestamp::now();
  const auto clockStart = std::chrono::steady_clock::now();
  ChatResult result = streamChat(cancel, apiKey, std::move(body), handlers);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - clockStart);
  stall.stop();  // its frame erased before anything else is written
  sink.finish();
  if (reasoning) reasoning->close();  // a reply without text, cancelled or failed while thinking
  spinner->Stop();

  const ChatReply& reply = result.reply;
  if (!reply.content.empty()) out.write('\n');
  const bool cancelled = cancel.isCancelled();
  if (cancelled) {
    out.write("[cancelled]\n");
  } else if (result.error) {
    writeError(out, result.error->message);
    out.flush();
    return;
  }
  printReferences(out, reply.annotations);
  if (std::string_view note = finishNote(reply.finishReason); !note.empty()) writeNote(out, note);
  const bool counted = session.recordTurn(ChatTurn{storeUserPrompt(resolved, prompt), prompt, reply.content, cancelled,
                                                  reply.usage, reply.annotations, reply.model, started, elapsed});
  showStats(out, session, counted);
  out.flush();
}

}  // namespace nusk
