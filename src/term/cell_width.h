// Display cells, as a terminal lays text out: East Asian wide characters and emoji take two, a
// combining mark or a zero-width joiner none, and a grapheme cluster (an emoji sequence joined by
// ZWJ, a letter with its marks) the cells of its first character, two when a variation selector
// asks for the emoji form. The tables are utf8proc's.
#pragma once

#include <cstddef>
#include <string_view>

namespace nusk {

// The cells of one character on its own (0, 1 or 2); a control character counts as the width of
// its inert form (inertControls: "^X" or "M-^X").
std::size_t charCells(char32_t c);

// Grapheme clusters one character at a time: `startsCluster` says whether `c` begins a new cluster
// after the characters fed before it, and keeps the state that needs (regional indicator pairs,
// emoji sequences).
class ClusterBreaks {
 public:
  bool startsCluster(char32_t c);
  // `c`, printable ASCII, was fed after one more printable ASCII character (which always begins a
  // cluster there): the state is what feeding it would leave.
  void tookAscii(char32_t c) {
    previous_ = c;
    state_ = 0;
  }
  void reset() {
    previous_ = 0;
    state_ = 0;
  }

 private:
  char32_t previous_ = 0;  // 0: none yet
  int state_ = 0;
};

// The cells a cluster takes once `c`, which does not begin a cluster, has joined it.
std::size_t cellsAfterJoining(std::size_t cells, char32_t first, char32_t c);

// Whether `c` is Unicode punctuation (a P* or S* category), as emphasis flanking reads it.
bool isPunctuationChar(char32_t c);

// The cells of `text` (valid UTF-8), cluster by cluster.
std::size_t textCells(std::string_view text);

}  // namespace nusk
