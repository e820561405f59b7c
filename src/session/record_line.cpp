#include "session/record_line.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/numbers.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "session/record_json.h"

namespace nusk {
namespace {

using json = nlohmann::json;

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

// One key of a record object, and what decodes its value (a top-level member or a member of
// "usage") into what it fills.
template <typename Value, typename Target>
struct Field {
  std::string_view name;
  std::optional<Error> (*decode)(Value& value, Target& target);
};

// The field that `key` names in `fields`, an exact match first; nullptr for none.
template <typename Value, typename Target, std::size_t N>
const Field<Value, Target>* matchKey(std::string_view key, const Field<Value, Target> (&fields)[N]) {
  for (const auto& field : fields) {
    if (key == field.name) return &field;
  }
  for (const auto& field : fields) {
    if (sameKey(key, field.name)) return &field;
  }
  return nullptr;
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

std::optional<Error> decodeString(RecordMember& m, std::string_view field, std::string& out) {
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

// The keys of "usage".
using UsageField = Field<const json, Usage>;
constexpr UsageField kUsageFields[] = {
    {"prompt_tokens", [](const json& v, Usage& u) { return decodeTokens(v, "usage.prompt_tokens", u.PromptTokens); }},
    {"completion_tokens",
     [](const json& v, Usage& u) { return decodeTokens(v, "usage.completion_tokens", u.CompletionTokens); }},
    {"total_tokens", [](const json& v, Usage& u) { return decodeTokens(v, "usage.total_tokens", u.TotalTokens); }},
    {"cost",
     [](const json& v, Usage& u) -> std::optional<Error> {
       if (v.is_number()) {
         u.Cost = v.get<double>();
       } else if (!v.is_null()) {
         return wrongKind("usage.cost", "a number", v);
       }
       return std::nullopt;
     }},
};

// Leniently, unlike the usage of the service's answers (see decodeUsage in service/json_fields.h):
// the file may have been written by hand or by another version, and should still load.
std::optional<Error> decodeUsage(RecordMember& m, std::optional<Usage>& out) {
  if (!m.isObject) {
    if (m.value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    return wrongKind("usage", "an object", m.value);
  }
  // A second "usage" decodes over the first: counts it does not name stay.
  Usage& usage = out ? *out : out.emplace();
  for (const auto& [name, value] : m.fields) {
    if (const auto* field = matchKey(name, kUsageFields)) {
      if (std::optional<Error> error = field->decode(value, usage)) return error;
    }
  }
  return std::nullopt;
}

std::optional<Error> decodeTime(const RecordMember& m, std::optional<Timestamp>& out) {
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

std::optional<Error> decodeContent(RecordMember& m, std::optional<json>& out) {
  if (m.isObject) {
    out = objectOf(m.fields);
  } else if (m.value.is_null()) {
    out.reset();
  } else {
    out = std::move(m.value);
  }
  return std::nullopt;
}

// Kept only as an array, which is what is sent back; anything else reads as none, as in a file
// written before messages had them.
std::optional<Error> decodeAnnotations(RecordMember& m, std::optional<json>& out) {
  if (m.isObject || !m.value.is_array()) {
    out.reset();
  } else {
    out = std::move(m.value);
  }
  return std::nullopt;
}

// The schema of a record line: the keys it reads, each with how its value decodes; members are
// decoded in the order of the line, so a later duplicate decodes over an earlier one.
using RecordField = Field<RecordMember, sessionRecord>;
constexpr RecordField kRecordFields[] = {
    {"role", [](RecordMember& m, sessionRecord& r) { return decodeString(m, "role", r.Role); }},
    {"content", [](RecordMember& m, sessionRecord& r) { return decodeContent(m, r.Content); }},
    {"usage", [](RecordMember& m, sessionRecord& r) { return decodeUsage(m, r.Usage); }},
    {"model", [](RecordMember& m, sessionRecord& r) { return decodeString(m, "model", r.Model); }},
    {"time", [](RecordMember& m, sessionRecord& r) { return decodeTime(m, r.Time); }},
    {"annotations", [](RecordMember& m, sessionRecord& r) { return decodeAnnotations(m, r.Annotations); }},
};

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
  if (message.Annotations) {
    w.key("annotations");
    w.value(message.Annotations->value());
  }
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
  RecordJsonReader reader;
};

RecordLineDecoder::RecordLineDecoder() : buffers_(std::make_unique<Buffers>()) {}
RecordLineDecoder::~RecordLineDecoder() = default;

Result<sessionRecord> decodeRecordLine(std::string_view line) { return RecordLineDecoder().decode(line); }

Result<sessionRecord> RecordLineDecoder::decode(std::string_view line) {
  RecordJsonReader& reader = buffers_->reader;
  if (Status read = reader.read(line); !read) return read.error();

  sessionRecord record;
  if (!reader.rootIsObject()) {
    if (reader.root().is_null()) return record;
    return wrongKind("record", "an object", reader.root());
  }
  for (RecordMember& m : reader.members()) {
    if (const auto* field = matchKey(m.key, kRecordFields)) {
      if (std::optional<Error> error = field->decode(m, record)) return *error;
    }
  }
  return record;
}

}  // namespace nusk
