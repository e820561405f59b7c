#include "shell/send_prompt.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "attachments/references.h"
#include "base/utf8.h"
#include "models/catalogue.h"
#include "service/chat_request.h"
#include "session/request_setup.h"
#include "session/stats.h"
#include "shell/image_turns.h"
#include "shell/outcomes.h"
#include "shell/request_in_flight.h"
#include "term/reply_sink.h"
#include "term/spinner.h"
#include "term/wrap_width.h"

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

void sendPrompt(Output& out, LineEditor& editor, const std::string& apiKey, const Settings& settings, Session& session,
                const std::string& prompt) {
  const ModelInfo* info = findModel(session.Setup.Model);
  if (info && info->Type == "image") {
    sendImagePrompt(out, apiKey, settings, session, prompt);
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
  if (!session.Setup.SystemPrompt.empty())
    messages.take(buildMessage("system", session.Setup.SystemPrompt, session.Setup.SystemParts));
  for (const Turn& turn : session.Conversation.Turns) messages.borrow(turn.message);
  messages.take(buildMessage("user", resolved.text, resolved.parts));
  std::string body = chatRequestBody(requestOptions(settings, session), std::move(messages));

  RequestInFlight flight(out);
  const std::size_t width = replyWrapWidth(session.Setup.WrapWidth, STDOUT_FILENO);
  ReplySink sink(out, width);
  // On a terminal the model's reasoning takes the spinner's place until the text begins, and an
  // empty line separates the two.
  std::optional<ReasoningSink> reasoning;
  if (session.Setup.ReasoningOn && out.isTerminal()) reasoning.emplace(out, width);
  ChatHandlers handlers;
  handlers.onFirst = [&flight, &reasoning, &out] {
    flight.stopSpinner();
    if (reasoning && reasoning->close()) out.write('\n');
  };
  if (reasoning) {
    handlers.onReasoning = [&flight, &reasoning](std::string_view piece) {
      flight.stopSpinner();
      reasoning->write(piece);
    };
  }
  // Once the reply has begun, a terminal shows when it goes quiet.
  QuietReplyWatch stall(out);
  handlers.onText = [&sink, &stall](std::string_view piece) {
    stall.textComing();
    sink.write(piece);
  };
  handlers.onReadBatch = [&stall] { stall.flush(); };
  handlers.retry = flight.retry(session.Setup.Retries);

  ChatResult result =
      flight.timed([&](CancelToken& cancel) { return streamChat(cancel, apiKey, std::move(body), handlers); });
  stall.stop();  // its frame erased before anything else is written
  sink.finish();
  if (reasoning) reasoning->close();  // a reply without text, cancelled or failed while thinking

  const ChatReply& reply = result.reply;
  const RequestInFlight::End end = flight.finish(result.error ? &*result.error : nullptr, !reply.content.empty());
  if (end == RequestInFlight::End::Failed) return;
  const bool cancelled = end == RequestInFlight::End::Cancelled;
  printReferences(out, reply.annotations);
  if (std::string_view note = finishNote(reply.finishReason); !note.empty()) writeNote(out, note);
  const bool counted =
      session.recordTurn(ChatTurn{storeUserPrompt(resolved, prompt), prompt, reply.content, cancelled, reply.usage,
                                  reply.annotations, reply.model, flight.started(), flight.elapsed()});
  showStats(out, session, counted);
  out.flush();
}

}  // namespace nusk
