// The lexical core of the hand-written JSON readers (the reply's events, the lines of a record
// file): a cursor over the bytes that reads one token at a time, decodes strings with their escapes
// into a buffer, reads numbers in JSON's grammar and skips whole values. It builds nothing: each
// reader keeps its own schema (which keys it wants and what it does with them) and its own words
// for errors. Strings read as the program has always read them: bytes that are not valid UTF-8 and
// unpaired surrogate escapes become U+FFFD.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/swar.h"
#include "base/utf8.h"

namespace nusk {

// What the next byte starts. Nothing is consumed: a reader reads the token with the call its kind
// wants (string, number, literal) or steps over one byte of punctuation with advance().
enum class JsonToken : unsigned char {
  End,  // no byte is left
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  NameSeparator,
  ValueSeparator,
  True,
  False,
  Null,
  String,
  Number,
  Other,  // a byte that starts no token
};

// The outcome of reading a token or value. On failure the cursor is at the byte found wrong (the
// end of the text when the text ran out), which is where a reader reports it.
enum class JsonScan : unsigned char {
  Ok,
  MissingQuote,              // a string runs to the end of the text
  ControlCharacter,          // a byte below 0x20 inside a string
  BadEscape,                 // a backslash followed by a byte that no escape starts with
  BadUnicodeEscape,          // "\u" not followed by four hex digits
  DigitAfterMinus,           // a number's '-' (or a number's start) not followed by a digit
  DigitAfterPoint,           // a number's '.' not followed by a digit
  DigitAfterExponentSign,    // an exponent's sign not followed by a digit
  SignOrDigitAfterExponent,  // an 'e' or 'E' followed by neither sign nor digit
  BadLiteral,                // not the literal the first byte began
  NumberOutOfRange,          // skipped: a number past the range of a double
  Unexpected,                // skipped: a token where the value's grammar has no place for it
  TooDeep,                   // skipped: arrays and objects nested deeper than allowed
};

// A number's text as written, and whether it has neither fraction nor exponent.
struct JsonNumber {
  std::string_view text;
  bool isInteger = true;
};

// Whether a number's text lies within the range of a double, as a document-model parser refuses
// one past it (a number too small to represent reads as zero and passes).
bool jsonNumberFitsDouble(const JsonNumber& number);

class JsonCursor {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // `validUtf8` when the caller has checked that the whole text is valid UTF-8: the stretches of
  // strings are then not checked again one by one.
  explicit JsonCursor(std::string_view text, bool validUtf8 = false) : text_(text), validUtf8_(validUtf8) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void advance() { ++pos_; }
  void setPos(std::size_t pos) { pos_ = pos; }

  // Whether the text at the cursor starts with `word` (a literal: its size is known, so the
  // comparison is a load or two, not a call).
  template <std::size_t N>
  bool peekLiteral(const char (&word)[N]) const {
    return text_.size() - pos_ >= N - 1 && std::memcmp(text_.data() + pos_, word, N - 1) == 0;
  }

  // Steps over `word` when the text at the cursor starts with it.
  template <std::size_t N>
  bool skipLiteral(const char (&word)[N]) {
    if (!peekLiteral(word)) return false;
    pos_ += N - 1;
    return true;
  }

