#include "service/model_lists.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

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

// One field kept of a row of the service's lists: where it sits in the row (`holder`: "" for the row
// itself, else the object that holds it, as "pricing"), how it is read into a ListedModel and how
// it is written back in the same place. A field the row lacks, or has with the wrong type, is
// missing, and a missing field is not written.
struct ModelField {
  std::string_view holder;
  const char* key;
  void (*read)(const json& holder, const char* key, ListedModel& row);
  bool (*present)(const ListedModel& row);
  void (*write)(JsonWriter& w, const ListedModel& row);
};

template <std::string ListedModel::*Member>
constexpr ModelField textField(std::string_view holder, const char* key) {
  return {holder, key,
          [](const json& object, const char* name, ListedModel& row) {
            if (const std::string* text = stringAt(object, name)) row.*Member = *text;
          },
          [](const ListedModel& row) { return !(row.*Member).empty(); },
          [](JsonWriter& w, const ListedModel& row) { w.string(row.*Member); }};
}

template <std::optional<std::string> ListedModel::*Member>
constexpr ModelField optionalTextField(std::string_view holder, const char* key) {
  return {holder, key,
          [](const json& object, const char* name, ListedModel& row) {
            if (const std::string* text = stringAt(object, name)) row.*Member = *text;
          },
          [](const ListedModel& row) { return (row.*Member).has_value(); },
          [](JsonWriter& w, const ListedModel& row) { w.string(*(row.*Member)); }};
}

template <std::optional<std::int64_t> ListedModel::*Member>
constexpr ModelField positiveField(std::string_view holder, const char* key) {
  return {holder, key,
          [](const json& object, const char* name, ListedModel& row) { row.*Member = positiveIntAt(object, name); },
          [](const ListedModel& row) { return (row.*Member).has_value(); },
          [](JsonWriter& w, const ListedModel& row) { w.integer(*(row.*Member)); }};
}

// Of the price texts of `key` in the entries of `overrides`, the highest (a price that cannot be
// read counts as the highest of all: it is kept, and varies where it is used).
std::optional<std::string> highestOverride(const json& overrides, const char* key) {
  std::optional<std::string> highest;
  double top = -1;
  for (const json& entry : overrides) {
    if (!entry.is_object()) continue;
    const std::string* text = stringAt(entry, key);
    if (!text) continue;
    // Only the order counts here: a price that does not read as a number at or above zero counts
    // as the highest, so that it is the one kept and varies where it is used.
    char* end = nullptr;
    double price = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !(price >= 0)) price = HUGE_VAL;
    if (!highest || price > top) {
      highest = *text;
      top = price;
    }
  }
  return highest;
}

// "pricing.overrides", the tiers of a row's prices: kept as one entry of the highest prices, which
// read back as the same.
constexpr ModelField tierField() {
  return {"pricing", "overrides",
          [](const json& object, const char* name, ListedModel& row) {
            auto it = object.find(name);
            if (it == object.end() || !it->is_array()) return;
            row.TierPromptPrice = highestOverride(*it, "prompt");
            row.TierCompletionPrice = highestOverride(*it, "completion");
          },
          [](const ListedModel& row) { return row.TierPromptPrice.has_value() || row.TierCompletionPrice.has_value(); },
          [](JsonWriter& w, const ListedModel& row) {
            w.beginArray();
            w.beginObject();
            if (row.TierCompletionPrice) {
              w.key("completion");
              w.string(*row.TierCompletionPrice);
            }
            if (row.TierPromptPrice) {
              w.key("prompt");
              w.string(*row.TierPromptPrice);
            }
            w.endObject();
            w.endArray();
          }};
}

