#include "service/model_lists.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "service/endpoint.h"
#include "service/http_client.h"

namespace nusk {
namespace {

using json = nlohmann::json;

// The real text list is a few hundred kilobytes; far more than that is not a list.
constexpr std::size_t kMaxListBytes = 64u << 20;

const std::string* stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::int64_t> positiveIntAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> priceAt(const json& row, const char* key) {
  auto pricing = row.find("pricing");
  if (pricing == row.end() || !pricing->is_object()) return std::nullopt;
  const std::string* price = stringAt(*pricing, key);
  if (!price) return std::nullopt;
  return *price;
}

class CollectingSink : public HttpResponseSink {
 public:
  void onStatus(long status) override { status_ = status; }
  void onContentLength(std::uint64_t bytes) override { contentLength_ = bytes; }
  bool onBody(std::string_view bytes) override {
    if (status_ != 200) return errorBody_.add(bytes);
    if (body_.size() + bytes.size() > kMaxListBytes) {
      tooLarge_ = true;
      return false;
    }
    body_.append(bytes);
    return true;
  }
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  bool tooLarge() const { return tooLarge_; }
  std::string errorText() const { return errorBody_.text(contentLength_); }

 private:
  long status_ = 0;
  std::string body_;
  bool tooLarge_ = false;
  std::optional<std::uint64_t> contentLength_;
  ErrorBody errorBody_;
};

Result<std::vector<ListedModel>> fetchList(CancelToken& cancel, const std::string& apiKey, const std::string& url,
                                           long timeoutMs) {
  HttpRequest request;
  request.url = url;
  if (isSendableKey(apiKey)) request.headers.push_back(authorizationHeader(apiKey));
  request.headers.push_back("Accept: application/json");
  request.timeoutMs = timeoutMs;

  CollectingSink sink;
  Status got = httpGet(request, cancel, sink);
  if (cancel.isCancelled()) return Error::cancelled("request cancelled");
  if (sink.status() != 0 && sink.status() != 200) {
    return Error::failed(withoutKey("HTTP " + std::to_string(sink.status()) + ": " + sink.errorText(), apiKey));
  }
  if (!got) return Error{got.error().kind, withoutKey(got.error().message, apiKey)};
  if (sink.tooLarge()) return Error::failed("decoding the model list: more than 64 MiB");
  return decodeModelList(sink.body());
}

void writeOptionalString(JsonWriter& w, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.string(*value);
}

}  // namespace

Result<std::vector<ListedModel>> decodeModelList(std::string_view body) {
  if (!jsonDepthWithin(body)) return Error::failed("decoding the model list: invalid JSON");
  std::string storage;  // As the other readers: invalid UTF-8 and lone surrogates read as U+FFFD.
  const std::string_view text = lenientJsonText(body, storage);
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return Error::failed("decoding the model list: invalid JSON");
  return decodeModelListValue(root);
}

Result<std::vector<ListedModel>> decodeModelListValue(const json& root) {
  const Error wrongShape = Error::failed("decoding the model list: unexpected JSON shape");
  if (!root.is_object()) return wrongShape;
  auto data = root.find("data");
  if (data == root.end() || !data->is_array()) return wrongShape;
  std::vector<ListedModel> rows;
  rows.reserve(data->size());
  for (const json& row : *data) {
    if (!row.is_object()) continue;
    const std::string* id = stringAt(row, "id");
    if (!id || id->empty()) continue;
    ListedModel model;
    model.ID = *id;
    if (const std::string* name = stringAt(row, "name")) model.Name = *name;
    model.ContextLength = positiveIntAt(row, "context_length");
    model.PromptPrice = priceAt(row, "prompt");
    model.CompletionPrice = priceAt(row, "completion");
    rows.push_back(std::move(model));
  }
  return rows;
}

std::string encodeModelList(const std::vector<ListedModel>& rows) {
  std::string out = "{\"data\":[";
  bool first = true;
  for (const ListedModel& row : rows) {
    if (!first) out += ',';
    first = false;
    out += '\n';
    JsonWriter w(out);
    w.beginObject();
    w.key("id");
    w.string(row.ID);
    if (!row.Name.empty()) {
      w.key("name");
      w.string(row.Name);
    }
    if (row.ContextLength) {
      w.key("context_length");
      w.integer(*row.ContextLength);
    }
    if (row.PromptPrice || row.CompletionPrice) {
      w.key("pricing");
      w.beginObject();
      writeOptionalString(w, "prompt", row.PromptPrice);
      writeOptionalString(w, "completion", row.CompletionPrice);
      w.endObject();
    }
    w.endObject();
  }
  out += "]}";
  return out;
}

Result<ModelLists> fetchModelLists(CancelToken& cancel, const std::string& apiKey, long limitMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  const std::string base = serviceBaseURL();
  ModelLists lists;
  Result<std::vector<ListedModel>> text = fetchList(cancel, apiKey, base + "/api/v1/models", limitMs);
  if (!text) return text.error();
  lists.Text = std::move(text.value());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never 0, which would mean no limit at all.
  Result<std::vector<ListedModel>> image =
      fetchList(cancel, apiKey, base + "/api/v1/images/models", left > 0 ? static_cast<long>(left) : 1);
  if (!image) return image.error();
  lists.Image = std::move(image.value());
  return lists;
}

}  // namespace nusk
