#include "session/record_line.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/json_depth.h"
#include "base/json_writer.h"
#include "base/numbers.h"
#include "base/quote.h"
#include "base/swar.h"
#include "base/utf8.h"

namespace nusk {
namespace {

using json = nlohmann::json;

// Deeper nesting is refused, as by every reader of JSON from outside.
constexpr std::size_t kMaxDepth = kMaxJsonDepth;

// A member of the line's top-level object. Members are kept in document order with duplicates,
// and so are the members of an object value, because a later key decodes over an earlier one in
// any letter case ("role" then "ROLE").
struct Member {
  std::string key;
  json value;                                        // when the value is not an object
  std::vector<std::pair<std::string, json>> fields;  // when it is, its members in order
  bool isObject = false;
};

// Builds the line from the parser's events: the top level and its object values as ordered
// members, everything deeper as ordinary JSON values.
class LineBuilder {
 public:
  void null() { place(json(nullptr)); }
  void boolean(bool v) { place(json(v)); }
  void integer(std::int64_t v) { place(json(v)); }
  void unsignedInteger(std::uint64_t v) { place(json(v)); }
  void floating(double v) { place(json(v)); }
  void string(std::string&& v) { place(json(std::move(v))); }

  void key(std::string&& name) {
    Frame& top = frames_.back();
    switch (top.kind) {
      case Kind::Root: members_.push_back(Member{std::move(name), {}, {}, false}); break;
      case Kind::Fields: members_.back().fields.emplace_back(std::move(name), json()); break;
      case Kind::Value: top.pendingKey = std::move(name); break;
    }
  }

