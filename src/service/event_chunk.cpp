#include "service/event_chunk.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/swar.h"
#include "base/utf8.h"

namespace nusk {
namespace {

// Outcome of reading one value: Mismatch means valid JSON of another kind than the field wants;
// the value has been consumed and reading goes on. Invalid ends everything.
enum class Read { Ok, Mismatch, Invalid };

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class EventReader {
 public:
  explicit EventReader(std::string_view text) : text_(text) {}

  ChunkDecode chunk(StreamChunk& out) {
    skipSpace();
    Read result = Read::Ok;
    if (peekLiteral("null")) {
      pos_ += 4;
    } else if (peek() == '{') {
      result = topObject(out);
    } else {
      result = skipValue() == Read::Invalid ? Read::Invalid : Read::Mismatch;
    }
    if (result == Read::Invalid) return ChunkDecode::NotJson;
    skipSpace();
    if (pos_ != text_.size()) return ChunkDecode::NotJson;
    return result == Read::Ok ? ChunkDecode::Ok : ChunkDecode::WrongShape;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  // Whether the text at pos_ starts with `word` (a literal: its size is known, so the comparison
  // is a load or two, not a call).
  template <std::size_t N>
  bool peekLiteral(const char (&word)[N]) const {
    return text_.size() - pos_ >= N - 1 && std::memcmp(text_.data() + pos_, word, N - 1) == 0;
  }

  // Inlined: it runs before every token, and events seldom hold any white space.
  [[gnu::always_inline]] void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return;
      ++pos_;
    }
  }

  bool consume(char c) {
    skipSpace();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Reads a string (the opening quote at pos_) into `out`.
  bool string(std::string& out) {
    out.clear();
    ++pos_;
    while (true) {
      // A stretch without quote, backslash or control byte is taken whole; invalid UTF-8 in it
      // reads as U+FFFD, one for each byte that does not begin a valid character.
      const std::size_t stop = pos_ + swar::jsonStringStop(text_.data() + pos_, text_.size() - pos_);
      const std::string_view run = text_.substr(pos_, stop - pos_);
      if (isValidUtf8(run)) {
        out.append(run);
      } else {
        out.append(sanitizeUtf8(run));
      }
      pos_ = stop;
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\' || !escape(out)) return false;
    }
  }

  // Skips a string (the opening quote at pos_), checking its escapes, without copying it.
  bool skipString() {
    ++pos_;
    while (true) {
      pos_ += swar::jsonStringStop(text_.data() + pos_, text_.size() - pos_);
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\' || !skipEscape()) return false;
    }
  }

  // Checks an escape (the backslash at pos_) and steps over it. Every "\\u" with four hex digits
  // is acceptable: a surrogate without its other half reads as U+FFFD.
  bool skipEscape() {
    ++pos_;
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return true;
      case 'u': {
        unsigned ignored = 0;
        return hex4(ignored);
      }
      default: return false;
    }
  }

  // An object key: a view of the text itself when it holds no escape, else decoded into key_.
  bool key(std::string_view& out) {
    const std::size_t start = pos_ + 1;
    const std::size_t stop = start + swar::jsonStringStop(text_.data() + start, text_.size() - start);
    if (stop < text_.size() && text_[stop] == '"') {
      const std::string_view raw = text_.substr(start, stop - start);
      if (isValidUtf8(raw)) {
        pos_ = stop + 1;
        out = raw;
        return true;
      }
    }
    if (!string(key_)) return false;
    out = key_;
    return true;
  }

  bool hex4(unsigned& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(text_[pos_ + i]);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return false;
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned code = 0;
    if (!hex4(code)) return false;
    // A surrogate that is not half of a pair reads as U+FFFD; what follows a lone high one is read
    // on its own.
    if (code >= 0xDC00 && code <= 0xDFFF) {
      code = kReplacementChar;
    } else if (code >= 0xD800 && code <= 0xDBFF) {
      const std::size_t next = pos_;
      unsigned low = 0;
      if (peekLiteral("\\u")) {
        pos_ += 2;
        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else {
          pos_ = next;
        }
      }
      if (pos_ == next) code = kReplacementChar;
    }
    appendUtf8(out, static_cast<char32_t>(code));
    return true;
  }

  // A number in JSON's grammar; `isInteger` when it has neither fraction nor exponent.
  bool number(std::string_view& digits, bool& isInteger) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return false;
    }
    isInteger = true;
    if (peek() == '.') {
      isInteger = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      isInteger = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    digits = text_.substr(start, pos_ - start);
    // A number past the range of a double is refused as the document-model parser refuses it
    // (one too small to represent reads as zero). Only long or exponent forms can be that big.
    if (digits.size() > 300 || (!isInteger && digits.find_first_of("eE") != std::string_view::npos)) {
      double value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      (void)end;
      if (ec == std::errc::result_out_of_range && !isTiny(digits)) return false;
    }
    return true;
  }

