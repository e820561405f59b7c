// Reference parsing in prompt text: any text resolves, and the result keeps what it must.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "attachments/references.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string prompt(reinterpret_cast<const char*>(data), size);
  nusk::StdinReader input = []() -> nusk::Result<std::string> { return std::string("piped text"); };
  nusk::resolvedPrompt resolved = nusk::resolveAttachments(prompt, input);
  // Text is only rewritten when some reference named an existing path: then a part was made, or a
  // read error or a binary file noted (directories such as "~/" exist wherever the fuzzer runs).
  bool notAttached = false;
  for (const std::string& note : resolved.notes) {
    notAttached |= note.find(": read error: ") != std::string::npos;
    notAttached |= note.starts_with("not attached ") && note.find(": binary file (") != std::string::npos;
  }
  if (resolved.parts.empty() && !notAttached && resolved.text != prompt) std::abort();
  (void)nusk::storeUserPrompt(resolved, prompt);
  return 0;
}
