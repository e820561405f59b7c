// The hand-written record-line parser must agree with the reader written over nlohmann's parser on
// any input: the same record, or the same error text. A decoder that reads the input's lines one
// after another must read each as a fresh one does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/record_line_dom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string difference = nusk::testing::recordDifferenceFromDom(line);
  if (!difference.empty()) {
    std::fprintf(stderr, "readers disagree: %s\n", difference.c_str());
    std::abort();
  }
  if (const std::string reused = nusk::testing::decoderDifferenceFromFresh(line); !reused.empty()) {
    std::fprintf(stderr, "a reused decoder reads otherwise: %s\n", reused.c_str());
    std::abort();
  }
  return 0;
}
