#include "app/oneshot.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "app/oneshot_image.h"
#include "attachments/references.h"
#include "attachments/streamed_body.h"
#include "config/templates.h"
#include "models/catalogue.h"
#include "models/variants.h"
#include "service/chat_request.h"
#include "session/artifacts.h"
#include "session/budget.h"
#include "session/kept_conversations.h"
#include "session/request_setup.h"
#include "session/session.h"
#include "session/spending.h"
#include "session/stats.h"
#include "sys/io.h"
#include "sys/terminal_identity.h"
#include "term/images.h"
#include "term/output.h"
#include "term/reply_sink.h"
#include "term/spinner.h"
#include "term/wrap_width.h"

namespace nusk {
namespace {

// The files of the prompts left for the body to read as it is sent; only a turn that is kept
// (with -c) reads them first, as what is kept must be what was sent.
struct Attaching {
  FileContent reading = FileContent::Read;
  std::vector<FileReference> references;

  resolvedPrompt resolve(const std::string& text, const StdinReader& input, const DocumentPolicy& documents) {
    resolvedPrompt resolved = resolveAttachments(text, input, documents, reading);
    for (FileReference& reference : resolved.references) references.push_back(std::move(reference));
    resolved.references.clear();
    return resolved;
  }
};

Message resolvedMessage(std::vector<std::string>& notes, const std::string& role, const std::string& text,
                        const StdinReader& input, Attaching& attaching, const DocumentPolicy& documents) {
  resolvedPrompt resolved = attaching.resolve(text, input, documents);
  notes.insert(notes.end(), resolved.notes.begin(), resolved.notes.end());
  return buildMessage(role, resolved.text, std::move(resolved.parts));
}

// Standard input for a template that reads it: empty when the template does not (or there is
// none to read, which start-up has refused already for a template that reads it).
Result<std::string> templateInput(const std::string& templatePrompt, const StdinReader& input) {
  if (!readsInput(templatePrompt) || !input) return std::string();
  return input();
}

// The user prompt of a template: its own references and those of the -p text resolved apart,
// then the template filled with what is left of the -p text and with standard input, which is
// put in as it is (nothing in it is a reference or a placeholder).
Result<resolvedPrompt> templatedPrompt(const std::string& templatePrompt, const std::string& args,
                                       const StdinReader& input, Attaching& attaching,
                                       const DocumentPolicy& documents) {
  resolvedPrompt own = attaching.resolve(templatePrompt, input, documents);
  resolvedPrompt typed = attaching.resolve(args, input, documents);
  Result<std::string> piped = templateInput(templatePrompt, input);
  if (!piped) return piped.error();
  resolvedPrompt filled;
  filled.text = fillTemplate(own.text, typed.text, *piped);
  filled.parts = std::move(own.parts);
  for (ContentPart& part : typed.parts) filled.parts.push_back(std::move(part));
  filled.notes = std::move(own.notes);
  filled.notes.insert(filled.notes.end(), typed.notes.begin(), typed.notes.end());
  filled.missing = own.missing || typed.missing;
  return filled;
}

// "error keeping the conversation: ...", as the interactive mode says it, on standard error.
void showKeptError(const Status& kept) {
  if (!kept) printNote("error keeping the conversation: " + kept.error().message);
}

// The kept conversation of `-c`, resumed into `session` with the command line's model in place
// of its own when one was given; its notes on standard error. False after printing why nothing
// can be sent (a conversation that cannot be read as the error object with --json).
bool resumeToContinue(ConversationKeeper& keeper, Session& session, const Continuation& continued,
                      ReplyOutput::Kind output) {
  showKeptError(keeper.openFolder());
  keeper.tidyFolder();
  Result<ConversationKeeper::Resumed> resumed = keeper.resume(session, continued.file);
  if (!resumed) {
    if (output == ReplyOutput::Kind::Json) {
      Output out(STDOUT_FILENO);
      out.writeUntrusted(failureJson(resumed.error(), "", {}));
      out.flush();
    } else {
      printNote("error " + resumed.error().message);
    }
    return false;
  }
  if (!resumed->cutFrom.empty()) printNote("[the last line of " + resumed->cutFrom + " was cut off; it is left out]");
  if (resumed->keptElsewhere) printNote("[another nusk is keeping that conversation; it goes on in a new file]");
  for (const Error& error : resumed->keepingErrors) showKeptError(error);
  if (!continued.model.empty()) {
    session.Setup.Model = continued.model;
    if (const ModelInfo* row = findModel(session.Setup.Model)) session.Setup.ModelType = std::string(row->Type);
  }
  if (const ModelInfo* row = findModel(session.Setup.Model); row && row->Type == "image") {
    printNote(kContinueNeedsText);
    return false;
  }
  return true;
}

// The base64 text of a data URL ("data:image/png;base64,..."); anything else as it is.
std::string_view dataURLBase64(std::string_view url) {
  constexpr std::string_view kMarker = ";base64,";
  const std::size_t at = url.find(kMarker);
  if (!url.starts_with("data:") || at == std::string_view::npos) return url;
  return url.substr(at + kMarker.size());
}

// A request and when it was made, for the records of a kept turn.
struct TimedResult {
  ChatResult result;
  Timestamp started;
  std::chrono::nanoseconds elapsed{0};
};

// The body of the request: written whole, or around files read as it is sent.
struct OneshotBody {
  std::string whole;
  std::shared_ptr<RequestBodySource> streamed;
};

TimedResult streamTimed(const std::string& apiKey, OneshotBody body, const ChatHandlers& handlers) {
  CancelToken never;
  TimedResult timed;
  timed.started = Timestamp::now();
  const auto clockStart = std::chrono::steady_clock::now();
  timed.result = body.streamed ? streamChat(never, apiKey, std::move(body.streamed), handlers)
                               : streamChat(never, apiKey, std::move(body.whole), handlers);
  timed.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - clockStart);
  return timed;
}

// With -c, what is done with a reply that arrived: its turn appended to the conversation.
using KeepTurn = std::function<void(const TimedResult&)>;

// The reply gathered whole, then written for a script: nothing is streamed, not even reasoning.
int showForScripts(const std::string& apiKey, const std::string& model, OneshotBody body, const Settings& settings,
                   const std::vector<std::string>& notes, const ReplyOutput& output, const KeepTurn& keepTurn,
                   const std::function<void(const ChatResult&)>& settle) {
  ChatHandlers handlers;
  handlers.retry.retries = settings.retries;
  handlers.retry.onRetry = [](const std::string& notice) { printNote(notice); };
  const TimedResult timed = streamTimed(apiKey, std::move(body), handlers);
  const ChatResult& result = timed.result;
  settle(result);
  if (!result.error && keepTurn) keepTurn(timed);

  Output out(STDOUT_FILENO);
  if (output.kind == ReplyOutput::Kind::Json) {
    // The failure is told in the object alone: standard error keeps only the notices.
    out.writeUntrusted(result.error ? failureJson(*result.error, result.reply.content, notes)
                                    : replyJson(result.reply, model, notes));
    out.flush();
    if (result.error) return 1;
  } else {
    if (result.error) {
      printError(result.error->message);
      printHint(result.error->hint);
      return 1;
    }
    const std::vector<Artifact> blocks = extractArtifacts(result.reply.content, 0, Timestamp{});
    const Artifact* chosen = numberedBlock(blocks, output.block);
    if (!chosen) {
      writeAll(STDERR_FILENO, missingBlockMessage(output.block, blocks.size()) + "\n");
      return 1;
    }
    out.writeUntrusted(chosen->Content);
    out.flush();
  }
  if (std::string_view note = finishNote(result.reply.finishReason); !note.empty()) printNote(note);
  return 0;
}

}  // namespace

