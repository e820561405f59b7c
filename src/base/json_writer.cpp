#include "base/json_writer.h"

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/swar.h"
#include "base/utf8.h"

namespace nusk {
namespace {

// Appends the characters of `s`, which holds no byte that swar::jsonEscapeStop stops at, one at a
// time: invalid UTF-8 as \ufffd (each byte that does not begin a valid character), U+2028 and
// U+2029 escaped (JavaScript reads them as line ends), everything else as it is.
void appendCharacters(std::string& out, std::string_view s) {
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

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  appendJsonStringContent(out, s);
  out += '"';
}

void appendJsonStringContent(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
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
    const auto b = static_cast<unsigned char>(s[stop]);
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
    i = stop + 1;
  }
}

std::size_t jsonEscapedSize(std::string_view s) {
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
