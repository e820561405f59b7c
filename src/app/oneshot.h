// The one-shot text runner: one prompt, the reply streamed to standard output.
#pragma once

#include <optional>
#include <string>

#include "app/script_output.h"
#include "config/settings.h"
#include "session/kept_conversations.h"

namespace nusk {

// Sends the prompt (with the system prompt when not empty) and streams the reply, or shows it as
// `output` says; returns the process's exit status: 0 on success, 1 after printing the error.
// Retries and the note on a reply that was cut short go to standard error.
//
// With `continued` (-c), the kept conversation goes first, resumed as "/resume" does (the system
// prompt, when not empty, and the continuation's model replace its own), and a turn whose reply
// arrived is appended to it when `keep`: the one time this mode keeps anything. Its notes (a copy
// made because another nusk holds the file, a cut-off last line) and errors go to standard error.
//
// With a template's prompt, `prompt` is its {{args}}: the references of each are resolved apart,
// then the template is filled (standard input read whole for {{input}}, put in as it is).
int runOneshot(const std::string& apiKey, const std::string& model, const std::string& prompt,
               const std::string& system, const std::string& imageOutput, const Settings& settings,
               const ReplyOutput& output = {}, const Continuation* continued = nullptr, bool keep = false,
               const std::optional<std::string>& templatePrompt = std::nullopt);

// What the one-shot mode says when the conversation to continue is one of images.
inline constexpr std::string_view kContinueNeedsText = "--continue with --prompt needs a text model";

}  // namespace nusk
