#include "service/image_request.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "service/endpoint.h"
#include "service/error_hints.h"
#include "service/http_client.h"
#include "service/json_fields.h"

namespace nusk {
namespace {

using json = nlohmann::json;

// The largest answer read: its image, kept in a record line with the JSON around it, must still fit
// the record line limit of 256 MiB.
constexpr std::size_t kMaxAnswerBytes = 255u << 20;

// The answer read whole, and what a retry needs to know of a failed try.
class ImageAnswerSink : public AnswerCollector {
 public:
  ImageAnswerSink() : AnswerCollector(kMaxAnswerBytes) {}
  void onRetryAfter(std::string_view value) override { retryAfter_ = std::string(value); }
  void onTimedOutBeforeHead(Acknowledged acknowledged) override {
    neverAcknowledged_ = acknowledged == Acknowledged::Nothing;
  }
  FailedTry failure() const { return FailedTry{status(), false, retryAfter_, neverAcknowledged_}; }
  std::optional<std::chrono::milliseconds> retryAfterWait() const {
    return retryAfter_ ? parseRetryAfter(*retryAfter_, std::chrono::system_clock::now()) : std::nullopt;
  }

 private:
  bool neverAcknowledged_ = false;
  std::optional<std::string> retryAfter_;
};

// The content of a long string of the text that the parser need not read itself: no escape, no
// control byte, valid UTF-8, so that the parser would take it as it is. Such a string (the image,
// nearly the whole answer) is copied once, straight from the text; read by the parser it would be
// held two more times, in its token buffers, each grown by doubling.
struct LongString {
  std::size_t token;         // which string of the text, keys included, counted from 0
  std::string_view content;  // between its quotes
};
constexpr std::size_t kLongStringBytes = 64u << 10;

// The long strings of `text`, in order: strings are found as jsonDepthWithin finds them, which for
// the first value of the text is where the parser finds them too.
std::vector<LongString> longStrings(std::string_view text) {
  std::vector<LongString> found;
  std::size_t token = 0;
  std::size_t at = 0;
  while ((at = text.find('"', at)) != std::string_view::npos) {
    const std::size_t begin = at + 1;
    std::size_t close = begin;
    while (true) {
      close = text.find('"', close);
      if (close == std::string_view::npos) return found;
      std::size_t slashes = 0;
      while (close - slashes > begin && text[close - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++close;
    }
    const std::string_view content = text.substr(begin, close - begin);
    if (content.size() >= kLongStringBytes && content.find('\\') == std::string_view::npos &&
        std::none_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }) &&
        isValidUtf8(content)) {
      found.push_back(LongString{token, content});
    }
    ++token;
    at = close + 1;
  }
  return found;
}

// The bytes of the text with the content of its long strings left out, so that the parser sees
// each as "" (the builder puts the content back).
class SkippingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SkippingIterator() = default;
  SkippingIterator(const char* at, const std::vector<LongString>* skips) : at_(at), skips_(skips) {}

  reference operator*() const { return *at_; }
  SkippingIterator& operator++() {
    ++at_;
    if (skips_ && next_ < skips_->size() && at_ == (*skips_)[next_].content.data()) {
      at_ += (*skips_)[next_].content.size();
      ++next_;
    }
    return *this;
  }
  SkippingIterator operator++(int) {
    SkippingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SkippingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const SkippingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  const std::vector<LongString>* skips_ = nullptr;
  std::size_t next_ = 0;  // the next long string to skip
};

// Builds the document model from the parser's events as the library's own builder does, but
// strings are moved out of the parser rather than copied, and long strings the parser skipped
// are copied from the text.
class MovingDomBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit MovingDomBuilder(const std::vector<LongString>& longStrings) : longStrings_(longStrings) {}