  // JSON's white space. Inlined: it runs before every token, and most texts hold little of it.
  [[gnu::always_inline]] void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return;
      ++pos_;
    }
  }

  // Skips white space and steps over `c` when it comes next.
  bool consume(char c) {
    skipSpace();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Skips white space and says what the next byte starts.
  JsonToken peekToken() {
    skipSpace();
    if (atEnd()) return JsonToken::End;
    return tokenOf(text_[pos_]);
  }

  // Reads the literal `word` (true, false or null) whose first byte is at the cursor; on a
  // mismatch the cursor is at the first byte that differs.
  JsonScan literal(std::string_view word);

  // Reads the string whose opening quote is at the cursor into `out` (emptied first).
  JsonScan string(std::string& out) {
    out.clear();
    ++pos_;
    return stringRest(out);
  }

  // Reads the string whose opening quote is at the cursor: `out` views the text itself when the
  // string holds no escape and no invalid byte, else the string decoded into `scratch`.
  JsonScan stringView(std::string& scratch, std::string_view& out) {
    const std::size_t start = pos_ + 1;
    bool ascii = false;
    const std::size_t stop = start + swar::jsonStringStopAscii(text_.data() + start, text_.size() - start, ascii);
    const std::string_view run = text_.substr(start, stop - start);
    const bool valid = ascii || validUtf8_ || isValidUtf8(run);
    if (valid && stop < text_.size() && text_[stop] == '"') {
      pos_ = stop + 1;
      out = run;
      return JsonScan::Ok;
    }
    scratch.clear();
    appendRun(scratch, run, valid);
    pos_ = stop;
    const JsonScan result = stringRest(scratch);
    out = scratch;
    return result;
  }

  // Steps over the string whose opening quote is at the cursor, checking its escapes.
  JsonScan skipString();

  // Reads a number in JSON's grammar whose first byte is at the cursor.
  JsonScan number(JsonNumber& out);

  // Steps over one whole value after any white space, checking that it is valid JSON (numbers
  // past a double's range included) nested at most `maxDepth` deep. Needs no recursion and no
  // stack of its own beyond one byte per open array or object.
  JsonScan skipValue(std::size_t maxDepth = kUnlimited);

 private:
  static JsonToken tokenOf(char c) {
    switch (c) {
      case '{': return JsonToken::BeginObject;
      case '}': return JsonToken::EndObject;
      case '[': return JsonToken::BeginArray;
      case ']': return JsonToken::EndArray;
      case ':': return JsonToken::NameSeparator;
      case ',': return JsonToken::ValueSeparator;
      case 't': return JsonToken::True;
      case 'f': return JsonToken::False;
      case 'n': return JsonToken::Null;
      case '"': return JsonToken::String;
      default: return c == '-' || (c >= '0' && c <= '9') ? JsonToken::Number : JsonToken::Other;
    }
  }

  // Appends a stretch of a string without quote, backslash or control byte: as it is when it is
  // valid UTF-8, else with U+FFFD for each byte that does not begin a valid character.
  static void appendRun(std::string& out, std::string_view run, bool valid) {
    if (valid) {
      out.append(run);
    } else {
      out.append(sanitizeUtf8(run));
    }
  }

  // Decodes the rest of a string from the cursor to its closing quote, appending to `out`.
  JsonScan stringRest(std::string& out) {
    while (true) {
      bool ascii = false;
      const std::size_t stop = pos_ + swar::jsonStringStopAscii(text_.data() + pos_, text_.size() - pos_, ascii);
      const std::string_view run = text_.substr(pos_, stop - pos_);
      appendRun(out, run, ascii || validUtf8_ || isValidUtf8(run));
      pos_ = stop;
      if (pos_ >= text_.size()) return JsonScan::MissingQuote;
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return JsonScan::Ok;
      }
      if (c != '\\') return JsonScan::ControlCharacter;
      if (const JsonScan r = escape(out); r != JsonScan::Ok) return r;
    }
  }

  // Decodes the escape whose backslash is at the cursor. The escapes of one character, the common
  // ones, are decoded here; "\u" out of line.
  JsonScan escape(std::string& out) {
    ++pos_;
    if (pos_ >= text_.size()) return JsonScan::BadEscape;
    switch (text_[pos_]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': ++pos_; return unicodeEscape(out);
      default: return JsonScan::BadEscape;
    }
    ++pos_;
    return JsonScan::Ok;
  }

  // After "\u": four hex digits, and a low surrogate's escape after a high surrogate's.
  JsonScan unicodeEscape(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool validUtf8_;
};

}  // namespace nusk
