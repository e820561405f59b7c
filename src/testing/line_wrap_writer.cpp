#include "testing/line_wrap_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/swar.h"
#include "base/utf8.h"

namespace nusk::testing {

namespace {

// How many bytes at the end of `s` begin a character that is not complete yet (0 to 3).
std::size_t incompleteTail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need <= back) return 0;
    // Only a prefix that can still become a valid character is held back.
    std::string completed(s.substr(s.size() - back));
    completed.append(need - back, '\x80');
    if (back == 1 && b == 0xE0)
      completed[1] = static_cast<char>(std::max<unsigned char>(static_cast<unsigned char>(completed[1]), 0xA0));
    if (back == 1 && b == 0xF0)
      completed[1] = static_cast<char>(std::max<unsigned char>(static_cast<unsigned char>(completed[1]), 0x90));
    return isValidUtf8(completed) ? back : 0;
  }
  return 0;
}

}  // namespace

void lineWrapWriter::WriteString(std::string_view piece) {
  // A character split between two pieces is put together before it is decoded.
  std::string joined;
  std::string_view s = piece;
  if (!partialChar_.empty()) {
    joined = partialChar_ + std::string(piece);
    partialChar_.clear();
    s = joined;
  }
  const std::size_t tail = incompleteTail(s);
  if (tail > 0) {
    partialChar_.assign(s.substr(s.size() - tail));
    s.remove_suffix(tail);
  }
  while (!s.empty()) {
    // Copy up to the next newline; bytes are checked for valid UTF-8 on the way.
    const void* nl = std::memchr(s.data(), '\n', s.size());
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) + 1 : s.size();
    std::string_view chunk = s.substr(0, take);
    if (isValidUtf8(chunk)) {
      line_.append(chunk);
    } else {
      line_ += sanitizeUtf8(chunk);
    }
    s.remove_prefix(take);
    if (nl) flushLine();
  }
}

void lineWrapWriter::flushLine() {
  // The line is written out before this returns; its buffer is kept for the next line.
  struct Clear {
    std::string& line;
    ~Clear() { line.clear(); }
  } clear{line_};
  const std::string_view raw = line_;
  std::string_view trimmed = raw;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.remove_suffix(1);
  std::string_view stripped = trimmed;
  while (!stripped.empty() && (stripped.front() == ' ' || stripped.front() == '\t')) stripped.remove_prefix(1);

  if (stripped.starts_with("```")) {
    inCode_ = !inCode_;
    out_.write(raw);
    col_ = 0;
    return;
  }
  if (inCode_) {
    out_.write(raw);
    return;
  }
  // Words and the runs of spaces and tabs between them, taken whole.
  const std::size_t n = trimmed.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t spaceStart = i;
    while (i < n && (trimmed[i] == ' ' || trimmed[i] == '\t')) ++i;
    if (i == n) break;  // spaces and tabs at the end of a line are dropped
    const std::string_view spaces = trimmed.substr(spaceStart, i - spaceStart);
    const std::size_t wordStart = i;
    std::size_t chars = 0;
    // Characters are the bytes that are not continuation bytes (10xxxxxx): the line is valid UTF-8.
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t v = swar::load(trimmed.data() + i);
      if (swar::equalTo(v, ' ') | swar::equalTo(v, '\t')) break;
      chars += 8 - static_cast<std::size_t>(std::popcount(v & ~(v << 1) & swar::kHigh));
    }
    for (; i < n && trimmed[i] != ' ' && trimmed[i] != '\t'; ++i) {
      chars += (static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80;
    }
    placeWord(spaces, trimmed.substr(wordStart, i - wordStart), chars);
  }
  out_.write('\n');
  col_ = 0;
}

void lineWrapWriter::placeWord(std::string_view spaces, std::string_view word, std::size_t chars) {
  // No test at the start of a line: indentation and an over-long first word stay whole.
  if (col_ > 0 && col_ + spaces.size() + chars > width_) {
    out_.write('\n');
    col_ = 0;
    spaces = {};  // the spaces at a break are dropped
  }
  out_.write(spaces);
  out_.write(word);
  col_ += spaces.size() + chars;
}

void lineWrapWriter::Flush() {
  if (!partialChar_.empty()) {
    line_ += sanitizeUtf8(partialChar_);
    partialChar_.clear();
  }
  if (!line_.empty()) flushLine();
}

}  // namespace nusk::testing
