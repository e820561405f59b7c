// Test support: the JSON string writer as it was first written, one character at a time. It is
// the reference the writer (base/json_writer) must match byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace nusk::testing {

inline void appendJsonStringByCharacter(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      out += s[i++];
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      ++i;
      continue;
    }
    const DecodedChar d = decodeUtf8(s.substr(i));
    if (d.code == kReplacementChar && d.size == 1) {
      out += "\\ufffd";
    } else if (d.code == 0x2028) {
      out += "\\u2028";
    } else if (d.code == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.data() + i, d.size);
    }
    i += d.size;
  }
  out += '"';
}

}  // namespace nusk::testing