template <std::optional<std::vector<std::string>> ListedModel::*Member>
constexpr ModelField namesField(std::string_view holder, const char* key) {
  return {holder, key,
          [](const json& object, const char* name, ListedModel& row) {
            auto it = object.find(name);
            if (it == object.end() || !it->is_array()) return;
            std::vector<std::string>& names = (row.*Member).emplace();
            for (const json& element : *it) {
              if (element.is_string()) names.push_back(element.get<std::string>());
            }
          },
          [](const ListedModel& row) { return (row.*Member).has_value(); },
          [](JsonWriter& w, const ListedModel& row) {
            w.beginArray();
            for (const std::string& name : *(row.*Member)) w.string(name);
            w.endArray();
          }};
}

// The one list of the fields kept of each row, in the order they are written; the fields of one
// holder stand together. A field added here is read from the service, written to the cache, and
// makes every cache written without it stale (see keptModelFields).
constexpr ModelField kModelFields[] = {
    textField<&ListedModel::Name>("", "name"),
    positiveField<&ListedModel::ContextLength>("", "context_length"),
    namesField<&ListedModel::SupportedParameters>("", "supported_parameters"),
    optionalTextField<&ListedModel::PromptPrice>("pricing", "prompt"),
    optionalTextField<&ListedModel::CompletionPrice>("pricing", "completion"),
    optionalTextField<&ListedModel::CacheWritePrice>("pricing", "input_cache_write"),
    tierField(),
    optionalTextField<&ListedModel::WebSearchPrice>("pricing", "web_search"),
    positiveField<&ListedModel::TopContextLength>("top_provider", "context_length"),
    positiveField<&ListedModel::MaxCompletionTokens>("top_provider", "max_completion_tokens"),
    namesField<&ListedModel::InputModalities>("architecture", "input_modalities"),
    namesField<&ListedModel::OutputModalities>("architecture", "output_modalities"),
};

// The holder of a field in `row`: the row itself, or its object of that name; null when missing.
const json* holderIn(const json& row, std::string_view holder) {
  if (holder.empty()) return &row;
  auto it = row.find(holder);
  if (it == row.end() || !it->is_object()) return nullptr;
  return &*it;
}

Result<std::vector<ListedModel>> fetchList(CancelToken& cancel, const std::string& apiKey, const std::string& url,
                                           long timeoutMs) {
  HttpRequest request;
  request.url = url;
  if (isSendableKey(apiKey)) request.headers.push_back(authorizationHeader(apiKey));
  request.headers.push_back("Accept: application/json");
  request.timeoutMs = timeoutMs;

  AnswerCollector sink(kMaxListBytes);
  Status got = httpGet(request, cancel, sink);
  if (cancel.isCancelled()) return Error::cancelled("request cancelled");
  if (sink.status() != 0 && sink.status() != 200) {
    return Error::failed(withoutKey("HTTP " + std::to_string(sink.status()) + ": " + sink.errorText(), apiKey));
  }
  if (!got) return Error{got.error().kind, withoutKey(got.error().message, apiKey)};
  if (sink.tooLarge()) return Error::failed("decoding the model list: more than 64 MiB");
  return decodeModelList(sink.body());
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
    for (const ModelField& field : kModelFields) {
      if (const json* holder = holderIn(row, field.holder)) field.read(*holder, field.key, model);
    }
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
    // Each holder's object is written when one of its fields is present.
    for (std::size_t at = 0; at < std::size(kModelFields);) {
      const std::string_view holder = kModelFields[at].holder;
      std::size_t end = at;
      bool any = false;
      for (; end < std::size(kModelFields) && kModelFields[end].holder == holder; ++end) {
        any = any || kModelFields[end].present(row);
      }
      if (any && !holder.empty()) {
        w.key(holder);
        w.beginObject();
      }
      for (; at < end; ++at) {
        if (!kModelFields[at].present(row)) continue;
        w.key(kModelFields[at].key);
        kModelFields[at].write(w, row);
      }
      if (any && !holder.empty()) w.endObject();
    }
    w.endObject();
  }
  out += "]}";
  return out;
}

std::vector<std::string> keptModelFields() {
  std::vector<std::string> names;
  for (const ModelField& field : kModelFields) {
    names.push_back(field.holder.empty() ? std::string(field.key) : std::string(field.holder) + "." + field.key);
  }
  return names;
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