  // False when the value would nest too deep.
  bool open(bool isObject) {
    if (frames_.size() >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    if (isObject && frames_.empty()) {
      rootIsObject_ = true;
      frames_.push_back(Frame{Kind::Root, nullptr, {}});
    } else if (isObject && frames_.back().kind == Kind::Root) {
      members_.back().isObject = true;
      frames_.push_back(Frame{Kind::Fields, nullptr, {}});
    } else {
      json* container = place(isObject ? json::object() : json::array());
      frames_.push_back(Frame{Kind::Value, container, {}});
    }
    return true;
  }

  void close() { frames_.pop_back(); }

  // Ready for the next line; the lists keep their room.
  void clear() {
    frames_.clear();
    members_.clear();
    root_ = json();
    rootIsObject_ = false;
    error_.clear();
  }

  bool rootIsObject() const { return rootIsObject_; }
  const json& root() const { return root_; }
  std::vector<Member>& members() { return members_; }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { Root, Fields, Value };
  struct Frame {
    Kind kind;
    json* target;  // the container of a Value frame
    std::string pendingKey;
  };

  // The slot that the next value fills, or nullptr when it goes into an array.
  json* slot() {
    if (frames_.empty()) return &root_;
    Frame& top = frames_.back();
    switch (top.kind) {
      case Kind::Root: return &members_.back().value;
      case Kind::Fields: return &members_.back().fields.back().second;
      case Kind::Value: return top.target->is_array() ? nullptr : &(*top.target)[top.pendingKey];
    }
    return nullptr;
  }

  json* place(json v) {
    if (json* s = slot()) {
      *s = std::move(v);
      return s;
    }
    json* array = frames_.back().target;
    array->push_back(std::move(v));
    return &array->back();
  }

  std::vector<Frame> frames_;
  std::vector<Member> members_;
  json root_;
  bool rootIsObject_ = false;
  std::string error_;
};

// The lexical tokens of JSON text.
enum class Token {
  None,  // in an error text: nothing in particular was expected
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  NameSeparator,
  ValueSeparator,
  True,
  False,
  Null,
  String,
  Unsigned,
  Integer,
  Float,
  EndOfInput,
  LiteralOrValue,  // in an error text: any value was expected
  Error,
};

std::string_view tokenName(Token t) {
  switch (t) {
    case Token::True: return "true literal";
    case Token::False: return "false literal";
    case Token::Null: return "null literal";
    case Token::String: return "string literal";
    case Token::Unsigned:
    case Token::Integer:
    case Token::Float: return "number literal";
    case Token::BeginArray: return "'['";
    case Token::BeginObject: return "'{'";
    case Token::EndArray: return "']'";
    case Token::EndObject: return "'}'";
    case Token::NameSeparator: return "':'";
    case Token::ValueSeparator: return "','";
    case Token::Error: return "<parse error>";
    case Token::EndOfInput: return "end of input";
    case Token::LiteralOrValue: return "'[', '{', or a literal";
    case Token::None: break;
  }
  return "<uninitialized>";
}

constexpr std::string_view kControlCharacterErrors[0x20] = {
    "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
    "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
    "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
    "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
    "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
    "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
    "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
    "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
    "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b",
    "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t",
    "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n",
    "invalid string: control character U+000B (VT) must be escaped to \\u000B",
    "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f",
    "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r",
    "invalid string: control character U+000E (SO) must be escaped to \\u000E",
    "invalid string: control character U+000F (SI) must be escaped to \\u000F",
    "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
    "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
    "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
    "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
    "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
    "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
    "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
    "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
    "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
    "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
    "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
    "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
    "invalid string: control character U+001C (FS) must be escaped to \\u001C",
    "invalid string: control character U+001D (GS) must be escaped to \\u001D",
    "invalid string: control character U+001E (RS) must be escaped to \\u001E",
    "invalid string: control character U+001F (US) must be escaped to \\u001F",
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence of two to four bytes at `p`, or 0 when the byte there
// does not start one (then it reads as U+FFFD on its own, as in decodeUtf8).
std::size_t utf8SequenceAt(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char b0 = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// A JSON parser for one record line that reads the way the program has always read these lines:
// bytes that are not valid UTF-8 and unpaired surrogate escapes read as U+FFFD inside strings, a
// UTF-8 byte order mark is skipped, a NUL byte between tokens ends the input, and every error
// names the same byte and uses the same words as before (byte offsets count each invalid byte as
// the three bytes of U+FFFD that replaced it).
class LineParser {
 public:
  // `scratch` is where strings with escapes are decoded, kept from line to line.
  LineParser(std::string_view text, LineBuilder& builder, std::string& scratch)
      : text_(text),
        begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        out_(builder),
        scratch_(scratch) {}

  bool parse() {
    // Most lines are valid UTF-8 all through: then so is every stretch of a string between its
    // escapes, and only the rest need checking.
    allValid_ = isValidUtf8(text_);
    token_ = first();
    if (!parseValue()) return false;
    token_ = scan();
    if (token_ != Token::EndOfInput) return syntaxError(Token::EndOfInput);
    return true;
  }

  // The parser's own error text; empty when the builder stopped it.
  const std::string& error() const { return error_; }

 private:
  // Parses the value that starts with token_, leaving token_ at its last token.
  bool parseValue() {
    std::vector<bool> inArray;  // the open containers: true for an array
    bool closed = false;        // a container just ended: look at the one around it
    while (true) {
      if (!closed) {
        switch (token_) {
          case Token::BeginObject:
            if (!out_.open(true)) return false;
            if ((token_ = scan()) == Token::EndObject) {
              out_.close();
              break;
            }
            if (token_ != Token::String) return syntaxError(Token::String);
            out_.key(std::move(string_));
            if ((token_ = scan()) != Token::NameSeparator) return syntaxError(Token::NameSeparator);
            inArray.push_back(false);
            token_ = scan();
            continue;
          case Token::BeginArray:
            if (!out_.open(false)) return false;
            if ((token_ = scan()) == Token::EndArray) {
              out_.close();
              break;
            }
            inArray.push_back(true);
            continue;
          case Token::Float:
            if (!std::isfinite(float_)) {
              error_ = "number out of range";
              return false;
            }
            out_.floating(float_);
            break;
          case Token::False: out_.boolean(false); break;
          case Token::True: out_.boolean(true); break;
          case Token::Null: out_.null(); break;
          case Token::Integer: out_.integer(integer_); break;
          case Token::Unsigned: out_.unsignedInteger(unsigned_); break;
          case Token::String: out_.string(std::move(string_)); break;
          case Token::Error: return syntaxError(Token::None);
          default: return syntaxError(Token::LiteralOrValue);
        }
      }
      closed = false;
      if (inArray.empty()) return true;
      if (inArray.back()) {
        if ((token_ = scan()) == Token::ValueSeparator) {
          token_ = scan();
          continue;
        }
        if (token_ != Token::EndArray) return syntaxError(Token::EndArray);
        out_.close();
        inArray.pop_back();
        closed = true;
        continue;
      }
      if ((token_ = scan()) == Token::ValueSeparator) {
        if ((token_ = scan()) != Token::String) return syntaxError(Token::String);
        out_.key(std::move(string_));
        if ((token_ = scan()) != Token::NameSeparator) return syntaxError(Token::NameSeparator);
        token_ = scan();
        continue;
      }
      if (token_ != Token::EndObject) return syntaxError(Token::EndObject);
      out_.close();
      inArray.pop_back();
      closed = true;
    }
  }

  // "invalid JSON at byte N: WHAT", where WHAT is the lexical error or the unexpected token.
  bool syntaxError(Token expected) {
    error_ = "invalid JSON at byte " + std::to_string(position()) + ": ";
    if (token_ == Token::Error) {
      error_ += lexError_;
    } else {
      error_ += "unexpected ";
      error_ += tokenName(token_);
      if (expected != Token::None) {
        error_ += "; expected ";
        error_ += tokenName(expected);
      }
    }
    return false;
  }

  // How many bytes had been read when the last token ended or the error was found, the end of
  // the input counting as one, in the text where every invalid byte is three bytes long.
  std::size_t position() const {
    if (bomErrorAt_ != 0) return bomErrorAt_;
    std::size_t at = 0;
    std::size_t i = 0;
    while (i < last_ && i < text_.size()) {
      const DecodedChar d = decodeUtf8(text_.substr(i));
      at += begin_[i] >= 0x80 && d.size == 1 ? kReplacement.size() : d.size;
      i += d.size;
    }
    return at + 1;
  }

  // Reads the byte at `p` when there is one: where an error there is reported.
  int readAt(const unsigned char* p) {
    if (p >= end_) {
      last_ = text_.size();
      return -1;
    }
    last_ = static_cast<std::size_t>(p - begin_);
    return *p;
  }

  Token fail(std::string_view message) {
    lexError_ = message;
    return Token::Error;
  }

  // The first token, after a byte order mark. A first character that begins with the byte 0xEF
  // (or an invalid byte, read as U+FFFD, which does) but is not the mark is an error.
  Token first() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) {
      p_ += 3;
    } else if (p_ < end_ && *p_ >= 0x80) {
      const bool invalid = utf8SequenceAt(p_, end_) == 0;
      if (invalid || *p_ == 0xEF) {
        bomErrorAt_ = !invalid && p_[1] == 0xBB ? 3 : 2;
        return fail("invalid BOM; must be 0xEF 0xBB 0xBF if given");
      }
    }
    return scan();
  }

  Token scan() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    const int c = readAt(p_);
    if (c < 0) return Token::EndOfInput;
    ++p_;
    switch (c) {
      case '[': return Token::BeginArray;
      case ']': return Token::EndArray;
      case '{': return Token::BeginObject;
      case '}': return Token::EndObject;
      case ':': return Token::NameSeparator;
      case ',': return Token::ValueSeparator;
      case 't': return literal("rue", Token::True);
      case 'f': return literal("alse", Token::False);
      case 'n': return literal("ull", Token::Null);
      case '"': return scanString();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return scanNumber(p_ - 1);
      case '\0': return Token::EndOfInput;
      default: return fail("invalid literal");
    }
  }

