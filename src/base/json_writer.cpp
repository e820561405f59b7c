#include "base/json_writer.h"

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/utf8.h"

namespace nusk {
namespace {

// Bytes that can be copied unchanged: printable ASCII other than " \ < > &.
constexpr bool isPlain(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int i = 0; i < 256; ++i) plain[i] = isPlain(static_cast<unsigned char>(i));
  }
};
constexpr PlainTable kPlain;

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && kPlain.plain[p[run]]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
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
      ++i;
      continue;
    }
    DecodedChar d = decodeUtf8(s.substr(i));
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
      case nlohmann::json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::boolean:
        boolean(v.get<bool>());
        break;
      case nlohmann::json::value_t::number_integer:
        number(static_cast<double>(v.get<std::int64_t>()));
        break;
      case nlohmann::json::value_t::number_unsigned:
        number(static_cast<double>(v.get<std::uint64_t>()));
        break;
      case nlohmann::json::value_t::number_float:
        number(v.get<double>());
        break;
      default:
        null();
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
