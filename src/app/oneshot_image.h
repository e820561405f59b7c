// The one-shot image runner: one prompt, the generated picture written to a file.
#pragma once

#include <string>

#include "app/script_output.h"
#include "service/request_options.h"

namespace nusk {

// Returns the process's exit status: 0 after "saved PATH", 1 after printing the error. Up to
// `retries` further tries when the service turns the request away, each told on standard error.
// With ReplyOutput::Kind::Json the notes, the saved file or the error and the usage are one JSON
// object on standard output instead.
int runOneshotImage(const std::string& apiKey, const RequestOptions& options, const std::string& prompt,
                    const std::string& imageOutput, int retries, ReplyOutput::Kind output = ReplyOutput::Kind::Stream);

}  // namespace nusk