  Token literal(std::string_view rest, Token token) {
    for (char want : rest) {
      if (readAt(p_) != static_cast<unsigned char>(want)) return fail("invalid literal");
      ++p_;
    }
    return token;
  }

  // A string without escapes or invalid bytes is copied once from the line; any other is decoded in
  // a buffer kept from string to string and then copied, so that every string holds just its size.
  Token scanString() {
    const unsigned char* run = p_;  // the bytes since the last escape, copied as they are
    bool direct = true;
    auto flush = [&] {
      if (direct) {
        scratch_.clear();
        direct = false;
      }
      scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    };
    const unsigned char* slowUntil = p_;  // the end of a stretch known to hold invalid UTF-8
    while (true) {
      if (p_ >= slowUntil) {
        // A stretch without quote, backslash or control byte that is valid UTF-8 all through is
        // passed whole; one that is not goes byte by byte below.
        const auto* at = reinterpret_cast<const char*>(p_);
        const std::size_t stop = swar::jsonStringStop(at, static_cast<std::size_t>(end_ - p_));
        if (allValid_ || isValidUtf8(std::string_view(at, stop))) {
          p_ += stop;
        } else {
          slowUntil = p_ + stop;
        }
      }
      while (end_ - p_ >= 8) {
        const std::uint64_t v = swar::load(reinterpret_cast<const char*>(p_));
        if ((swar::equalTo(v, '"') | swar::equalTo(v, '\\') | swar::below(v, 0x20) | (v & swar::kHigh)) != 0) break;
        p_ += 8;
      }
      const int c = readAt(p_);
      if (c < 0) return fail("invalid string: missing closing quote");
      if (c == '"') {
        if (direct) {
          string_.assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        } else {
          flush();
          string_.assign(scratch_);
        }
        ++p_;
        return Token::String;
      }
      if (c == '\\') {
        flush();
        ++p_;
        if (!escape(scratch_)) return Token::Error;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail(kControlCharacterErrors[c]);
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (const std::size_t n = utf8SequenceAt(p_, end_)) {
        p_ += n;
        continue;
      }
      flush();
      scratch_.append(kReplacement);
      run = ++p_;
    }
  }

  // After a backslash in a string.
  bool escape(std::string& out) {
    const int c = readAt(p_);
    if (c >= 0) ++p_;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: fail("invalid string: forbidden character after backslash"); return false;
    }
    long code = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = readAt(p_);
      const int digit = h < 0 ? -1 : hexDigit(static_cast<unsigned char>(h));
      if (digit < 0) {
        fail("invalid string: '\\u' must be followed by 4 hex digits");
        return false;
      }
      ++p_;
      code = code * 16 + digit;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      // Half of a pair only when a low surrogate's escape follows at once.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        long low = 0;
        for (int i = 2; i < 6 && low >= 0; ++i) {
          const int digit = hexDigit(p_[i]);
          low = digit < 0 ? -1 : low * 16 + digit;
        }
        if (low >= 0xDC00 && low <= 0xDFFF) {
          p_ += 6;
          appendUtf8(out, static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)));
          return true;
        }
      }
      out.append(kReplacement);
      return true;
    }
    if (code >= 0xDC00 && code <= 0xDFFF) {
      out.append(kReplacement);
      return true;
    }
    appendUtf8(out, static_cast<char32_t>(code));
    return true;
  }

  // A number as JSON writes it, converted the way the C library reads it: an integer that does
  // not fit in 64 bits becomes a floating-point number.
  Token scanNumber(const unsigned char* start) {
    const unsigned char* q = start + 1;
    auto at = [&](const unsigned char* x) { return x < end_ ? static_cast<int>(*x) : -1; };
    auto stop = [&](const unsigned char* x, std::string_view message) {
      readAt(x);
      p_ = x;
      return fail(message);
    };
    bool integral = true;
    int lead = *start;
    if (lead == '-') {
      lead = at(q);
      if (!isDigit(lead)) return stop(q, "invalid number; expected digit after '-'");
      ++q;
    }
    if (lead != '0') {
      while (isDigit(at(q))) ++q;
    }
    if (at(q) == '.') {
      integral = false;
      ++q;
      if (!isDigit(at(q))) return stop(q, "invalid number; expected digit after '.'");
      while (isDigit(at(q))) ++q;
    }
    if (at(q) == 'e' || at(q) == 'E') {
      integral = false;
      ++q;
      const int sign = at(q);
      if (sign == '+' || sign == '-') {
        ++q;
        if (!isDigit(at(q))) return stop(q, "invalid number; expected digit after exponent sign");
      } else if (!isDigit(sign)) {
        return stop(q, "invalid number; expected '+', '-', or digit after exponent");
      }
      while (isDigit(at(q))) ++q;
    }
    p_ = q;
    last_ = static_cast<std::size_t>(q - 1 - begin_);
    number_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
    char* endptr = nullptr;
    errno = 0;
    if (integral && *start != '-') {
      const unsigned long long x = std::strtoull(number_.c_str(), &endptr, 10);
      if (errno == 0) {
        unsigned_ = x;
        return Token::Unsigned;
      }
    } else if (integral) {
      const long long x = std::strtoll(number_.c_str(), &endptr, 10);
      if (errno == 0) {
        integer_ = x;
        return Token::Integer;
      }
    }
    float_ = std::strtod(number_.c_str(), &endptr);
    return Token::Float;
  }

  std::string_view text_;
  const unsigned char* begin_;
  const unsigned char* p_;  // the next byte to read
  const unsigned char* end_;
  LineBuilder& out_;
  Token token_ = Token::None;
  std::size_t last_ = 0;        // the byte read last (the size of the text for its end)
  std::size_t bomErrorAt_ = 0;  // the position of a bad byte order mark's error
  bool allValid_ = false;       // the whole line is valid UTF-8
  std::string_view lexError_;
  std::string error_;
  std::string string_;  // the last string read, handed on by moving
  std::string& scratch_;
  std::string number_;
  std::uint64_t unsigned_ = 0;
  std::int64_t integer_ = 0;
  double float_ = 0;
};

