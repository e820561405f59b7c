#include "testing/record_line_dom.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/quote.h"
#include "base/timestamp.h"
#include "base/utf8.h"

namespace nusk::testing {
namespace {

using json = nlohmann::json;

// Deeper nesting is refused, as by the hand-written reader.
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
class LineBuilder final : public json::json_sax_t {
 public:
  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    Frame& top = frames_.back();
    switch (top.kind) {
      case Kind::Root: members_.push_back(Member{std::move(name), {}, {}, false}); break;
      case Kind::Fields: members_.back().fields.emplace_back(std::move(name), json()); break;
      case Kind::Value: top.pendingKey = std::move(name); break;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) override {
    // The parser reports a number too large for a double (1e400) as error 406.
    constexpr int kNumberOverflow = 406;
    if (ex.id == kNumberOverflow) return fail("number out of range");
    error_ = "invalid JSON at byte " + std::to_string(position);
    // The parser's own words without its prefix and without the token it read, which can be long:
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while
    // parsing value - invalid literal; last read: 'tru,'".
    std::string_view what = ex.what();
    if (std::size_t dash = what.find(" - "); dash != std::string_view::npos) {
      what.remove_prefix(dash + 3);
      what = what.substr(0, what.find("; last read"));
      error_ += ": ";
      error_ += what;
    }
    return false;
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

  bool put(json v) {
    place(std::move(v));
    return true;
  }

  bool open(bool isObject) {
    if (frames_.size() >= kMaxDepth) return fail("nesting too deep");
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

  bool close() {
    frames_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::vector<Frame> frames_;
  std::vector<Member> members_;
  json root_;
  bool rootIsObject_ = false;
  std::string error_;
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

std::optional<Error> decodeString(const Member& m, std::string_view field, std::string& out) {
  if (m.isObject) return wrongKind(field, "a string", json::object());
  if (m.value.is_null()) return std::nullopt;  // leaves the field as it was
  if (!m.value.is_string()) return wrongKind(field, "a string", m.value);
  out = m.value.get_ref<const std::string&>();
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

Result<sessionRecord> decodeRecordLineWithDom(std::string_view line) {
  // The parser refuses invalid UTF-8 and unpaired surrogate escapes; inside strings both read as
  // U+FFFD, and outside them the replacement is as much a syntax error as what it replaced.
  std::string lenient;
  line = lenientJsonText(line, lenient);
  LineBuilder builder;
  if (!json::sax_parse(line, &builder)) return Error::failed(builder.error());

  sessionRecord record;
  if (!builder.rootIsObject()) {
    if (builder.root().is_null()) return record;
    return wrongKind("record", "an object", builder.root());
  }
  static constexpr std::string_view kNames[] = {"role", "content", "usage", "model", "time", "annotations"};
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
      case 5:
        if (m.isObject || !m.value.is_array()) {
          record.Annotations.reset();
        } else {
          record.Annotations = std::move(m.value);
        }
        break;
      default: break;
    }
    if (error) return *error;
  }
  return record;
}

namespace {

std::string describe(const sessionRecord& r) {
  std::string out = "role=" + quote(r.Role) + " content=" + (r.Content ? r.Content->dump() : "absent");
  if (r.Usage) {
    out += " usage=" + std::to_string(r.Usage->PromptTokens) + "/" + std::to_string(r.Usage->CompletionTokens) + "/" +
           std::to_string(r.Usage->TotalTokens) + "/" + formatG(r.Usage->Cost);
  }
  out += " model=" + quote(r.Model);
  if (r.Annotations) out += " annotations=" + r.Annotations->dump();
  if (r.Time) {
    out += " time=" + formatRFC3339(*r.Time) + (r.Time->isZero ? " zero" : "") +
           " offset=" + std::to_string(r.Time->utcOffsetSeconds) +
           " ns=" + std::to_string(r.Time->time.time_since_epoch().count());
  }
  return out;
}

bool sameRecord(const sessionRecord& a, const sessionRecord& b) {
  if (a.Role != b.Role || a.Model != b.Model) return false;
  if (a.Content.has_value() != b.Content.has_value()) return false;
  // Compared as text as well: the document model calls 1 and 1.0 equal.
  if (a.Content && (*a.Content != *b.Content || a.Content->dump() != b.Content->dump())) return false;
  if (a.Annotations.has_value() != b.Annotations.has_value()) return false;
  if (a.Annotations && a.Annotations->dump() != b.Annotations->dump()) return false;
  if (a.Usage.has_value() != b.Usage.has_value()) return false;
  if (a.Usage) {
    const Usage &x = *a.Usage, &y = *b.Usage;
    if (x.PromptTokens != y.PromptTokens || x.CompletionTokens != y.CompletionTokens ||
        x.TotalTokens != y.TotalTokens || std::memcmp(&x.Cost, &y.Cost, sizeof(double)) != 0) {
      return false;
    }
  }
  if (a.Time.has_value() != b.Time.has_value()) return false;
  if (a.Time) {
    const Timestamp &x = *a.Time, &y = *b.Time;
    if (x.time != y.time || x.utcOffsetSeconds != y.utcOffsetSeconds || x.isZero != y.isZero ||
        x.verbatim != y.verbatim) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string recordDifferenceFromDom(std::string_view line) {
  Result<sessionRecord> fast = decodeRecordLine(line);
  Result<sessionRecord> dom = decodeRecordLineWithDom(line);
  if (!fast && !dom) {
    if (fast.error().message == dom.error().message) return {};
    return "errors differ: " + quote(fast.error().message) + " vs " + quote(dom.error().message);
  }
  if (!fast)
    return "only the reader fails: " + quote(fast.error().message) + "; the document model reads " + describe(*dom);
  if (!dom)
    return "only the document model fails: " + quote(dom.error().message) + "; the reader reads " + describe(*fast);
  if (sameRecord(*fast, *dom)) return {};
  return "records differ: " + describe(*fast) + " vs " + describe(*dom);
}

std::string decoderDifferenceFromFresh(std::string_view text) {
  RecordLineDecoder decoder;
  std::size_t number = 0;
  while (true) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    ++number;
    Result<sessionRecord> reused = decoder.decode(line);
    Result<sessionRecord> fresh = decodeRecordLine(line);
    const std::string at = "line " + std::to_string(number) + ": ";
    if (!reused && !fresh) {
      if (reused.error().message != fresh.error().message) {
        return at + "errors differ: " + quote(reused.error().message) + " vs " + quote(fresh.error().message);
      }
    } else if (!reused || !fresh) {
      return at + (reused ? "only a fresh decoder fails" : "only the reused decoder fails");
    } else if (!sameRecord(*reused, *fresh)) {
      return at + "records differ: " + describe(*reused) + " vs " + describe(*fresh);
    }
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
}

}  // namespace nusk::testing
