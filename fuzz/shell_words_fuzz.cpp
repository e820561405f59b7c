// The shell-words splitter. Words quoted back (in single quotes, and in double quotes with the
// four escapes) and joined by spaces split into the same words; an empty word comes only from
// quotes; text without quotes or backslashes splits at its blanks; failures are the two texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/shell_words.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string singleQuoted(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += '\'';
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

std::string doubleQuoted(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += "\t";
    text += '"';
    for (char c : word) {
      if (c == '$' || c == '`' || c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

std::vector<std::string> blankSeparated(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

void splitsBack(const std::string& text, const std::vector<std::string>& words) {
  const nusk::Result<std::vector<std::string>> again = nusk::splitShellWords(text);
  if (!again || *again != words) fail("quoted words that split into others");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nusk::Result<std::vector<std::string>> words = nusk::splitShellWords(text);
  const bool quotes = text.find_first_of("'\"") != std::string_view::npos;
  if (!words) {
    const std::string& message = words.error().message;
    if (!quotes || (message != "unclosed single quote" && message != "unclosed double quote")) {
      fail("a failure other than an unclosed quote");
    }
    return 0;
  }
  for (const std::string& word : *words) {
    if (word.empty() && !quotes) fail("an empty word without quotes");
  }
  if (!quotes && text.find('\\') == std::string_view::npos && *words != blankSeparated(text)) {
    fail("plain text split otherwise than at its blanks");
  }
  splitsBack(singleQuoted(*words), *words);
  splitsBack(doubleQuoted(*words), *words);
  return 0;
}