// True when `key` equals the lower-case ASCII `name` under Unicode simple case folding: ASCII
// letters in either case, and the two characters outside ASCII that fold to ASCII letters, the long
// s (U+017F, "s") and the Kelvin sign (U+212A, "k").
bool sameKey(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      char c = static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      if (c != want) return false;
      ++i;
      continue;
    }
    const DecodedChar d = decodeUtf8(key.substr(i));
    if (!((d.code == 0x017F && want == 's') || (d.code == 0x212A && want == 'k'))) return false;
    i += d.size;
  }
  return i == key.size();
}

// The index of the name that `key` matches in `names`, an exact match first; -1 for none.
template <std::size_t N>
int matchKey(std::string_view key, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (sameKey(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

Error wrongKind(std::string_view field, std::string_view wanted, const json& found) {
  return Error::failed(std::string(field) + ": expected " + std::string(wanted) + ", found " + kindOf(found));
}

// An object member's value as a generic value: its members in a map, the later of two equal keys
// winning.
json objectOf(std::vector<std::pair<std::string, json>>& fields) {
  json object = json::object();
  for (auto& [name, value] : fields) object[name] = std::move(value);
  return object;
}

std::optional<Error> decodeString(Member& m, std::string_view field, std::string& out) {
  if (m.isObject) return wrongKind(field, "a string", json::object());
  if (m.value.is_null()) return std::nullopt;  // leaves the field as it was
  if (!m.value.is_string()) return wrongKind(field, "a string", m.value);
  out = std::move(m.value.get_ref<std::string&>());
  return std::nullopt;
}

std::optional<Error> decodeTokens(const json& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error::failed(std::string(field) + ": integer out of range");
    }
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  // The parser hands over a number with a fraction or an exponent, or an integer too large even
  // for 64 unsigned bits, as a float.
  if (v.is_number_float())
    return Error::failed(std::string(field) + ": expected a 64-bit integer, found " + formatG(v.get<double>()));
  return wrongKind(field, "an integer", v);
}

// Leniently, unlike the usage of the service's answers (see decodeUsage in service/json_fields.h):
// the file may have been written by hand or by another version, and should still load.
std::optional<Error> decodeUsage(Member& m, std::optional<Usage>& out) {
  if (!m.isObject) {
    if (m.value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    return wrongKind("usage", "an object", m.value);
  }
  static constexpr std::string_view kNames[] = {"prompt_tokens", "completion_tokens", "total_tokens", "cost"};
  // A second "usage" decodes over the first: counts it does not name stay.
  Usage& usage = out ? *out : out.emplace();
  for (const auto& [name, value] : m.fields) {
    std::optional<Error> error;
    switch (matchKey(name, kNames)) {
      case 0: error = decodeTokens(value, "usage.prompt_tokens", usage.PromptTokens); break;
      case 1: error = decodeTokens(value, "usage.completion_tokens", usage.CompletionTokens); break;
      case 2: error = decodeTokens(value, "usage.total_tokens", usage.TotalTokens); break;
      case 3:
        if (value.is_number()) {
          usage.Cost = value.get<double>();
        } else if (!value.is_null()) {
          error = wrongKind("usage.cost", "a number", value);
        }
        break;
      default: break;
    }
    if (error) return error;
  }
  return std::nullopt;
}

std::optional<Error> decodeTime(const Member& m, std::optional<Timestamp>& out) {
  if (m.isObject) return wrongKind("time", "an RFC 3339 time", json::object());
  if (m.value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!m.value.is_string()) return wrongKind("time", "an RFC 3339 time", m.value);
  const std::string& text = m.value.get_ref<const std::string&>();
  out = parseRFC3339(text);
  if (out) return std::nullopt;
  // Quoted only when short: a damaged file may hold anything here.
  constexpr std::size_t kShownBytes = 64;
  return Error::failed("time: not an RFC 3339 time" + (text.size() <= kShownBytes ? ": " + quote(text) : ""));
}

}  // namespace

Status appendRecordLine(std::string& out, const Message& message, const turnMeta* meta) {
  if (meta && meta->Usage && !std::isfinite(meta->Usage->Cost)) {
    return Error::failed("unsupported value: " + formatEcma(meta->Usage->Cost));
  }
  JsonWriter w(out);
  w.beginObject();
  w.key("role");
  w.string(message.Role);
  w.key("content");
  writeContent(w, message.Content);
  if (meta && meta->Usage) {
    w.key("usage");
    writeUsage(w, *meta->Usage);
  }
  if (meta && !meta->Model.empty()) {
    w.key("model");
    w.string(meta->Model);
  }
  if (meta && meta->Time) {
    w.key("time");
    w.string(formatRFC3339(*meta->Time));
  }
  w.endObject();
  out += '\n';
  return ok();
}

struct RecordLineDecoder::Buffers {
  LineBuilder builder;
  std::string scratch;
};

RecordLineDecoder::RecordLineDecoder() : buffers_(std::make_unique<Buffers>()) {}
RecordLineDecoder::~RecordLineDecoder() = default;

Result<sessionRecord> decodeRecordLine(std::string_view line) { return RecordLineDecoder().decode(line); }

Result<sessionRecord> RecordLineDecoder::decode(std::string_view line) {
  LineBuilder& builder = buffers_->builder;
  builder.clear();
  LineParser parser(line, builder, buffers_->scratch);
  if (!parser.parse()) return Error::failed(parser.error().empty() ? builder.error() : parser.error());

  sessionRecord record;
  if (!builder.rootIsObject()) {
    if (builder.root().is_null()) return record;
    return wrongKind("record", "an object", builder.root());
  }
  static constexpr std::string_view kNames[] = {"role", "content", "usage", "model", "time"};
  for (Member& m : builder.members()) {
    std::optional<Error> error;
    switch (matchKey(m.key, kNames)) {
      case 0: error = decodeString(m, "role", record.Role); break;
      case 1:
        if (m.isObject) {
          record.Content = objectOf(m.fields);
        } else if (m.value.is_null()) {
          record.Content.reset();
        } else {
          record.Content = std::move(m.value);
        }
        break;
      case 2: error = decodeUsage(m, record.Usage); break;
      case 3: error = decodeString(m, "model", record.Model); break;
      case 4: error = decodeTime(m, record.Time); break;
      default: break;
    }
    if (error) return *error;
  }
  return record;
}

}  // namespace nusk
