#include "base/json_scan.h"

#include <charconv>
#include <system_error>
#include <vector>

namespace nusk {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the four hex digits at `at`; -1 when there are not four, with `bad` at the first
// byte that is not one (the end of the text when it ran out).
long hex4(std::string_view text, std::size_t at, std::size_t& bad) {
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int h = i < text.size() ? hexValue(text[i]) : -1;
    if (h < 0) {
      bad = i;
      return -1;
    }
    value = value * 16 + h;
  }
  return value;
}

}  // namespace

bool jsonNumberFitsDouble(const JsonNumber& number) {
  const std::string_view digits = number.text;
  // Only long or exponent forms can be that big.
  const std::size_t e = digits.find_first_of("eE");
  if (digits.size() <= 300 && (number.isInteger || e == std::string_view::npos)) return true;
  double value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (result.ec != std::errc::result_out_of_range) return true;
  // Out of range below: too small to represent.
  return e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
}

JsonScan JsonCursor::literal(std::string_view word) {
  for (const char want : word) {
    if (peek() != want) return JsonScan::BadLiteral;
    ++pos_;
  }
  return JsonScan::Ok;
}

JsonScan JsonCursor::unicodeEscape(std::string& out) {
  std::size_t bad = 0;
  long code = hex4(text_, pos_, bad);
  if (code < 0) {
    pos_ = bad;
    return JsonScan::BadUnicodeEscape;
  }
  pos_ += 4;
  if (code >= 0xD800 && code <= 0xDBFF) {
    // Half of a pair only when a low surrogate's escape follows at once; else it reads as U+FFFD
    // and what follows is read on its own.
    long low = -1;
    if (peekLiteral("\\u")) low = hex4(text_, pos_ + 2, bad);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      pos_ += 6;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else {
      code = kReplacementChar;
    }
  } else if (code >= 0xDC00 && code <= 0xDFFF) {
    code = kReplacementChar;
  }
  appendUtf8(out, static_cast<char32_t>(code));
  return JsonScan::Ok;
}

JsonScan JsonCursor::skipString() {
  ++pos_;
  std::string ignored;
  while (true) {
    pos_ += swar::jsonStringStop(text_.data() + pos_, text_.size() - pos_);
    if (pos_ >= text_.size()) return JsonScan::MissingQuote;
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return JsonScan::Ok;
    }
    if (c != '\\') return JsonScan::ControlCharacter;
    ignored.clear();  // at most one character: short enough to need no memory
    if (const JsonScan r = escape(ignored); r != JsonScan::Ok) return r;
  }
}

JsonScan JsonCursor::number(JsonNumber& out) {
  const std::size_t start = pos_;
  if (peek() == '-') ++pos_;
  if (peek() == '0') {
    ++pos_;
  } else if (isDigit(peek())) {
    while (isDigit(peek())) ++pos_;
  } else {
    return JsonScan::DigitAfterMinus;
  }
  out.isInteger = true;
  if (peek() == '.') {
    out.isInteger = false;
    ++pos_;
    if (!isDigit(peek())) return JsonScan::DigitAfterPoint;
    while (isDigit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    out.isInteger = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') {
      ++pos_;
      if (!isDigit(peek())) return JsonScan::DigitAfterExponentSign;
    } else if (!isDigit(peek())) {
      return JsonScan::SignOrDigitAfterExponent;
    }
    while (isDigit(peek())) ++pos_;
  }
  out.text = text_.substr(start, pos_ - start);
  return JsonScan::Ok;
}

JsonScan JsonCursor::skipValue(std::size_t maxDepth) {
  // A scalar, the value skipped most.
  auto scalar = [this](JsonToken token) {
    switch (token) {
      case JsonToken::String: return skipString();
      case JsonToken::True: return literal("true");
      case JsonToken::False: return literal("false");
      case JsonToken::Null: return literal("null");
      case JsonToken::Number: {
        JsonNumber n;
        const JsonScan r = number(n);
        if (r != JsonScan::Ok) return r;
        return jsonNumberFitsDouble(n) ? JsonScan::Ok : JsonScan::NumberOutOfRange;
      }
      default: return JsonScan::Unexpected;
    }
  };
  // After '{' or ',' in an object: a key and its separator.
  auto member = [this] {
    if (peekToken() != JsonToken::String) return JsonScan::Unexpected;
    if (const JsonScan r = skipString(); r != JsonScan::Ok) return r;
    return consume(':') ? JsonScan::Ok : JsonScan::Unexpected;
  };
  std::vector<char> open;  // the closing brackets still expected
  while (true) {
    const JsonToken token = peekToken();
    if (token == JsonToken::BeginObject || token == JsonToken::BeginArray) {
      if (open.size() >= maxDepth) return JsonScan::TooDeep;
      ++pos_;
      open.push_back(token == JsonToken::BeginObject ? '}' : ']');
      skipSpace();
      if (peek() != open.back()) {
        if (open.back() == '}') {
          if (const JsonScan r = member(); r != JsonScan::Ok) return r;
        }
        continue;
      }
      ++pos_;
      open.pop_back();
    } else if (const JsonScan r = scalar(token); r != JsonScan::Ok) {
      return r;
    }
    // After a value: a separator or the end of enclosing containers.
    while (true) {
      if (open.empty()) return JsonScan::Ok;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        if (open.back() == '}') {
          if (const JsonScan r = member(); r != JsonScan::Ok) return r;
        }
        break;
      }
      if (peek() != open.back()) return JsonScan::Unexpected;
      ++pos_;
      open.pop_back();
    }
  }
}

}  // namespace nusk
