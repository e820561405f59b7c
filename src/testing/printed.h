// Test support: what a piece of code writes through an Output, captured as a string.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "term/output.h"

namespace nusk::testing {

// What `write` sends through an Output, read back from a temporary file.
inline std::string printed(const std::function<void(Output&)>& write) {
  std::FILE* file = std::tmpfile();
  {
    Output out(fileno(file));
    write(out);
  }
  std::string text;
  std::rewind(file);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
  std::fclose(file);
  return text;
}

}  // namespace nusk::testing