int runOneshot(const std::string& apiKey, const std::string& model, const std::string& prompt,
               const std::string& system, const std::string& imageOutput, const Settings& settings,
               const ReplyOutput& output, const Continuation* continued, bool keep,
               const std::optional<std::string>& templatePrompt) {
  const StdinReader input = oneshotStdinReader();
  // Only a continued conversation has turns: the turn is recorded in it and kept.
  Session session;
  session.Setup.Model = model;
  session.Setup.Effort = settings.effort;
  session.Setup.WebOn = settings.web;
  const ModelInfo* info = findModel(model);
  Budget budget(settings.maxCost, settings.maxCostDay, Ledger::forToday());
  // A limit cannot hold for a model whose price is not known: refused before anything is read or
  // sent. An image's price is not in the lists this program reads.
  if (budget.isLimited() && (!hasKnownPrice(info) || info->Type == "image")) {
    printNote(unknownPriceLine(model));
    return 1;
  }
  // Nor for web search whose price is not known.
  if (budget.isLimited() && requestOptions(settings, session).webSearch && !webSearchPrice(model, info)) {
    printNote(modelAsksForWebSearch(model) ? webSearchPriceLine(model) : webSearchOnPriceLine(model));
    return 1;
  }
  if (!continued && info && info->Type == "image") {
    const RequestOptions options = requestOptions(settings, session);
    if (!templatePrompt) return runOneshotImage(apiKey, options, prompt, imageOutput, settings.retries, output.kind);
    Result<std::string> piped = templateInput(*templatePrompt, input);
    if (!piped) {
      printError(piped.error().message);
      return 1;
    }
    return runOneshotImage(apiKey, options, fillTemplate(*templatePrompt, prompt, *piped), imageOutput,
                           settings.retries, output.kind);
  }

  std::optional<ConversationKeeper> keeper;
  if (continued) {
    keeper.emplace(conversationsDirectory(), keep, thisTerminal());
    keeper->setKeepMax(settings.keepMax);
    keeper->setKeepsSessionId(settings.cacheAuto);
    if (!resumeToContinue(*keeper, session, *continued, output.kind)) return 1;
  }

  // The messages are handed to the body and let go while it is written, so that large attachments
  // are held once; the conversation continued is borrowed.
  OneshotBody body;
  std::vector<std::string> notes;
  std::string stored;
  std::string typed;
  std::vector<ContentPart> documents;
  Attaching attaching;
  if (!continued) attaching.reading = FileContent::Deferred;
  bool asksForPictures = false;  // pictures count only from a model asked for them
  {
    const DocumentPolicy policy = documentPolicy(session.Setup.Model);
    Result<resolvedPrompt> user = templatePrompt ? templatedPrompt(*templatePrompt, prompt, input, attaching, policy)
                                                 : Result<resolvedPrompt>(attaching.resolve(prompt, input, policy));
    if (!user) {
      printError(user.error().message);
      return 1;
    }
    resolvedPrompt& resolved = user.value();
    notes.insert(notes.end(), resolved.notes.begin(), resolved.notes.end());
    // A template's prompt is kept as it was filled.
    typed = templatePrompt ? resolved.text : prompt;
    if (continued) {
      stored = storeUserPrompt(resolved, typed);
      documents = keptDocumentParts(resolved.parts);
    }
    Message message = buildMessage("user", resolved.text, std::move(resolved.parts));
    RequestMessages messages;
    if (!system.empty()) {
      messages.take(resolvedMessage(notes, "system", system, input, attaching, DocumentPolicy::systemPrompt()));
    } else if (!session.Setup.SystemPrompt.empty()) {
      messages.take(buildMessage("system", session.Setup.SystemPrompt, session.Setup.SystemParts));
    }
    for (const Turn& turn : session.Conversation.Turns) messages.borrow(turn.message);
    messages.take(std::move(message));
    const RequestOptions options = requestOptions(settings, session);
    asksForPictures = options.pictures;
    body.whole = chatRequestBody(options, std::move(messages));
    if (std::optional<std::string> leftOut = webSearchLeftOut(session)) printNote(*leftOut);
    addPromptCaching(settings, session, body.whole);
  }
  // Under a limit the files read while the body is sent count too: their bytes, as the body will
  // send them, are counted before anything goes.
  std::uint64_t attachedBytes = 0;
  if (budget.isLimited() && !attaching.references.empty()) {
    Result<std::shared_ptr<RequestBodySource>> counted = streamedBody(body.whole, attaching.references);
    if (!counted) {
      printError(counted.error().message);
      return 1;
    }
    const std::uint64_t whole = (*counted)->size();
    attachedBytes = whole > body.whole.size() ? whole - body.whole.size() : 0;
  }
  // The worst case reserved before the request goes, or the request does not go.
  Result<Budget::Admission> admitted =
      admitChat(budget, session.Setup.Model, findModel(session.Setup.Model), body.whole, attachedBytes);
  for (const std::string& note : budget.takeNotes()) printNote(note);
  if (!admitted) {
    printNote("error " + admitted.error().message);
    return 1;
  }
  if (!admitted->admitted) {
    printNote(admitted->refusal);
    return 1;
  }
  if (!attaching.references.empty()) {
    Result<std::shared_ptr<RequestBodySource>> streamed =
        streamedBody(std::move(body.whole), std::move(attaching.references));
    if (!streamed) {
      printError(streamed.error().message);
      return 1;
    }
    body.streamed = std::move(*streamed);
  }
  // A failed request keeps its worst case reserved.
  const auto settle = [&budget, &admitted](const ChatResult& result) {
    if (result.error || !result.reply.usage) return;
    if (Status settled = budget.settle(*admitted, result.reply.usage->Cost); !settled) {
      printNote("error " + settled.error().message);
    }
  };
  KeepTurn keepTurn;
  if (continued) {
    keepTurn = [&](const TimedResult& timed) {
      const ChatReply& reply = timed.result.reply;
      session.recordTurn(ChatTurn{stored, typed, reply.content, false, reply.usage, reply.annotations, reply.model,
                                  timed.started, timed.elapsed, documents, reply.fileAnnotations,
                                  asksForPictures ? reply.images : std::vector<std::string>{}});
      showKeptError(keeper->sync(session));
    };
  }
  if (output.kind != ReplyOutput::Kind::Stream) {
    // With -x standard output is the code block alone: the notes go to standard error.
    if (output.kind == ReplyOutput::Kind::Block) {
      Output err(STDERR_FILENO);
      writeNotes(err, notes);
    }
    return showForScripts(apiKey, session.Setup.Model, std::move(body), settings, notes, output, keepTurn, settle);
  }
  Output out(STDOUT_FILENO);
  writeNotes(out, notes);
  out.flush();

  ReplySink sink(out, replyWrapWidth(settings.wrapWidth, STDOUT_FILENO),
                 settings.markdown ? std::optional(markdownLook(settings.hyperlinks)) : std::nullopt);
  // Reasoning never reaches standard output: it is shown on standard error when that is a
  // terminal, followed by an empty line, and dropped otherwise.
  Output err(STDERR_FILENO);
  std::optional<ReasoningSink> reasoning;
  if (settings.reasoning && err.isTerminal()) reasoning.emplace(err, replyWrapWidth(settings.wrapWidth, STDERR_FILENO));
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
  handlers.onReadBatch = [&err, &stall] {
    err.flush();
    stall.flush();
  };
  if (reasoning) handlers.onReasoning = [&reasoning](std::string_view piece) { reasoning->write(piece); };
  // Printed as it streams, and never needed again unless the turn is kept.
  handlers.keepContent = continued != nullptr;
  handlers.retry.retries = settings.retries;
  handlers.retry.onRetry = [](const std::string& notice) { printNote(notice); };

  const TimedResult timed = streamTimed(apiKey, std::move(body), handlers);
  const ChatResult& result = timed.result;
  settle(result);
  stall.stop();  // its frame erased before anything else is written
  endReasoning();
  sink.finish();
  out.write('\n');
  out.flush();
  if (result.error) {
    printError(result.error->message);
    printHint(result.error->hint);
    return 1;
  }
  printReferences(out, result.reply.annotations, settings.markdown && settings.hyperlinks);
  out.flush();
  if (std::string_view note = finishNote(result.reply.finishReason); !note.empty()) printNote(note);
  if (keepTurn) keepTurn(timed);
  // A picture a chat model drew goes to the file -o names (the last one when more came).
  if (const std::vector<std::string>& pictures = result.reply.images; asksForPictures && !pictures.empty()) {
    if (imageOutput.empty()) {
      printNote("picture received; -o FILE saves it");
    } else if (Status saved = saveImageFile(dataURLBase64(pictures.back()), imageOutput); !saved) {
      printError(saved.error().message);
      return 1;
    }
  }
  return 0;
}

}  // namespace nusk
