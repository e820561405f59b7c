// The one-shot text runner: one prompt, the reply streamed to standard output.
#pragma once

#include <optional>
#include <string>

#include "app/script_output.h"
#include "config/settings.h"

namespace nusk {

// Sends the prompt (with the system prompt when not empty) and streams the reply, or shows it as
// `output` says; returns the process's exit status: 0 on success, 1 after printing the error.
// Retries and the note on a reply that was cut short go to standard error. With a template's
// prompt, `prompt` is its {{args}}: the references of each are resolved apart, then the template
// is filled (standard input read whole for {{input}}, put in as it is).
int runOneshot(const std::string& apiKey, const std::string& model, const std::string& prompt,
               const std::string& system, const std::string& imageOutput, const Settings& settings,
               const ReplyOutput& output = {}, const std::optional<std::string>& templatePrompt = std::nullopt);

}  // namespace nusk
