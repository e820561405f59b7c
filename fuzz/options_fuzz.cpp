// The command-line parser takes any arguments (split at NUL bytes) without crashing.
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  nusk::ParsedCommandLine parsed = nusk::parseCommandLine(args);
  (void)parsed;
  return 0;
}
