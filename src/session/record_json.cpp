#include "session/record_json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/json_depth.h"
#include "base/json_scan.h"
#include "base/utf8.h"

namespace nusk {
namespace {

using json = nlohmann::json;

// Deeper nesting is refused, as by every reader of JSON from outside.
constexpr std::size_t kMaxDepth = kMaxJsonDepth;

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

}  // namespace

// A JSON parser over the cursor whose tokens, error texts and error positions are those of the
// document parser the program once used (byte offsets count each invalid byte as the three bytes
// of U+FFFD that replaced it).
class RecordJsonReader::Parser {
 public:
  // The cursor checks the UTF-8 of each stretch of a string that is not ASCII, not the whole line
  // first: the stretches end only at ASCII bytes, so a line that is valid UTF-8 gives valid
  // stretches and the answers are those of a check of the line, for less work.
  Parser(std::string_view text, RecordJsonReader& out)
      : text_(text), cursor_(text), out_(out), scratch_(out.scratch_) {}

  bool parse() {
    token_ = first();
    if (!parseValue()) return false;
    token_ = scan();
    if (token_ != Token::EndOfInput) return syntaxError(Token::EndOfInput);
    return true;
  }

  // The parser's own error text; empty when the reader stopped it.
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
            out_.place(json(float_));
            break;
          case Token::False: out_.place(json(false)); break;
          case Token::True: out_.place(json(true)); break;
          case Token::Null: out_.place(json(nullptr)); break;
          case Token::Integer: out_.place(json(integer_)); break;
          case Token::Unsigned: out_.place(json(unsigned_)); break;
          case Token::String: out_.place(json(std::move(string_))); break;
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
      at += static_cast<unsigned char>(text_[i]) >= 0x80 && d.size == 1 ? kReplacement.size() : d.size;
      i += d.size;
    }
    return at + 1;
  }

  Token fail(std::string_view message) {
    lexError_ = message;
    return Token::Error;
  }

  // The first token, after a byte order mark. A first character that begins with the byte 0xEF
  // (or an invalid byte, read as U+FFFD, which does) but is not the mark is an error.
  Token first() {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
      cursor_.setPos(3);
    } else if (n > 0 && p[0] >= 0x80) {
      const bool invalid = utf8SequenceAt(p, p + n) == 0;
      if (invalid || p[0] == 0xEF) {
        bomErrorAt_ = !invalid && p[1] == 0xBB ? 3 : 2;
        return fail("invalid BOM; must be 0xEF 0xBB 0xBF if given");
      }
    }
    return scan();
  }

  // The next token; last_ is left at its last byte, or at the byte found wrong.
  Token scan() {
    const JsonToken token = cursor_.peekToken();
    last_ = cursor_.pos();
    switch (token) {
      case JsonToken::End: return Token::EndOfInput;
      case JsonToken::BeginArray: return punctuation(Token::BeginArray);
      case JsonToken::EndArray: return punctuation(Token::EndArray);
      case JsonToken::BeginObject: return punctuation(Token::BeginObject);
      case JsonToken::EndObject: return punctuation(Token::EndObject);
      case JsonToken::NameSeparator: return punctuation(Token::NameSeparator);
      case JsonToken::ValueSeparator: return punctuation(Token::ValueSeparator);
      case JsonToken::True: return literal("true", Token::True);
      case JsonToken::False: return literal("false", Token::False);
      case JsonToken::Null: return literal("null", Token::Null);
      case JsonToken::String: return scanString();
      case JsonToken::Number: return scanNumber();
      case JsonToken::Other: break;
    }
    if (cursor_.peek() == '\0') return Token::EndOfInput;
    return fail("invalid literal");
  }

  Token punctuation(Token token) {
    cursor_.advance();
    return token;
  }

  Token literal(std::string_view word, Token token) {
    if (cursor_.literal(word) != JsonScan::Ok) {
      last_ = cursor_.pos();
      return fail("invalid literal");
    }
    last_ = cursor_.pos() - 1;
    return token;
  }

  // A string without escapes or invalid bytes is copied once from the line; any other is decoded in
  // a buffer kept from string to string and then copied, so that every string holds just its size.
  Token scanString() {
    std::string_view value;
    const JsonScan result = cursor_.stringView(scratch_, value);
    if (result != JsonScan::Ok) {
      last_ = cursor_.pos();
      switch (result) {
        case JsonScan::ControlCharacter: return fail(kControlCharacterErrors[static_cast<unsigned char>(text_[last_])]);
        case JsonScan::BadEscape: return fail("invalid string: forbidden character after backslash");
        case JsonScan::BadUnicodeEscape: return fail("invalid string: '\\u' must be followed by 4 hex digits");
        default: return fail("invalid string: missing closing quote");
      }
    }
    last_ = cursor_.pos() - 1;
    string_.assign(value);
    return Token::String;
  }

  // A number as JSON writes it, converted the way the C library reads it: an integer that does
  // not fit in 64 bits becomes a floating-point number.
  Token scanNumber() {
    JsonNumber number;
    const JsonScan result = cursor_.number(number);
    if (result != JsonScan::Ok) {
      last_ = cursor_.pos();
      switch (result) {
        case JsonScan::DigitAfterPoint: return fail("invalid number; expected digit after '.'");
        case JsonScan::DigitAfterExponentSign: return fail("invalid number; expected digit after exponent sign");
        case JsonScan::SignOrDigitAfterExponent:
          return fail("invalid number; expected '+', '-', or digit after exponent");
        default: return fail("invalid number; expected digit after '-'");
      }
    }
    last_ = cursor_.pos() - 1;
    number_.assign(number.text);
    char* endptr = nullptr;
    errno = 0;
    if (number.isInteger && number_.front() != '-') {
      const unsigned long long x = std::strtoull(number_.c_str(), &endptr, 10);
      if (errno == 0) {
        unsigned_ = x;
        return Token::Unsigned;
      }
    } else if (number.isInteger) {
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
  JsonCursor cursor_;
  RecordJsonReader& out_;
  Token token_ = Token::None;
  std::size_t last_ = 0;        // the byte read last (the size of the text for its end)
  std::size_t bomErrorAt_ = 0;  // the position of a bad byte order mark's error
  std::string_view lexError_;
  std::string error_;
  std::string string_;  // the last string read, handed on by moving
  std::string& scratch_;
  std::string number_;
  std::uint64_t unsigned_ = 0;
  std::int64_t integer_ = 0;
  double float_ = 0;
};

void RecordJsonReader::clear() {
  frames_.clear();
  members_.clear();
  root_.reset();
  rootIsObject_ = false;
  error_.clear();
}

void RecordJsonReader::key(std::string&& name) {
  Frame& top = frames_.back();
  switch (top.kind) {
    case Kind::Root: members_.push_back(RecordMember{std::move(name), {}, {}, false}); break;
    case Kind::Fields: members_.back().fields.emplace_back(std::move(name), json()); break;
    case Kind::Value: top.pendingKey = std::move(name); break;
  }
}

bool RecordJsonReader::open(bool isObject) {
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

json* RecordJsonReader::slot() {
  if (frames_.empty()) return &root_.emplace();
  Frame& top = frames_.back();
  switch (top.kind) {
    case Kind::Root: return &members_.back().value;
    case Kind::Fields: return &members_.back().fields.back().second;
    case Kind::Value: return top.target->is_array() ? nullptr : &(*top.target)[top.pendingKey];
  }
  return nullptr;
}

json* RecordJsonReader::place(json v) {
  if (json* s = slot()) {
    *s = std::move(v);
    return s;
  }
  json* array = frames_.back().target;
  array->push_back(std::move(v));
  return &array->back();
}

Status RecordJsonReader::read(std::string_view line) {
  clear();
  Parser parser(line, *this);
  if (!parser.parse()) return Error::failed(parser.error().empty() ? error_ : parser.error());
  return ok();
}

}  // namespace nusk
