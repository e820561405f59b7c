// Word wrapping of a streamed reply: pieces are gathered into lines, prose lines are broken between
// words so that no line exceeds `width` characters, and fenced code blocks pass through unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "term/output.h"

namespace nusk {

inline constexpr std::size_t wrapWidth = 100;

class wrapWriter {
 public:
  wrapWriter(Output& out, std::size_t width) : out_(out), width_(width) {}

  // Takes the next piece of the reply; complete lines are printed at once, the rest waits.
  void WriteString(std::string_view s);
  // Prints whatever is pending at the end of a reply.
  void Flush();

 private:
  void flushLine();
  // Prints a word after the spaces before it, first breaking the line when both would not fit.
  void placeWord(std::string_view spaces, std::string_view word, std::size_t chars);

  Output& out_;
  std::size_t width_;
  std::size_t col_ = 0;
  bool inCode_ = false;
  std::string line_;           // input since the last newline, invalid bytes stored as U+FFFD
  std::string partialChar_;    // the start of a character whose other bytes come with the next piece
};

// True when the descriptor is a terminal (a character device).
bool isTerminal(int fd);

}  // namespace nusk
