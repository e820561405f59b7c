#include "service/event_chunk.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_scan.h"
#include "base/json_text.h"
#include "base/json_writer.h"

namespace nusk {
namespace {

// Outcome of reading one value: Mismatch means valid JSON of another kind than the field wants;
// the value has been consumed and reading goes on. Invalid ends everything.
enum class Read { Ok, Mismatch, Invalid };

// The schema of an event over the JSON cursor: each object is a table of the keys it reads, each
// with what reads its value into the part of the chunk it fills; other keys are skipped.
class EventReader {
 public:
  explicit EventReader(std::string_view text) : cursor_(text) {}

  ChunkDecode chunk(StreamChunk& out) {
    cursor_.skipSpace();
    Read result = Read::Ok;
    if (cursor_.skipLiteral("null")) {
      // an event of null holds nothing
    } else if (cursor_.peek() == '{') {
      result = topObject(out);
    } else {
      result = mismatch();
    }
    if (result == Read::Invalid) return ChunkDecode::NotJson;
    cursor_.skipSpace();
    if (!cursor_.atEnd()) return ChunkDecode::NotJson;
    return result == Read::Ok ? ChunkDecode::Ok : ChunkDecode::WrongShape;
  }

  static constexpr std::pair<std::size_t, std::size_t> kNoToken{std::string_view::npos, std::string_view::npos};
  // What the reading met, for EventChunkDecoder: how many "delta" and "content" members were
  // read, and where the string of the last "content" member was (kNoToken when it was not one).
  std::size_t deltaReads_ = 0;
  std::size_t contentReads_ = 0;
  std::pair<std::size_t, std::size_t> contentToken_ = kNoToken;
  // The two forms of the count of web searches of the "usage" being read.
  std::optional<std::int64_t> searches_;
  std::optional<std::int64_t> searchesInDetails_;

  // Whether the whole text is one JSON string; its value goes to `out`.
  bool wholeString(std::string& out) {
    if (cursor_.peek() != '"') return false;
    return cursor_.string(out) == JsonScan::Ok && cursor_.atEnd();
  }

 private:
  // One key an object reads, and what reads its value into `Target`.
  template <typename Target>
  struct Field {
    std::string_view key;
    Read (*read)(EventReader&, Target&);
  };

  // A value of another kind than the field wants: skipped, and a mismatch when it is valid.
  Read mismatch() { return cursor_.skipValue() == JsonScan::Ok ? Read::Mismatch : Read::Invalid; }

  // Reads a string field: null empties it, another kind is a mismatch.
  Read stringField(std::string& out) {
    cursor_.skipSpace();
    if (cursor_.peek() == '"') return cursor_.string(out) == JsonScan::Ok ? Read::Ok : Read::Invalid;
    if (cursor_.skipLiteral("null")) {
      out.clear();
      return Read::Ok;
    }
    return mismatch();
  }

  // A string field where any other value reads as none: never a mismatch, so that an event whose
  // field is of another kind reads as it did before the field was read.
  Read lenientString(std::string& out) {
    cursor_.skipSpace();
    if (cursor_.peek() == '"') return cursor_.string(out) == JsonScan::Ok ? Read::Ok : Read::Invalid;
    out.clear();
    return cursor_.skipValue() == JsonScan::Ok ? Read::Ok : Read::Invalid;
  }

  // The number a numeric field holds; Null for null (the field is then zero), Other when the value
  // is of another kind (consumed).
  enum class Numeric { Number, Null, Other, Invalid };
  Numeric numericField(JsonNumber& number) {
    cursor_.skipSpace();
    if (cursor_.skipLiteral("null")) return Numeric::Null;
    const char c = cursor_.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      return cursor_.skipValue() == JsonScan::Ok ? Numeric::Other : Numeric::Invalid;
    }
    return cursor_.number(number) == JsonScan::Ok && jsonNumberFitsDouble(number) ? Numeric::Number : Numeric::Invalid;
  }

