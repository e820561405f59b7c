// The hand-written fence scan must find the same code blocks as the regular expression it
// replaced, on any text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/artifacts_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string difference = nusk::testing::artifactDifferenceFromRegex(text);
  if (!difference.empty()) {
    std::fprintf(stderr, "fence scans disagree: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
