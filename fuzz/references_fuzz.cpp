// Reference parsing in prompt text: any text resolves, and the result keeps what it must.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "attachments/references.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string prompt(reinterpret_cast<const char*>(data), size);
  nusk::StdinReader input = []() -> nusk::Result<std::string> { return std::string("piped text"); };
  nusk::resolvedPrompt resolved = nusk::resolveAttachments(prompt, input);
  // Nothing attached but standard input (the fuzzer runs where referenced files rarely exist).
  if (resolved.parts.size() > 1) return 0;
  if (resolved.parts.empty() && resolved.text != prompt) std::abort();
  (void)nusk::storeUserPrompt(resolved, prompt);
  return 0;
}
