#include "service/image_request.h"

#include <istream>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "service/endpoint.h"
#include "service/http_client.h"
#include "service/json_fields.h"

namespace nusk {
namespace {

using json = nlohmann::json;

class CollectingSink : public HttpResponseSink {
 public:
  void onStatus(long status) override { status_ = status; }
  void onRetryAfter(std::string_view value) override { retryAfter_ = std::string(value); }
  bool onBody(std::string_view bytes) override {
    body_.append(bytes);
    return true;
  }
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  FailedTry failure() const { return FailedTry{status_, false, retryAfter_}; }

 private:
  long status_ = 0;
  std::optional<std::string> retryAfter_;
  std::string body_;
};

// Reads the bytes of a string it does not own.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // only ever read
    setg(begin, begin, begin + text.size());
  }
};

// Parses the first JSON value of `text` and stops there: what follows it is not read. (Reading a
// value from a stream is the library's public way of parsing one value without the rest.)
Result<json> parseFirstValue(std::string_view text) {
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  json value;
  try {
    in >> value;
  } catch (const json::exception&) {
    if (trimSpace(text).empty()) return Error::failed("decoding the answer: unexpected end of JSON input");
    return Error::failed("decoding the answer: invalid JSON");
  }
  return value;
}

}  // namespace

std::string imageRequestBody(const std::string& model, const std::string& prompt, const std::vector<ContentPart>& refs) {
  std::string body;
  JsonWriter w(body);
  w.beginObject();
  w.key("model");
  w.string(model);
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

Result<ImageResult> imageOfAnswer(const json& root) {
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
  const json* data = member(root, "data", true, ok);
  if (!ok) return wrongShape;
  bool found = false;  // the first item is the image; later ones are checked and left
  if (data) {
    for (const json& item : *data) {
      ImageResult candidate;
      if (!item.is_null()) {
        if (!item.is_object()) return wrongShape;
        if (!readString(item, "b64_json", candidate.B64JSON) || !readString(item, "media_type", candidate.MediaType)) {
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
  return imageOfAnswer(*parsed);
}

Result<ImageResult> generateImage(CancelToken& cancel, const std::string& apiKey, const std::string& model,
                                  const std::string& prompt, const std::vector<ContentPart>& refs,
                                  const RetryOptions& retry) {
  HttpRequest request;
  request.url = serviceBaseURL() + "/api/v1/images";
  request.headers = {authorizationHeader(apiKey), "Content-Type: application/json", "Accept:"};
  request.body = imageRequestBody(model, prompt, refs);

  RetryLoop tries(RequestKind::Image, retry);
  while (true) {
    CollectingSink sink;
    Status sent = httpPost(request, cancel, sink);
    if (sink.status() != 0 && sink.status() != 200) {
      if (tries.again(sink.failure(), "HTTP " + std::to_string(sink.status()), cancel)) continue;
      Error refused = Error::failed(
          withoutKey("HTTP " + std::to_string(sink.status()) + ": " + std::string(trimSpace(sink.body())), apiKey));
      refused.httpStatus = static_cast<int>(sink.status());
      return refused;
    }
    if (!sent) {
      // A body that already holds its one complete value is used: nothing after it would be read.
      // A number at the end of the body may have been cut short, so it is not taken as complete.
      if (sent.error().kind == Error::Kind::Failed && sink.status() == 200) {
        Result<json> parsed = parseAnswer(sink.body());
        if (parsed && !parsed->is_number()) return imageOfAnswer(*parsed);
      }
      return Error{sent.error().kind, withoutKey(sent.error().message, apiKey)};
    }
    return decodeImageAnswer(sink.body());
  }
}

}  // namespace nusk
