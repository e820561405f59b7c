#include "base/json_writer.h"

#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/swar.h"
#include "base/utf8.h"

namespace nusk {
namespace {

// Where the escaping code writes: a string it appends to, or memory with room for what it writes.
class RawOut {
 public:
  explicit RawOut(char* at) : at_(at) {}
  void append(const char* p, std::size_t n) {
    std::memcpy(at_, p, n);
    at_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Sixteen bytes, copied as one.
  void append16(const char* p) {
    std::memcpy(at_, p, 16);
    at_ += 16;
  }
  RawOut& operator+=(char c) {
    *at_++ = c;
    return *this;
  }
  template <std::size_t N>
  RawOut& operator+=(const char (&text)[N]) {
    append(text, N - 1);
    return *this;
  }
  char* at() const { return at_; }

 private:
  char* at_;
};

// Appends the characters of `s`, which holds no byte that swar::jsonEscapeStop stops at, one at a
// time: invalid UTF-8 as \ufffd (each byte that does not begin a valid character), U+2028 and
// U+2029 escaped (JavaScript reads them as line ends), everything else as it is.
template <typename Out>
void appendCharacters(Out& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t ascii = swar::asciiPrefix(s.data() + i, s.size() - i);
    out.append(s.data() + i, ascii);
    i += ascii;
    if (i >= s.size()) break;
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
}

// What appendCharacters appends for `s`, counted.
std::size_t charactersSize(std::string_view s) {
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t ascii = swar::asciiPrefix(s.data() + i, s.size() - i);
    size += ascii;
    i += ascii;
    if (i >= s.size()) break;
    const DecodedChar d = decodeUtf8(s.substr(i));
    const bool escaped = (d.code == kReplacementChar && d.size == 1) || d.code == 0x2028 || d.code == 0x2029;
    size += escaped ? 6 : d.size;
    i += d.size;
  }
  return size;
}

// Whether `s` holds U+2028 or U+2029 (E2 80 A8, E2 80 A9).
bool holdsLineSeparator(std::string_view s) {
  for (std::size_t at = s.find('\xE2'); at != std::string_view::npos; at = s.find('\xE2', at + 1)) {
    if (at + 2 < s.size() && s[at + 1] == '\x80' && (s[at + 2] == '\xA8' || s[at + 2] == '\xA9')) return true;
  }
  return false;
}

// The escape of byte `b`, one that a JSON string cannot hold as it is (see escapeContent).
template <typename Out>
void appendEscape(Out& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:  // other control characters and < > &
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
  }
}

template <typename Out>
void escapeContent(Out& out, std::string_view s) {
  std::size_t i = 0;
  while (true) {
    // A stretch up to the next byte that is escaped: whole when it is ASCII, or valid UTF-8 without
    // a line separator; character by character otherwise.
    const std::size_t stop = i + swar::jsonEscapeStop(s.data() + i, s.size() - i);
    const std::string_view stretch = s.substr(i, stop - i);
    if (swar::asciiPrefix(stretch.data(), stretch.size()) == stretch.size() ||
        (isValidUtf8(stretch) && !holdsLineSeparator(stretch))) {
      out.append(stretch);
    } else {
      appendCharacters(out, stretch);
    }
    if (stop >= s.size()) break;
    appendEscape(out, static_cast<unsigned char>(s[stop]));
    i = stop + 1;
  }
}

std::size_t escapedSizeByStretch(std::string_view s) {
  std::size_t size = 0;
  std::size_t i = 0;
  while (true) {
    // The stretches and escapes of appendJsonStringContent, counted instead of written.
    const std::size_t stop = i + swar::jsonEscapeStop(s.data() + i, s.size() - i);
    const std::string_view stretch = s.substr(i, stop - i);
    if (swar::asciiPrefix(stretch.data(), stretch.size()) == stretch.size() ||
        (isValidUtf8(stretch) && !holdsLineSeparator(stretch))) {
      size += stretch.size();
    } else {
      size += charactersSize(stretch);
    }
    if (stop >= s.size()) break;
    switch (s[stop]) {
      case '"':
      case '\\':
      case '\n':
      case '\r':
      case '\t':
      case '\b':
      case '\f': size += 2; break;
      default: size += 6;
    }
    i = stop + 1;
  }
  return size;
}

// The bytes each ASCII byte takes in a JSON string: 1 written as it is, 2 or 6 escaped.
struct EscapedLengths {
  unsigned char length[128];
  constexpr EscapedLengths() : length() {
    for (int b = 0; b < 128; ++b) {
      const auto c = static_cast<unsigned char>(b);
      const bool shortEscape = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
      length[b] = shortEscape ? 2 : swar::isJsonEscapeStop(c) ? 6 : 1;
    }
  }
};
constexpr EscapedLengths kEscaped;

// Where the stretch that starts at the block at `at` ends: after the last of the blocks from there
// on that hold a byte beyond ASCII, or at the end of `s` when fewer than sixteen bytes would follow.
// Both ends are ASCII bytes (or an end of `s`), where reading UTF-8 begins afresh, so the stretch
// escapes alone as it does within the whole.
std::size_t wideStretchEnd(std::string_view s, std::size_t at) {
  std::size_t end = at + 16;
  while (end + 16 <= s.size() && swar::jsonEscapeMasks16(s.data() + end).wide != 0) end += 16;
  return end + 16 > s.size() ? s.size() : end;
}

// Whether `s` is valid UTF-8 without U+2028 or U+2029: then every byte but the escaped ones is
// written as it is.
bool isPlainText(std::string_view s) { return isValidUtf8(s) && !holdsLineSeparator(s); }

}  // namespace

