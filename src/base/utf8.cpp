#include "base/utf8.h"

#include <algorithm>
#include <cstdint>

#include "base/swar.h"

namespace nusk {

DecodedChar decodeUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const DecodedChar bad{kReplacementChar, 1};
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t c = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return bad;
    return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t c = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return bad;
    return {c, 4};
  }
  return bad;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    // Runs of ASCII, the common case of reply text, are skipped many bytes at a time.
    p += swar::asciiPrefix(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    // Then the characters of two to four bytes that follow, each checked in place by the rules of
    // decodeUtf8: no overlong form, no surrogate, nothing above U+10FFFF.
    while (p < end && *p >= 0x80) {
      const unsigned char b0 = *p;
      const std::size_t left = static_cast<std::size_t>(end - p);
      auto within = [&](std::size_t i, unsigned char lo, unsigned char hi) { return p[i] >= lo && p[i] <= hi; };
      if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !within(1, 0x80, 0xBF)) return false;
        p += 2;
      } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (left < 3 || !within(1, lo, hi) || !within(2, 0x80, 0xBF)) return false;
        p += 3;
      } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || !within(1, lo, hi) || !within(2, 0x80, 0xBF) || !within(3, 0x80, 0xBF)) return false;
        p += 4;
      } else {
        return false;
      }
    }
  }
  return true;
}

bool isControlFreeUtf8(std::string_view s) {
  if (!isValidUtf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // In valid UTF-8 a C1 control is 0xC2 followed by 0x80..0x9F.
    if (b == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    DecodedChar d = decodeUtf8(s.substr(i));
    if (d.code == kReplacementChar && d.size == 1) {
      appendUtf8(out, kReplacementChar);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t leadingSpaceEnd(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedChar d = decodeUtf8(s.substr(start));
    bool invalid = d.code == kReplacementChar && d.size == 1;
    if (invalid || !isUnicodeSpace(d.code)) break;
    start += d.size;
  }
  return start;
}

std::size_t trailingSpaceStart(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t begin = end - 1;
    while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    DecodedChar d = decodeUtf8(s.substr(begin, end - begin));
    if (d.size != end - begin || d.code == kReplacementChar || !isUnicodeSpace(d.code)) break;
    end = begin;
  }
  return end;
}

std::string_view trimSpace(std::string_view s) {
  const std::size_t start = leadingSpaceEnd(s);
  return s.substr(start, trailingSpaceStart(s.substr(start)));
}

std::size_t countChars(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeUtf8(s.substr(i)).size;
    ++count;
  }
  return count;
}

std::size_t incompleteUtf8Tail(std::string_view s) {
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

}  // namespace nusk
