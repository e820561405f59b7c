#include "base/json_text.h"

#include "base/utf8.h"

namespace nusk {
namespace {

// The four hex digits at `pos` as a number, or -1.
long hex4At(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return -1;
  long value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool isHigh(long code) { return code >= 0xD800 && code <= 0xDBFF; }
bool isLow(long code) { return code >= 0xDC00 && code <= 0xDFFF; }

// Where the next unpaired surrogate escape at or after `from` starts (its backslash). Every
// backslash starts a two-byte escape, so an escaped backslash before a "u" is never taken for one;
// `from` must not fall inside an escape.
std::size_t nextLoneSurrogate(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (true) {
    i = s.find('\\', i);
    if (i == std::string_view::npos || i + 1 >= s.size()) return std::string_view::npos;
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const long code = hex4At(s, i + 2);
    if (code < 0) {
      i += 2;
      continue;
    }
    if (isLow(code)) return i;
    if (isHigh(code)) {
      if (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && isLow(hex4At(s, i + 8))) {
        i += 12;
        continue;
      }
      return i;
    }
    i += 6;
  }
}

}  // namespace

std::string_view lenientJsonText(std::string_view text, std::string& storage) {
  const bool validUtf8 = isValidUtf8(text);
  std::size_t at = nextLoneSurrogate(text, 0);
  if (validUtf8 && at == std::string_view::npos) return text;
  if (validUtf8) {
    storage.assign(text);
  } else {
    storage = sanitizeUtf8(text);
    at = nextLoneSurrogate(storage, 0);
  }
  // "\ufffd" is as long as the escape it replaces, so the rest of the text keeps its place.
  for (; at != std::string::npos; at = nextLoneSurrogate(storage, at + 6)) storage.replace(at, 6, "\\ufffd");
  return storage;
}

}  // namespace nusk