  static bool isTiny(std::string_view digits) {
    const std::size_t e = digits.find_first_of("eE");
    return e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
  }

  // Consumes any value, checking it is valid JSON; nesting is tracked without recursion.
  Read skipValue() {
    skipSpace();
    // Strings, null and numbers, the values skipped most, need no nesting.
    const char first = peek();
    if (first == '"') return skipString() ? Read::Ok : Read::Invalid;
    if (first == 'n') {
      if (!peekLiteral("null")) return Read::Invalid;
      pos_ += 4;
      return Read::Ok;
    }
    if (first == '-' || (first >= '0' && first <= '9')) {
      std::string_view digits;
      bool isInteger = false;
      return number(digits, isInteger) ? Read::Ok : Read::Invalid;
    }
    std::vector<char> open;  // the closing brackets still expected
    while (true) {
      skipSpace();
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        open.push_back(c == '{' ? '}' : ']');
        skipSpace();
        if (peek() == open.back()) {
          ++pos_;
          open.pop_back();
        } else {
          if (open.back() == '}') {
            if (peek() != '"' || !skipString() || !consume(':')) return Read::Invalid;
          }
          continue;
        }
      } else if (c == '"') {
        if (!skipString()) return Read::Invalid;
      } else if (c == 't' && peekLiteral("true")) {
        pos_ += 4;
      } else if (c == 'f' && peekLiteral("false")) {
        pos_ += 5;
      } else if (c == 'n' && peekLiteral("null")) {
        pos_ += 4;
      } else {
        std::string_view digits;
        bool isInteger = false;
        if (!number(digits, isInteger)) return Read::Invalid;
      }
      // After a value: a separator or the end of enclosing containers.
      while (true) {
        if (open.empty()) return Read::Ok;
        skipSpace();
        if (peek() == ',') {
          ++pos_;
          if (open.back() == '}') {
            skipSpace();
            if (peek() != '"' || !skipString() || !consume(':')) return Read::Invalid;
          }
          break;
        }
        if (peek() != open.back()) return Read::Invalid;
        ++pos_;
        open.pop_back();
      }
    }
  }

  // Reads a string field: null empties it, another kind is a mismatch.
  Read stringField(std::string& out) {
    skipSpace();
    if (peek() == '"') return string(out) ? Read::Ok : Read::Invalid;
    if (peekLiteral("null")) {
      pos_ += 4;
      out.clear();
      return Read::Ok;
    }
    return skipValue() == Read::Invalid ? Read::Invalid : Read::Mismatch;
  }

  // The number a numeric field holds; Null for null (the field is then zero), Other when the value
  // is of another kind (consumed).
  enum class Numeric { Number, Null, Other, Invalid };
  Numeric numericField(std::string_view& digits, bool& isInteger) {
    skipSpace();
    if (peekLiteral("null")) {
      pos_ += 4;
      return Numeric::Null;
    }
    const char c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return skipValue() == Read::Invalid ? Numeric::Invalid : Numeric::Other;
    return number(digits, isInteger) ? Numeric::Number : Numeric::Invalid;
  }

  Read intField(std::int64_t& out) {
    std::string_view digits;
    bool isInteger = false;
    switch (numericField(digits, isInteger)) {
      case Numeric::Null: out = 0; return Read::Ok;
      case Numeric::Other: return Read::Mismatch;
      case Numeric::Invalid: return Read::Invalid;
      case Numeric::Number: break;
    }
    if (!isInteger) return Read::Mismatch;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return Read::Mismatch;
    out = value;
    return Read::Ok;
  }

  Read floatField(double& out) {
    std::string_view digits;
    bool isInteger = false;
    switch (numericField(digits, isInteger)) {
      case Numeric::Null: out = 0; return Read::Ok;
      case Numeric::Other: return Read::Mismatch;
      case Numeric::Invalid: return Read::Invalid;
      case Numeric::Number: break;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
      value = digits.front() == '-' ? -0.0 : 0.0;  // too small to represent (number() refused too big)
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Read::Invalid;
    }
    out = value;
    return Read::Ok;
  }

  // Calls member(key) for each member of an object; member returns the Read of its value. For a
  // key that occurs more than once only the outcome of its last occurrence counts, as the last
  // value is the one kept.
  template <std::size_t N, typename Member>
  Read object(const std::string_view (&keys)[N], Member&& member) {
    Read outcome[N + 1] = {};
    ++pos_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return Read::Ok;
    }
    while (true) {
      skipSpace();
      std::string_view name;
      if (peek() != '"' || !key(name)) return Read::Invalid;
      if (!consume(':')) return Read::Invalid;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        // The size and first byte rule out most keys before their bytes are compared.
        if (name.size() == keys[i].size() && !name.empty() && name.front() == keys[i].front() && name == keys[i]) {
          index = i;
          break;
        }
      }
      Read r = index < N ? member(index) : skipValue();
      if (r == Read::Invalid) return Read::Invalid;
      outcome[index] = r;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return Read::Invalid;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (outcome[i] == Read::Mismatch) return Read::Mismatch;
    }
    return Read::Ok;
  }

  // An object field: null resets it, another kind than an object is a mismatch.
  template <typename Fill>
  Read objectOrNull(Fill&& fill) {
    skipSpace();
    if (peekLiteral("null")) {
      pos_ += 4;
      return Read::Ok;
    }
    if (peek() != '{') return skipValue() == Read::Invalid ? Read::Invalid : Read::Mismatch;
    return fill();
  }

  template <typename Element>
  Read arrayOrNull(Element&& element) {
    skipSpace();
    if (peekLiteral("null")) {
      pos_ += 4;
      return Read::Ok;
    }
    if (peek() != '[') return skipValue() == Read::Invalid ? Read::Invalid : Read::Mismatch;
    ++pos_;
    Read result = Read::Ok;
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return result;
    }
    while (true) {
      Read r = element();
      if (r == Read::Invalid) return r;
      if (r == Read::Mismatch) result = Read::Mismatch;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return result;
      }
      return Read::Invalid;
    }
  }

  // A count that may be absent: null leaves it absent.
  Read optionalIntField(std::optional<std::int64_t>& out) {
    skipSpace();
    if (peekLiteral("null")) {
      pos_ += 4;
      out.reset();
      return Read::Ok;
    }
    std::int64_t value = 0;
    const Read r = intField(value);
    if (r == Read::Ok) out = value;
    return r;
  }

  // One count of a "..._tokens_details" object; null or a missing count leaves it absent.
  Read tokenDetail(std::string_view name, std::optional<std::int64_t>& out) {
    out.reset();
    return objectOrNull([&] {
      const std::string_view keys[] = {name};
      return object(keys, [&](std::size_t) { return optionalIntField(out); });
    });
  }

  Read usage(Usage& u) {
    static constexpr std::string_view kKeys[] = {"prompt_tokens", "completion_tokens",         "total_tokens",
                                                 "cost",          "completion_tokens_details", "prompt_tokens_details"};
    return object(kKeys, [&](std::size_t i) {
      switch (i) {
        case 0: return intField(u.PromptTokens);
        case 1: return intField(u.CompletionTokens);
        case 2: return intField(u.TotalTokens);
        case 3: return floatField(u.Cost);
        case 4: return tokenDetail("reasoning_tokens", u.ReasoningTokens);
        default: return tokenDetail("cached_tokens", u.CachedTokens);
      }
    });
  }

  Read annotation(Annotation& a) {
    static constexpr std::string_view kKeys[] = {"type", "url_citation"};
    static constexpr std::string_view kCitationKeys[] = {"url", "title"};
    return objectOrNull([&] {
      return object(kKeys, [&](std::size_t i) {
        if (i == 0) return stringField(a.Type);
        a.Citation = URLCitation{};
        return objectOrNull([&] {
          return object(kCitationKeys,
                        [&](std::size_t j) { return stringField(j == 0 ? a.Citation.URL : a.Citation.Title); });
        });
      });
    });
  }

  Read delta(StreamDelta& d) {
    static constexpr std::string_view kKeys[] = {"content", "annotations", "reasoning", "refusal"};
    return object(kKeys, [&](std::size_t i) {
      if (i == 0) {
        skipSpace();
        const std::size_t start = pos_;
        const Read r = stringField(d.content);
        ++contentReads_;
        contentToken_ = r == Read::Ok && text_[start] == '"' ? std::make_pair(start, pos_) : kNoToken;
        return r;
      }
      if (i == 2) return stringField(d.reasoning);
      if (i == 3) return stringField(d.refusal);
      d.annotations.clear();
      return arrayOrNull([&] { return annotation(d.annotations.emplace_back()); });
    });
  }

  Read choice(StreamDelta& d) {
    static constexpr std::string_view kKeys[] = {"delta", "finish_reason"};
    return objectOrNull([&] {
      return object(kKeys, [&](std::size_t i) {
        if (i == 1) return stringField(d.finishReason);
        ++deltaReads_;
        // A later "delta" replaces an earlier one whole.
        d.content.clear();
        d.reasoning.clear();
        d.refusal.clear();
        d.annotations.clear();
        return objectOrNull([&] { return delta(d); });
      });
    });
  }

  Read topObject(StreamChunk& out) {
    static constexpr std::string_view kKeys[] = {"model", "choices", "usage", "error", "id"};
    return object(kKeys, [&](std::size_t i) {
      switch (i) {
        case 0: return stringField(out.model);
        case 4: {
          // Only a string is an id; any other value leaves none, and the event reads as before.
          skipSpace();
          if (peek() == '"') return string(out.id) ? Read::Ok : Read::Invalid;
          out.id.clear();
          return skipValue() == Read::Invalid ? Read::Invalid : Read::Ok;
        }
        case 1: out.deltas.clear(); return arrayOrNull([&] { return choice(out.deltas.emplace_back()); });
        case 2: out.usage.reset(); return objectOrNull([&] { return usage(out.usage.emplace()); });
        default: {
          skipSpace();
          const std::size_t start = pos_;
          if (peekLiteral("null")) {
            pos_ += 4;
            out.error.reset();
            return Read::Ok;
          }
          Read r = skipValue();
          if (r == Read::Ok) out.error = text_.substr(start, pos_ - start);
          return r;
        }
      }
    });
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_;

 public:
  static constexpr std::pair<std::size_t, std::size_t> kNoToken{std::string_view::npos, std::string_view::npos};
  // What the reading met, for EventChunkDecoder: how many "delta" and "content" members were
  // read, and where the string of the last "content" member was (kNoToken when it was not one).
  std::size_t deltaReads_ = 0;
  std::size_t contentReads_ = 0;
  std::pair<std::size_t, std::size_t> contentToken_ = kNoToken;

  // Whether the whole text is one JSON string; its value goes to `out`.
  bool wholeString(std::string& out) {
    if (text_.empty() || text_.front() != '"') return false;
    return string(out) && pos_ == text_.size();
  }
};

}  // namespace