void appendJsonStringContent(std::string& out, std::string_view s) { escapeContent(out, s); }

// Sixteen bytes at a time: a block of ASCII, or any block of text that is valid UTF-8 without a
// line separator, is counted from its escapes alone; in other text the blocks with bytes beyond
// ASCII, and the tail, stretch by stretch as appendJsonStringContent writes them.
std::size_t jsonEscapedSize(std::string_view s, bool* isPlain) {
  const char* p = s.data();
  const bool plain = isPlainText(s);
  if (isPlain) *isPlain = plain;
  std::size_t size = 0;
  std::size_t i = 0;
  while (i + 16 <= s.size()) {
    const swar::EscapeMasks masks = swar::jsonEscapeMasks16(p + i);
    if (masks.wide != 0 && !plain) {
      const std::size_t end = wideStretchEnd(s, i);
      size += escapedSizeByStretch(s.substr(i, end - i));
      i = end;
      continue;
    }
    size += 16;
    for (unsigned e = masks.escapes; e != 0; e &= e - 1) {
      size += kEscaped.length[static_cast<unsigned char>(p[i + static_cast<std::size_t>(std::countr_zero(e))])] - 1U;
    }
    i += 16;
  }
  return size + escapedSizeByStretch(s.substr(i));
}

char* writeJsonStringContent(char* out, std::string_view s, bool knownPlain) {
  const char* p = s.data();
  RawOut o(out);
  const bool plain = knownPlain || isPlainText(s);
  std::size_t i = 0;
  while (i + 16 <= s.size()) {
    const swar::EscapeMasks masks = swar::jsonEscapeMasks16(p + i);
    if (masks.wide != 0 && !plain) {
      const std::size_t end = wideStretchEnd(s, i);
      escapeContent(o, s.substr(i, end - i));
      i = end;
      continue;
    }
    if (masks.escapes == 0) {
      o.append16(p + i);
      i += 16;
      continue;
    }
    std::size_t from = i;
    for (unsigned e = masks.escapes; e != 0; e &= e - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(e));
      o.append(p + from, at - from);
      appendEscape(o, static_cast<unsigned char>(p[at]));
      from = at + 1;
    }
    o.append(p + from, i + 16 - from);
    i += 16;
  }
  escapeContent(o, s.substr(i));
  return o.at();
}

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  appendJsonStringContent(out, s);
  out += '"';
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItems_.empty()) {
    if (hasItems_.back()) out_ += ',';
    hasItems_.back() = true;
  }
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
  hasItems_.push_back(false);
}

void JsonWriter::endObject() {
  out_ += '}';
  hasItems_.pop_back();
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  hasItems_.push_back(false);
}

void JsonWriter::endArray() {
  out_ += ']';
  hasItems_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
}

void JsonWriter::integer(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
}

void JsonWriter::number(double v) {
  separate();
  out_ += formatEcma(v);
}

void JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::value(const nlohmann::json& root) {
  // Iterative, so that no nesting depth can exhaust the stack.
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        // nlohmann keeps object members in a std::map: already in ascending byte order.
        beginObject();
        stack.push_back({&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::array:
        beginArray();
        stack.push_back({&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::string: string(v.get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::boolean: boolean(v.get<bool>()); break;
      case nlohmann::json::value_t::number_integer: number(static_cast<double>(v.get<std::int64_t>())); break;
      case nlohmann::json::value_t::number_unsigned: number(static_cast<double>(v.get<std::uint64_t>())); break;
      case nlohmann::json::value_t::number_float: number(v.get<double>()); break;
      default: null();
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        endObject();
      } else {
        endArray();
      }
      stack.pop_back();
      continue;
    }
    auto it = top.next++;
    if (top.container->is_object()) key(it.key());
    visit(*it);  // may grow the stack: `top` is not used after this
  }
}

}  // namespace nusk