  bool null() { return place(json(nullptr)); }
  bool boolean(bool v) { return place(json(v)); }
  bool number_integer(number_integer_t v) { return place(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return place(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return place(json(v)); }
  bool string(string_t& v) { return place(json(stringOf(v))); }
  bool binary(binary_t& v) { return place(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(string_t& name) {
    member_ = &(*open_.back())[stringOf(name)];  // a later duplicate replaces an earlier one
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json& root() { return root_; }

 private:
  // The next string of the text: the parser's, or a long one it skipped.
  std::string stringOf(string_t& parsed) {
    const std::size_t token = tokens_++;
    if (nextLong_ < longStrings_.size() && longStrings_[nextLong_].token == token) {
      return std::string(longStrings_[nextLong_++].content);
    }
    return std::move(parsed);
  }
  bool open(json container) {
    if (!place(std::move(container))) return false;
    open_.push_back(placed_);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // An array's new element is its last until the array is closed, so the pointers held stay good.
  bool place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      placed_ = &root_;
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
      placed_ = &open_.back()->back();
    } else {
      *member_ = std::move(value);
      placed_ = member_;
    }
    return true;
  }

  const std::vector<LongString>& longStrings_;
  std::size_t tokens_ = 0;
  std::size_t nextLong_ = 0;
  json root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  json* placed_ = nullptr;
};

Result<json> parseFirstValue(std::string_view text) {
  const Error invalid = Error::failed("decoding the answer: invalid JSON");
  if (!jsonDepthWithin(text)) return invalid;
  const std::vector<LongString> skips = longStrings(text);
  MovingDomBuilder builder(skips);
  bool parsed = false;
  try {
    const char* const begin = text.data();
    SkippingIterator first(begin, &skips);
    parsed = json::sax_parse(first, SkippingIterator(begin + text.size(), nullptr), &builder,
                             json::input_format_t::json, false);
  } catch (const json::exception&) {
    parsed = false;
  }
  if (!parsed) {
    if (trimSpace(text).empty()) return Error::failed("decoding the answer: unexpected end of JSON input");
    return invalid;
  }
  return std::move(builder.root());
}

}  // namespace

std::string imageRequestBody(const RequestOptions& options, const std::string& prompt,
                             const std::vector<ContentPart>& refs) {
  std::string body;
  JsonWriter w(body);
  w.beginObject();
  w.key("model");
  w.string(options.model);
  w.key("prompt");
  w.string(prompt);
  if (!refs.empty()) {
    w.key("input_references");
    w.beginArray();
    for (const ContentPart& part : refs) writeContentPart(w, part);
    w.endArray();
  }
  w.key("output_format");
  w.string("png");
  w.endObject();
  return body;
}

namespace {

// The first JSON value of the body; invalid UTF-8 and unpaired surrogate escapes read as U+FFFD.
Result<json> parseAnswer(std::string_view body) {
  Result<json> parsed = parseFirstValue(body);
  if (!parsed) {
    std::string storage;
    const std::string_view lenient = lenientJsonText(body, storage);
    if (lenient.data() != body.data()) parsed = parseFirstValue(lenient);
  }
  return parsed;
}

// readString's rule, the string moved out of the document rather than copied.
bool takeString(json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = std::move(it->get_ref<std::string&>());
  return true;
}

Result<ImageResult> imageOfAnswer(json& root) {
  const Error wrongShape = Error::failed("decoding the answer: unexpected JSON shape");
  if (root.is_null()) return Error::failed("no images returned");
  if (!root.is_object()) return wrongShape;
  std::int64_t created = 0;
  if (!readInt(root, "created", created)) return wrongShape;
  ImageResult result;
  bool ok = true;
  if (const json* usage = member(root, "usage", false, ok)) {
    if (!decodeUsage(*usage, result.Usage.emplace())) return wrongShape;
  }
  json* data = const_cast<json*>(member(root, "data", true, ok));  // `root` is this call's to use up
  if (!ok) return wrongShape;
  bool found = false;  // the first item is the image; later ones are checked and left
  if (data) {
    for (json& item : *data) {
      ImageResult candidate;
      if (!item.is_null()) {
        if (!item.is_object()) return wrongShape;
        if (!takeString(item, "b64_json", candidate.B64JSON) || !readString(item, "media_type", candidate.MediaType)) {
          return wrongShape;
        }
      }
      if (!found) {
        result.B64JSON = std::move(candidate.B64JSON);
        result.MediaType = std::move(candidate.MediaType);
        found = true;
      }
    }
  }
  if (!found) return Error::failed("no images returned");
  return result;
}

}  // namespace

Result<ImageResult> decodeImageAnswer(std::string_view body) {
  Result<json> parsed = parseAnswer(body);
  if (!parsed) return parsed.error();
  return imageOfAnswer(parsed.value());
}

Result<ImageResult> generateImage(CancelToken& cancel, const std::string& apiKey, const RequestOptions& options,
                                  const std::string& prompt, const std::vector<ContentPart>& refs,
                                  const RetryOptions& retry) {
  HttpRequest request;
  request.url = serviceBaseURL() + "/api/v1/images";
  request.headers = {authorizationHeader(apiKey), "Content-Type: application/json", "Accept:"};
  request.body = imageRequestBody(options, prompt, refs);

  RetryLoop tries(RequestKind::Image, retry);
  while (true) {
    ImageAnswerSink sink;
    Status sent = httpPost(request, cancel, sink);
    if (sink.status() != 0 && sink.status() != 200) {
      if (tries.again(sink.failure(), "HTTP " + std::to_string(sink.status()), cancel)) continue;
      Error refused =
          Error::failed(withoutKey("HTTP " + std::to_string(sink.status()) + ": " + sink.errorText(), apiKey));
      refused.httpStatus = static_cast<int>(sink.status());
      refused.hint = withoutKey(answerHint(sink.status(), sink.errorText(), sink.retryAfterWait()), apiKey);
      return refused;
    }
    if (sink.tooLarge()) return Error::failed("decoding the answer: more than 255 MiB");
    if (!sent && sink.status() == 0 && tries.again(sink.failure(), withoutKey(sent.error().message, apiKey), cancel)) {
      continue;
    }
    if (!sent) {
      // A body that already holds its one complete value is used: nothing after it would be read.
      // A number at the end of the body may have been cut short, so it is not taken as complete.
      if (sent.error().kind == Error::Kind::Failed && sink.status() == 200) {
        Result<json> parsed = parseAnswer(sink.body());
        if (parsed && !parsed->is_number()) return imageOfAnswer(parsed.value());
      }
      return Error{sent.error().kind, withoutKey(sent.error().message, apiKey)};
    }
    return decodeImageAnswer(sink.body());
  }
}

}  // namespace nusk
