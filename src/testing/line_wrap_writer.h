// Test support: the wrap writer as it was first written, gathering each line whole before
// printing any of it. It is the reference the streaming writer (term/wrap_writer) must match byte
// for byte, however the text is split (unit tests and the fuzz target).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "term/output.h"

namespace nusk::testing {

class lineWrapWriter {
 public:
  lineWrapWriter(Output& out, std::size_t width) : out_(out), width_(width) {}

  // Takes the next piece of the reply; complete lines are printed at once, the rest waits.
  void WriteString(std::string_view s);
  // Prints whatever is pending at the end of a reply.
  void Flush();

 private:
  void flushLine();
  void placeWord(std::string_view spaces, std::string_view word, std::size_t chars);

  Output& out_;
  std::size_t width_;
  std::size_t col_ = 0;
  bool inCode_ = false;
  std::string line_;         // input since the last newline, invalid bytes stored as U+FFFD
  std::string partialChar_;  // the start of a character whose other bytes come with the next piece
};

}  // namespace nusk::testing
