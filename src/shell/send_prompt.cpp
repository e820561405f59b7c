#include "shell/send_prompt.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "attachments/references.h"
#include "base/utf8.h"
#include "models/catalogue.h"
#include "service/chat_request.h"
#include "session/request_setup.h"
#include "session/spending.h"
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
  // "Y please" gives "y" and goes on; "yes", an empty line and end of input all count as no.
  std::string word(text.substr(0, text.find_first_of(" \t\r\n\v\f")));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return word == "y";
}

// One chat request: the conversation, then `user`; the turn is recorded with `stored` as its user
// message, `typed` in the transcript and `documents` as the PDF parts it keeps. With `editor`, a
// prompt the model cannot hold is sent only when the user says so ("/retry" asks nothing again).
void chat(Output& out, LineEditor* editor, const std::string& apiKey, const Settings& settings, Session& session,
          const Message& user, const std::string& stored, const std::string& typed,
          std::vector<ContentPart> documents) {
  const ModelInfo* info = findModel(session.Setup.Model);
  if (std::optional<std::string> leftOut = webSearchLeftOut(session)) writeNote(out, *leftOut);
  // The conversation and the user message are borrowed; the system message, made for this request,
  // goes with them.
  RequestMessages messages;
  if (!session.Setup.SystemPrompt.empty())
    messages.take(buildMessage("system", session.Setup.SystemPrompt, session.Setup.SystemParts));
  for (const Turn& turn : session.Conversation.Turns) messages.borrow(turn.message);
  messages.borrow(user);
  const RequestOptions options = requestOptions(settings, session);
  std::string body = chatRequestBody(options, std::move(messages));
  addPromptCaching(settings, session, body);

  // A prompt the model cannot hold is sent only when the user says so.
  const BodySize size = measureBody(body);
  if (const std::int64_t context = contextOf(info);
      editor && context > 0 && promptTokenEstimate(size) > static_cast<std::uint64_t>(context)) {
    out.writeUntrusted(tooLongQuestion(promptTokenEstimate(size), session.Setup.Model, context));
    out.flush();
    if (!answeredYes(editor->readAnswer())) return;
  }

  // With a spending limit, the request's worst case is reserved before it goes, or it does not go.
  Result<Budget::Admission> admitted = admitChat(session.Spending, session.Setup.Model, info, body);
  for (const std::string& note : session.Spending.takeNotes()) writeNote(out, note);
  if (!admitted) {
    writeError(out, admitted.error().message, ErrorLine::WithoutColon);
    out.flush();
    return;
  }
  if (!admitted->admitted) {
    out.writeUntrusted(admitted->refusal + "\n");
    out.flush();
    return;
  }

  RequestInFlight flight(out);
  const std::size_t width = replyWrapWidth(session.Setup.WrapWidth, STDOUT_FILENO);
  ReplySink sink(out, width,
                 session.Setup.MarkdownOn ? std::optional(markdownLook(session.Setup.HyperlinksOn)) : std::nullopt);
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
  // A failed request, or one cancelled before its usage came, keeps its worst case reserved.
  if (end != RequestInFlight::End::Failed && reply.usage) {
    if (Status settled = session.Spending.settle(*admitted, reply.usage->Cost); !settled) {
      writeError(out, settled.error().message, ErrorLine::WithoutColon);
    }
  }
  if (end == RequestInFlight::End::Failed) return;
  const bool cancelled = end == RequestInFlight::End::Cancelled;
  // Pictures count only from a model asked for them; any other reply is shown as it always was.
  const std::vector<std::string> pictures = options.pictures ? reply.images : std::vector<std::string>{};
  showPictures(out, pictures);
  // The service bills what it generated before the cancel; its cost comes later, by the id.
  if (cancelled && !reply.usage && !reply.id.empty())
    session.LateCosts.watch(apiKey, reply.id, *admitted, session.Conversation.SessionId);
  printReferences(out, reply.annotations, session.Setup.MarkdownOn && session.Setup.HyperlinksOn);
  if (std::string_view note = finishNote(reply.finishReason); !note.empty()) writeNote(out, note);
  const bool counted = session.recordTurn(ChatTurn{stored, typed, reply.content, cancelled, reply.usage,
                                                   reply.annotations, reply.model, flight.started(), flight.elapsed(),
                                                   std::move(documents), reply.fileAnnotations, pictures});
  showStats(out, session, counted);
  out.flush();
}

}  // namespace

void sendPrompt(Output& out, LineEditor& editor, const std::string& apiKey, const Settings& settings, Session& session,
                const std::string& prompt, SentPrompt* sent) {
  const ModelInfo* info = findModel(session.Setup.Model);
  if (info && info->Type == "image") {
    // An image's price is not in the lists this program reads: no limit could hold.
    if (session.Spending.isLimited()) {
      out.writeUntrusted(unknownPriceLine(session.Setup.Model) + "\n");
      out.flush();
      return;
    }
    sendImagePrompt(out, apiKey, settings, session, prompt);
    return;
  }

  resolvedPrompt resolved = resolveAttachments(prompt, nullptr, documentPolicy(session.Setup.Model));
  writeNotes(out, resolved);
  if (resolved.missing) {
    out.write("Continue anyway? (y/n): ");
    out.flush();
    if (!answeredYes(editor.readAnswer())) return;
  }
  SentPrompt local;
  SentPrompt& user = sent ? *sent : local;
  user = SentPrompt{true, session.Conversation.Turns.size(), buildMessage("user", resolved.text, resolved.parts)};
  chat(out, &editor, apiKey, settings, session, user.user, storeUserPrompt(resolved, prompt), prompt,
       keptDocumentParts(resolved.parts));
}

bool retryLastPrompt(Output& out, const std::string& apiKey, const Settings& settings, Session& session,
                     const SentPrompt& sent, const std::string& typed, const std::string& model) {
  std::vector<Turn>& turns = session.Conversation.Turns;
  const std::size_t at = session.lastExchange();
  if (at == turns.size()) return false;
  // The exchange is taken out while it is asked again, and comes back when no reply replaces it.
  std::vector<Turn> old(std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(at)),
                        std::make_move_iterator(turns.end()));
  const std::vector<Artifact> artifacts = session.Derived.Artifacts;
  session.dropTurnsFrom(at);
  const Message& user = sent.known && sent.at == at ? sent.user : old[0].message;
  const std::string stored = messageDisplayContent(old[0].message.Content);
  const std::string& shown = typed.empty() ? stored : typed;
  const std::string selected = std::exchange(session.Setup.Model, model);
  const ModelInfo* info = findModel(session.Setup.Model);
  if (info && info->Type == "image") {
    if (session.Spending.isLimited()) {
      out.writeUntrusted(unknownPriceLine(session.Setup.Model) + "\n");
      out.flush();
    } else {
      sendImagePrompt(out, apiKey, settings, session, shown);
    }
  } else {
    chat(out, nullptr, apiKey, settings, session, user, stored, shown, {});
  }
  session.Setup.Model = selected;
  if (turns.size() == at) {
    turns.insert(turns.end(), std::make_move_iterator(old.begin()), std::make_move_iterator(old.end()));
    session.Derived.Artifacts = artifacts;
  } else {
    turns[at].message = std::move(old[0].message);  // as the conversation kept it
  }
  return true;
}

}  // namespace nusk
