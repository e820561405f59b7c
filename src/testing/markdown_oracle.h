// Test support: the properties every rendering of Markdown for a terminal keeps, as checks that
// return what broke them (empty when nothing did). Used by the unit tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "term/cell_width.h"
#include "term/output.h"

namespace nusk::testing {

// The first escape sequence in `out` that could move the cursor, erase, scroll or query the
// terminal (anything but SGR and OSC 8), or a carriage return not before a line feed; empty when
// there is none.
inline std::string redrawSequence(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) return "\\r at " + std::to_string(i);
    if (out[i] != '\x1b') continue;
    if (i + 1 < out.size() && out[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
      if (j < out.size() && out[j] == 'm') {
        i = j;
        continue;
      }
      return std::string(out.substr(i, j + 1 - i));
    }
    if (out.substr(i, 5) == "\x1b]8;;") {
      const std::size_t end = out.find("\x1b\\", i + 5);
      if (end == std::string_view::npos) return "an OSC 8 without its end";
      for (std::size_t k = i + 5; k < end; ++k) {
        if (static_cast<unsigned char>(out[k]) < 0x21 || static_cast<unsigned char>(out[k]) > 0x7E) {
          return "a control in an OSC 8 target";
        }
      }
      i = end + 1;
      continue;
    }
    return std::string(out.substr(i, 2));
  }
  return {};
}

// `out` without its SGR and OSC 8 sequences: what the terminal shows.
inline std::string visibleText(std::string_view out) {
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < out.size() && out[j] != 'm') ++j;
      i = j;
    } else if (out.substr(i, 4) == "\x1b]8;") {
      const std::size_t end = out.find("\x1b\\", i);
      i = end == std::string_view::npos ? out.size() : end + 1;
    } else {
      text += out[i];
    }
  }
  return text;
}

// The characters that carry words: no white space, no control, none of the Markdown markers and
// of what the rendering draws in their place (bullets, boxes, bars, rules).
inline std::vector<char32_t> wordChars(std::string_view text) {
  static constexpr std::u32string_view kMarks = U"*_~`#>|[]()-+:\\.!^\u2022\u2610\u2611\u2502\u2500\u253c";
  std::vector<char32_t> chars;
  const std::string valid = sanitizeUtf8(text);
  for (std::size_t i = 0; i < valid.size();) {
    const DecodedChar d = decodeUtf8(std::string_view(valid).substr(i));
    i += d.size;
    const char32_t c = d.code;
    if (c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || isUnicodeSpace(c)) continue;
    if (kMarks.find(c) != std::u32string_view::npos) continue;
    chars.push_back(c);
  }
  return chars;
}

// Empty when the words of `source` are shown in `out` in their order (its links' targets, shown
// only in the escape sequences, left out); else where they stop being.
inline std::string lostWords(std::string_view rawSource, std::string_view out) {
  // Invalid bytes are U+FFFD first, as the renderer shows them, so that cutting out a link's
  // target cannot join the bytes around it into a character.
  const std::string valid = sanitizeUtf8(rawSource);
  const std::string_view source = valid;
  std::string words;
  // "](TARGET)" without white space: the target of a link; "[x] ", a task done, shown as a box.
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source.substr(i, 4) == "[x] " || source.substr(i, 4) == "[X] ") {
      i += 3;
      continue;
    }
    if (source.substr(i, 2) == "](") {
      // Up to the ")" that balances, as a link's target goes.
      std::size_t j = i + 2;
      int depth = 0;
      for (; j < source.size() && source[j] != ' ' && source[j] != '\n' && source[j] != '\t'; ++j) {
        if (source[j] == '(') ++depth;
        if (source[j] == ')' && depth-- == 0) break;
      }
      if (j < source.size() && source[j] == ')') {
        i = j;
        continue;
      }
    }
    words += source[i];
  }
  const std::vector<char32_t> want = wordChars(words);
  const std::vector<char32_t> shown = wordChars(visibleText(out));
  std::size_t k = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    while (k < shown.size() && shown[k] != want[i]) ++k;
    if (k == shown.size()) return "lost from character " + std::to_string(i) + " of the source's words";
    ++k;
  }
  return {};
}

// A line of fenced code as it is shown: controls inert, a carriage return too but the last
// before the line feed.
inline std::string shownCode(std::string_view line, bool lineFeedAfter = true) {
  const std::string inert = inertControls(sanitizeUtf8(line));
  std::string out;
  for (std::size_t i = 0; i < inert.size(); ++i) {
    if (inert[i] == '\r' && (i + 1 < inert.size() || !lineFeedAfter)) {
      out += "^M";
    } else {
      out += inert[i];
    }
  }
  return out;
}

// The first shown line wider than `width` cells that is not a line of fenced code in `source`.
inline std::string overWideLine(std::string_view source, std::string_view out, std::size_t width) {
  // The code lines of the source, shown as they are.
  std::vector<std::string> code;
  char fence = 0;  // the character of the open fence, 0 outside code
  for (std::size_t start = 0; start < source.size();) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(start, end - start);
    const std::size_t blanks = std::min(line.find_first_not_of(" \t"), line.size());
    const std::string_view rest = line.substr(blanks);
    const bool backticks = rest.starts_with("```"), tildes = rest.starts_with("~~~");
    const bool lineFeedAfter = end < source.size();
    const bool isCode = fence != 0 || backticks || tildes;  // a fence line may be shown as it came
    if (fence == 0 && (backticks || tildes)) {
      fence = backticks ? '`' : '~';
    } else if (fence != 0 && (fence == '`' ? backticks : tildes)) {
      fence = 0;
    }
    if (isCode) {
      code.push_back(shownCode(line, lineFeedAfter));
      // A fence line that ends the reply is ended by the renderer, its return left before that.
      if (!lineFeedAfter) code.push_back(shownCode(line, true));
    }
    start = end + 1;
  }
  const std::string shown = visibleText(out);
  for (std::size_t start = 0; start < shown.size();) {
    std::size_t end = shown.find('\n', start);
    if (end == std::string::npos) end = shown.size();
    const std::string line = shown.substr(start, end - start);
    bool isCode = false;
    for (const std::string& c : code) isCode = isCode || c == line;
    if (!isCode && textCells(line) > width) return line;
    start = end + 1;
  }
  return {};
}

}  // namespace nusk::testing
