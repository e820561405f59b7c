// The one-shot image runner: one prompt, the generated picture written to a file.
#pragma once

#include <string>

namespace nusk {

// Returns the process's exit status: 0 after "saved PATH", 1 after printing the error. Up to
// `retries` further tries when the service turns the request away, each told on standard error.
int runOneshotImage(const std::string& apiKey, const std::string& model, const std::string& prompt,
                    const std::string& imageOutput, int retries);

}  // namespace nusk
