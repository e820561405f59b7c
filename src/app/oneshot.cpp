#include "app/oneshot.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "app/oneshot_image.h"
#include "attachments/references.h"
#include "config/templates.h"
#include "models/catalogue.h"
#include "service/chat_request.h"
#include "session/artifacts.h"
#include "session/stats.h"
#include "sys/io.h"
#include "term/output.h"
#include "term/reply_sink.h"
#include "term/spinner.h"

namespace nusk {
namespace {

Message resolvedMessage(std::vector<std::string>& notes, const std::string& role, const std::string& text,
                        const StdinReader& input) {
  resolvedPrompt resolved = resolveAttachments(text, input);
  notes.insert(notes.end(), resolved.notes.begin(), resolved.notes.end());
  return buildMessage(role, resolved.text, std::move(resolved.parts));
}

// Standard input for a template that reads it: empty when the template does not (or there is
// none to read, which start-up has refused already for a template that reads it).
Result<std::string> templateInput(const std::string& templatePrompt, const StdinReader& input) {
  if (!readsInput(templatePrompt) || !input) return std::string();
  return input();
}

// The user message of a template: its own references and those of the -p text resolved apart,
// then the template filled with what is left of the -p text and with standard input, which is
// put in as it is (nothing in it is a reference or a placeholder).
Result<Message> templatedMessage(std::vector<std::string>& notes, const std::string& templatePrompt,
                                 const std::string& args, const StdinReader& input) {
  resolvedPrompt own = resolveAttachments(templatePrompt, input);
  resolvedPrompt typed = resolveAttachments(args, input);
  Result<std::string> piped = templateInput(templatePrompt, input);
  if (!piped) return piped.error();
  notes.insert(notes.end(), own.notes.begin(), own.notes.end());
  notes.insert(notes.end(), typed.notes.begin(), typed.notes.end());
  std::vector<ContentPart> parts = std::move(own.parts);
  for (ContentPart& part : typed.parts) parts.push_back(std::move(part));
  return buildMessage("user", fillTemplate(own.text, typed.text, *piped), std::move(parts));
}

// The reply gathered whole, then written for a script: nothing is streamed, not even reasoning.
int showForScripts(const std::string& apiKey, const std::string& model, std::string body, const Settings& settings,
                   const std::vector<std::string>& notes, const ReplyOutput& output) {
  ChatHandlers handlers;
  handlers.retry.retries = settings.retries;
  handlers.retry.onRetry = [](const std::string& notice) { printNote(notice); };
  CancelToken never;
  ChatResult result = streamChat(never, apiKey, std::move(body), handlers);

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
               const ReplyOutput& output, const std::optional<std::string>& templatePrompt) {
  const StdinReader input = oneshotStdinReader();
  const ModelInfo* info = findModel(model);
  if (info && info->Type == "image") {
    if (!templatePrompt) return runOneshotImage(apiKey, model, prompt, imageOutput, settings.retries, output.kind);
    Result<std::string> piped = templateInput(*templatePrompt, input);
    if (!piped) {
      printError(piped.error().message);
      return 1;
    }
    return runOneshotImage(apiKey, model, fillTemplate(*templatePrompt, prompt, *piped), imageOutput, settings.retries,
                           output.kind);
  }

  // The messages are handed to the body and let go while it is written, so that large attachments
  // are held once.
  std::string body;
  std::vector<std::string> notes;
  {
    Result<Message> user = templatePrompt ? templatedMessage(notes, *templatePrompt, prompt, input)
                                          : resolvedMessage(notes, "user", prompt, input);
    if (!user) {
      printError(user.error().message);
      return 1;
    }
    RequestMessages messages;
    if (!system.empty()) messages.take(resolvedMessage(notes, "system", system, input));
    messages.take(std::move(user.value()));
    body = chatRequestBody(model, std::move(messages));
  }
  if (output.kind != ReplyOutput::Kind::Stream) {
    // With -x standard output is the code block alone: the notes go to standard error.
    if (output.kind == ReplyOutput::Kind::Block) {
      Output err(STDERR_FILENO);
      writeNotes(err, notes);
    }
    return showForScripts(apiKey, model, std::move(body), settings, notes, output);
  }
  Output out(STDOUT_FILENO);
  writeNotes(out, notes);
  out.flush();

  ReplySink sink(out, STDOUT_FILENO, settings.wrapWidth);
  // Reasoning never reaches standard output: it is shown on standard error when that is a
  // terminal, followed by an empty line, and dropped otherwise.
  Output err(STDERR_FILENO);
  std::optional<ReasoningSink> reasoning;
  if (settings.reasoning && err.isTerminal()) reasoning.emplace(err, STDERR_FILENO, settings.wrapWidth);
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