  Read intField(std::int64_t& out) {
    JsonNumber number;
    switch (numericField(number)) {
      case Numeric::Null: out = 0; return Read::Ok;
      case Numeric::Other: return Read::Mismatch;
      case Numeric::Invalid: return Read::Invalid;
      case Numeric::Number: break;
    }
    if (!number.isInteger) return Read::Mismatch;
    const std::string_view digits = number.text;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return Read::Mismatch;
    out = value;
    return Read::Ok;
  }

  Read floatField(double& out) {
    JsonNumber number;
    switch (numericField(number)) {
      case Numeric::Null: out = 0; return Read::Ok;
      case Numeric::Other: return Read::Mismatch;
      case Numeric::Invalid: return Read::Invalid;
      case Numeric::Number: break;
    }
    const std::string_view digits = number.text;
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
      value = digits.front() == '-' ? -0.0 : 0.0;  // too small to represent (too big was refused)
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Read::Invalid;
    }
    out = value;
    return Read::Ok;
  }

  // Reads the members of the object whose '{' is at the cursor into `target` by `fields`. For a
  // key that occurs more than once only the outcome of its last occurrence counts, as the last
  // value is the one kept.
  template <typename Target, std::size_t N>
  Read object(const Field<Target> (&fields)[N], Target& target) {
    Read outcome[N + 1] = {};
    cursor_.advance();  // '{'
    cursor_.skipSpace();
    if (cursor_.peek() == '}') {
      cursor_.advance();
      return Read::Ok;
    }
    while (true) {
      cursor_.skipSpace();
      std::string_view name;
      if (cursor_.peek() != '"' || cursor_.stringView(key_, name) != JsonScan::Ok) return Read::Invalid;
      if (!cursor_.consume(':')) return Read::Invalid;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        // The size and first byte rule out most keys before their bytes are compared.
        const std::string_view want = fields[i].key;
        if (name.size() == want.size() && !name.empty() && name.front() == want.front() && name == want) {
          index = i;
          break;
        }
      }
      const Read r = index < N ? fields[index].read(*this, target)
                               : (cursor_.skipValue() == JsonScan::Ok ? Read::Ok : Read::Invalid);
      if (r == Read::Invalid) return Read::Invalid;
      outcome[index] = r;
      cursor_.skipSpace();
      if (cursor_.peek() == ',') {
        cursor_.advance();
        continue;
      }
      if (cursor_.peek() == '}') {
        cursor_.advance();
        break;
      }
      return Read::Invalid;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (outcome[i] == Read::Mismatch) return Read::Mismatch;
    }
    return Read::Ok;
  }

  // An object field: null leaves it as `fill` would not, another kind than an object is a
  // mismatch; an object is read by `fill`.
  template <typename Fill>
  Read objectOrNull(Fill&& fill) {
    cursor_.skipSpace();
    if (cursor_.skipLiteral("null")) return Read::Ok;
    if (cursor_.peek() != '{') return mismatch();
    return fill();
  }

  template <typename Target, std::size_t N>
  Read objectOrNull(const Field<Target> (&fields)[N], Target& target) {
    return objectOrNull([&] { return object(fields, target); });
  }

  template <typename Element>
  Read arrayOrNull(Element&& element) {
    cursor_.skipSpace();
    if (cursor_.skipLiteral("null")) return Read::Ok;
    if (cursor_.peek() != '[') return mismatch();
    cursor_.advance();
    Read result = Read::Ok;
    cursor_.skipSpace();
    if (cursor_.peek() == ']') {
      cursor_.advance();
      return result;
    }
    while (true) {
      const Read r = element();
      if (r == Read::Invalid) return r;
      if (r == Read::Mismatch) result = Read::Mismatch;
      cursor_.skipSpace();
      if (cursor_.peek() == ',') {
        cursor_.advance();
        continue;
      }
      if (cursor_.peek() == ']') {
        cursor_.advance();
        return result;
      }
      return Read::Invalid;
    }
  }

  // A count that may be absent: null leaves it absent.
  Read optionalIntField(std::optional<std::int64_t>& out) {
    cursor_.skipSpace();
    if (cursor_.skipLiteral("null")) {
      out.reset();
      return Read::Ok;
    }
    std::int64_t value = 0;
    const Read r = intField(value);
    if (r == Read::Ok) out = value;
    return r;
  }

  using Count = std::optional<std::int64_t>;

  // One count of a "..._tokens_details" object; null or a missing count leaves it absent.
  Read reasoningDetail(Count& out) {
    static constexpr Field<Count> kFields[] = {
        {"reasoning_tokens", [](EventReader& r, Count& c) { return r.optionalIntField(c); }}};
    out.reset();
    return objectOrNull(kFields, out);
  }

  Read cachedDetail(Count& out) {
    static constexpr Field<Count> kFields[] = {
        {"cached_tokens", [](EventReader& r, Count& c) { return r.optionalIntField(c); }}};
    out.reset();
    return objectOrNull(kFields, out);
  }

  // The count of web searches of a "server_tool_use" object (or its "_details" twin).
  Read searchesDetail(Count& out) {
    static constexpr Field<Count> kFields[] = {
        {"web_search_requests", [](EventReader& r, Count& c) { return r.optionalIntField(c); }}};
    out.reset();
    return objectOrNull(kFields, out);
  }

  Read usage(std::optional<Usage>& out) {
    static constexpr Field<Usage> kFields[] = {
        {"prompt_tokens", [](EventReader& r, Usage& u) { return r.intField(u.PromptTokens); }},
        {"completion_tokens", [](EventReader& r, Usage& u) { return r.intField(u.CompletionTokens); }},
        {"total_tokens", [](EventReader& r, Usage& u) { return r.intField(u.TotalTokens); }},
        {"cost", [](EventReader& r, Usage& u) { return r.floatField(u.Cost); }},
        {"completion_tokens_details", [](EventReader& r, Usage& u) { return r.reasoningDetail(u.ReasoningTokens); }},
        {"prompt_tokens_details", [](EventReader& r, Usage& u) { return r.cachedDetail(u.CachedTokens); }},
        {"server_tool_use", [](EventReader& r, Usage&) { return r.searchesDetail(r.searches_); }},
        {"server_tool_use_details", [](EventReader& r, Usage&) { return r.searchesDetail(r.searchesInDetails_); }},
    };
    out.reset();
    searches_.reset();
    searchesInDetails_.reset();
    const Read r = objectOrNull([&] { return object(kFields, out.emplace()); });
    // Both forms are read; the service's recorded answers give the second.
    if (out) out->WebSearches = searchesInDetails_ ? searchesInDetails_ : searches_;
    return r;
  }

  Read citation(URLCitation& out) {
    static constexpr Field<URLCitation> kFields[] = {
        {"url", [](EventReader& r, URLCitation& c) { return r.stringField(c.URL); }},
        {"title", [](EventReader& r, URLCitation& c) { return r.stringField(c.Title); }},
    };
    out = URLCitation{};
    return objectOrNull(kFields, out);
  }

  Read annotation(Annotation& out) {
    static constexpr Field<Annotation> kFields[] = {
        {"type", [](EventReader& r, Annotation& a) { return r.stringField(a.Type); }},
        {"url_citation", [](EventReader& r, Annotation& a) { return r.citation(a.Citation); }},
        {"file", [](EventReader& r, Annotation& a) { return r.rawValue(a.File); }},
    };
    return objectOrNull(kFields, out);
  }

  // "content" is the one member whose place in the text is noted, for EventChunkDecoder.
  Read content(std::string& out) {
    cursor_.skipSpace();
    const std::size_t start = cursor_.pos();
    const Read r = stringField(out);
    ++contentReads_;
    contentToken_ = r == Read::Ok && cursor_.text()[start] == '"' ? std::make_pair(start, cursor_.pos()) : kNoToken;
    return r;
  }

  // One element of "images": its "image_url" object's "url", kept when not empty.
  Read imageURL(std::string& out) {
    static constexpr Field<std::string> kFields[] = {
        {"url", [](EventReader& r, std::string& url) { return r.stringField(url); }}};
    return objectOrNull(kFields, out);
  }

  Read image(std::vector<std::string>& out) {
    static constexpr Field<std::string> kFields[] = {{"image_url", [](EventReader& r, std::string& url) {
                                                        url.clear();
                                                        return r.imageURL(url);
                                                      }}};
    std::string url;
    const Read r = objectOrNull(kFields, url);
    if (r == Read::Ok && !url.empty()) out.push_back(std::move(url));
    return r;
  }

  Read images(std::vector<std::string>& out) {
    out.clear();
    return arrayOrNull([&] { return image(out); });
  }

  Read annotations(std::vector<Annotation>& out) {
    out.clear();
    return arrayOrNull([&] { return annotation(out.emplace_back()); });
  }

  // A later "delta" replaces an earlier one whole.
  Read delta(StreamDelta& out) {
    static constexpr Field<StreamDelta> kFields[] = {
        {"content", [](EventReader& r, StreamDelta& d) { return r.content(d.content); }},
        {"annotations", [](EventReader& r, StreamDelta& d) { return r.annotations(d.annotations); }},
        {"reasoning", [](EventReader& r, StreamDelta& d) { return r.stringField(d.reasoning); }},
        {"refusal", [](EventReader& r, StreamDelta& d) { return r.stringField(d.refusal); }},
        {"images", [](EventReader& r, StreamDelta& d) { return r.images(d.images); }},
    };
    ++deltaReads_;
    out.content.clear();
    out.reasoning.clear();
    out.refusal.clear();
    out.annotations.clear();
    out.images.clear();
    return objectOrNull(kFields, out);
  }

  Read choice(StreamDelta& out) {
    static constexpr Field<StreamDelta> kFields[] = {
        {"delta", [](EventReader& r, StreamDelta& d) { return r.delta(d); }},
        {"finish_reason", [](EventReader& r, StreamDelta& d) { return r.stringField(d.finishReason); }},
    };
    return objectOrNull(kFields, out);
  }

  Read choices(std::vector<StreamDelta>& out) {
    out.clear();
    return arrayOrNull([&] { return choice(out.emplace_back()); });
  }

  // A value kept as its JSON text, to be sent back as it came; null empties it.
  Read rawValue(std::string& out) {
    cursor_.skipSpace();
    const std::size_t start = cursor_.pos();
    if (cursor_.skipLiteral("null")) {
      out.clear();
      return Read::Ok;
    }
    if (cursor_.skipValue() != JsonScan::Ok) return Read::Invalid;
    out.assign(cursor_.text().substr(start, cursor_.pos() - start));
    return Read::Ok;
  }

  // A non-null "error" is kept as its JSON text.
  Read error(std::optional<std::string_view>& out) {
    cursor_.skipSpace();
    const std::size_t start = cursor_.pos();
    if (cursor_.skipLiteral("null")) {
      out.reset();
      return Read::Ok;
    }
    if (cursor_.skipValue() != JsonScan::Ok) return Read::Invalid;
    out = cursor_.text().substr(start, cursor_.pos() - start);
    return Read::Ok;
  }

  Read topObject(StreamChunk& out) {
    static constexpr Field<StreamChunk> kFields[] = {
        {"model", [](EventReader& r, StreamChunk& c) { return r.stringField(c.model); }},
        {"choices", [](EventReader& r, StreamChunk& c) { return r.choices(c.deltas); }},
        {"usage", [](EventReader& r, StreamChunk& c) { return r.usage(c.usage); }},
        {"error", [](EventReader& r, StreamChunk& c) { return r.error(c.error); }},
        {"id", [](EventReader& r, StreamChunk& c) { return r.lenientString(c.id); }},
    };
    return object(kFields, out);
  }

  JsonCursor cursor_;
  std::string key_;  // a key with escapes, decoded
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
      delta.images.clear();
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
                chunk.deltas.front().annotations.empty() && chunk.deltas.front().images.empty() && !chunk.usage &&
                !chunk.error;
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
