// Test support: what a piece of code writes through an Output, captured as a string.
#pragma once

#include <functional>
#include <string>

#include "term/output.h"

namespace nusk::testing {

// What `write` sends through an Output that is not a terminal.
inline std::string printed(const std::function<void(Output&)>& write) {
  std::string text;
  {
    Output out(text, false);
    write(out);
  }
  return text;
}

}  // namespace nusk::testing
