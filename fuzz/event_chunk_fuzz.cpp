// The hand-written event reader must agree with a document-model decoder on any input, and a
// stream's decoder, which reads repeated events in part, with the reader on each line alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/event_chunk_dom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const std::string difference = nusk::testing::differenceFromDom(payload);
  if (!difference.empty()) {
    std::fprintf(stderr, "readers disagree: %s\n", difference.c_str());
    std::abort();
  }
  const std::string repeated = nusk::testing::differenceOfRepeats(payload);
  if (!repeated.empty()) {
    std::fprintf(stderr, "repeated events read differently: %s\n", repeated.c_str());
    std::abort();
  }
  return 0;
}
