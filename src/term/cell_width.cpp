#include "term/cell_width.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace nusk {

std::size_t charCells(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x20 || c == 0x7F) return c == '\t' ? 1 : 2;  // "^X"; a tab is laid out as one space
  if (c >= 0x80 && c <= 0x9F) return 4;                 // "M-^X"
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  if (w <= 0) return 0;
  // Regional indicators pair into a flag, which terminals draw two cells wide.
  if (c >= 0x1F1E6 && c <= 0x1F1FF) return 2;
  return w >= 2 ? 2 : 1;
}

bool ClusterBreaks::startsCluster(char32_t c) {
  const char32_t before = previous_;
  previous_ = c;
  if (before == 0) {
    state_ = 0;
    (void)utf8proc_grapheme_break_stateful(0, static_cast<utf8proc_int32_t>(c), &state_);
    return true;
  }
  // Between two printable ASCII characters there is always a break (the common case, without
  // the tables).
  if (before >= 0x20 && before < 0x7F && c >= 0x20 && c < 0x7F) {
    state_ = 0;
    return true;
  }
  // A control character stands alone: it is shown in its inert form, not as part of a cluster.
  if (before < 0x20 || before == 0x7F || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) ||
      (before >= 0x80 && before <= 0x9F)) {
    state_ = 0;
    return true;
  }
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(before), static_cast<utf8proc_int32_t>(c),
                                          &state_);
}

std::size_t cellsAfterJoining(std::size_t cells, char32_t first, char32_t c) {
  // VS16 asks for the emoji form of the character before it: two cells.
  if (c == 0xFE0F && cells == 1 && first >= 0x80) return 2;
  if (cells == 0) return charCells(c);  // a cluster that began with a zero-width character
  return cells;
}

bool isPunctuationChar(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

std::size_t textCells(std::string_view text) {
  ClusterBreaks breaks;
  std::size_t total = 0;
  std::size_t cluster = 0;
  char32_t first = 0;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar d = decodeUtf8(text.substr(i));
    i += d.size;
    if (breaks.startsCluster(d.code)) {
      total += cluster;
      cluster = charCells(d.code);
      first = d.code;
    } else {
      cluster = cellsAfterJoining(cluster, first, d.code);
    }
  }
  return total + cluster;
}

}  // namespace nusk