ChunkDecode decodeEventChunk(std::string_view payload, StreamChunk& chunk) {
  chunk.clear();
  const ChunkDecode result = EventReader(payload).chunk(chunk);
  if (result == ChunkDecode::NotJson) chunk.clear();  // nothing of a text that is not JSON counts
  return result;
}

ChunkDecode EventChunkDecoder::decode(std::string_view payload, StreamChunk& chunk) {
  if (repeatable_ && payload.size() > prefix_.size() + suffix_.size() && payload.starts_with(prefix_) &&
      payload.ends_with(suffix_)) {
    // The same bytes as the last event around its text: if what lies between is one string, this
    // event reads as that one with this string for its text.
    const std::string_view between = payload.substr(prefix_.size(), payload.size() - prefix_.size() - suffix_.size());
    chunk.deltas.resize(1);
    StreamDelta& delta = chunk.deltas.front();
    if (EventReader(between).wholeString(delta.content)) {
      chunk.id = id_;
      chunk.model = model_;
      delta.reasoning.clear();
      delta.refusal.clear();
      delta.annotations.clear();
      delta.finishReason = finishReason_;
      chunk.usage.reset();
      chunk.error.reset();
      return ChunkDecode::Ok;
    }
  }
  chunk.clear();
  EventReader reader(payload);
  const ChunkDecode result = reader.chunk(chunk);
  if (result == ChunkDecode::NotJson) chunk.clear();
  // Only an event whose one text came from one string, with nothing else that a later event could
  // not take over as it is, serves as the pattern for the next.
  repeatable_ = result == ChunkDecode::Ok && chunk.deltas.size() == 1 && reader.deltaReads_ == 1 &&
                reader.contentReads_ == 1 && reader.contentToken_ != EventReader::kNoToken &&
                chunk.deltas.front().reasoning.empty() && chunk.deltas.front().refusal.empty() &&
                chunk.deltas.front().annotations.empty() && !chunk.usage && !chunk.error;
  if (repeatable_) {
    const auto [start, end] = reader.contentToken_;
    prefix_.assign(payload.substr(0, start));
    suffix_.assign(payload.substr(end));
    id_ = chunk.id;
    model_ = chunk.model;
    finishReason_ = chunk.deltas.front().finishReason;
  }
  return result;
}

std::string streamErrorMessage(std::string_view errorJson) {
  // Refused before a document is built, as every reader of JSON from outside refuses it.
  if (!jsonDepthWithin(errorJson)) return "stream error: nesting too deep";
  nlohmann::json value = nlohmann::json::parse(errorJson, nullptr, false);
  if (value.is_discarded()) {
    std::string storage;
    value = nlohmann::json::parse(lenientJsonText(errorJson, storage), nullptr, false);
  }
  if (value.is_object()) {
    auto message = value.find("message");
    if (message != value.end() && message->is_string()) return "stream error: " + message->get<std::string>();
  }
  std::string text;
  JsonWriter(text).value(value);
  return "stream error: " + text;
}

}  // namespace nusk
