#include "service/messages.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace nusk {

JsonContent::JsonContent(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonContent::JsonContent(const JsonContent& other) : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
JsonContent::JsonContent(JsonContent&& other) noexcept = default;
JsonContent& JsonContent::operator=(const JsonContent& other) {
  if (this != &other) value_ = std::make_unique<nlohmann::json>(*other.value_);
  return *this;
}
JsonContent& JsonContent::operator=(JsonContent&& other) noexcept = default;
JsonContent::~JsonContent() = default;

void writeContentPart(JsonWriter& w, const ContentPart& part) {
  w.beginObject();
  w.key("type");
  w.string(part.Type);
  if (!part.Text.empty()) {
    w.key("text");
    w.string(part.Text);
  }
  if (part.ImageURL) {
    w.key("image_url");
    w.beginObject();
    w.key("url");
    w.string(part.ImageURL->URL);
    w.endObject();
  }
  if (part.File) {
    w.key("file");
    w.beginObject();
    w.key("filename");
    w.string(part.File->Filename);
    w.key("file_data");
    w.string(part.File->FileData);
    w.endObject();
  }
  if (part.Audio) {
    w.key("input_audio");
    w.beginObject();
    w.key("data");
    w.string(part.Audio->Data);
    w.key("format");
    w.string(part.Audio->Format);
    w.endObject();
  }
  w.endObject();
}

namespace {

// The one content writer; with `kLetGo` each part is emptied once written.
template <bool kLetGo, typename C>
void writeContentOf(JsonWriter& w, C& content) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    w.string(*text);
  } else if (auto* parts = std::get_if<std::vector<ContentPart>>(&content)) {
    w.beginArray();
    for (auto& part : *parts) {
      writeContentPart(w, part);
      if constexpr (kLetGo) part = ContentPart{};
    }
    w.endArray();
  } else {
    w.value(std::get<JsonContent>(content).value());
  }
}

// The one message writer; with `kLetGo` each part is emptied once written and the content at the
// end.
template <bool kLetGo, typename M>
void writeMessageOf(JsonWriter& w, M& message) {
  w.beginObject();
  w.key("role");
  w.string(message.Role);
  w.key("content");
  writeContentOf<kLetGo>(w, message.Content);
  if (message.Annotations) {
    w.key("annotations");
    w.value(message.Annotations->value());
  }
  w.endObject();
  if constexpr (kLetGo) message.Content = std::string();
}

}  // namespace

void writeContent(JsonWriter& w, const MessageContent& content) { writeContentOf<false>(w, content); }

void writeMessage(JsonWriter& w, const Message& message) { writeMessageOf<false>(w, message); }

void writeMessage(JsonWriter& w, Message&& message) { writeMessageOf<true>(w, message); }

void writeUsage(JsonWriter& w, const Usage& usage) {
  w.beginObject();
  w.key("prompt_tokens");
  w.integer(usage.PromptTokens);
  w.key("completion_tokens");
  w.integer(usage.CompletionTokens);
  w.key("total_tokens");
  w.integer(usage.TotalTokens);
  w.key("cost");
  w.number(usage.Cost);
  w.endObject();
}

PartView::PartView(const MessageContent& content) {
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&content)) {
    parts_ = parts;
  } else if (const auto* value = std::get_if<JsonContent>(&content); value && value->value().is_array()) {
    array_ = &value->value();
  }
}

PartView::PartView(const nlohmann::json& content) {
  if (content.is_array()) array_ = &content;
}

namespace {

PartFields fieldsOf(const nlohmann::json& element) {
  auto text = [](const nlohmann::json& object, const char* key) -> std::string_view {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  };
  PartFields fields{text(element, "type"), text(element, "text"), {}};
  if (auto image = element.find("image_url"); image != element.end() && image->is_object()) {
    fields.imageURL = text(*image, "url");
  }
  return fields;
}

}  // namespace

void PartView::visitElements(const nlohmann::json& array, bool (*call)(const void*, const PartFields&),
                             const void* visit) {
  for (const nlohmann::json& element : array) {
    if (element.is_object() && !call(visit, fieldsOf(element))) return;
  }
}

std::int64_t addTokens(std::int64_t sum, std::int64_t total) {
  std::int64_t result = 0;
  if (!__builtin_add_overflow(sum, total, &result)) return result;
  return total > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

MessageContent messageContent(std::string text, std::vector<ContentPart> parts) {
  if (parts.empty()) return text;
  std::vector<ContentPart> list;
  list.reserve(parts.size() + 1);
  list.push_back(ContentPart::text(std::move(text)));
  for (ContentPart& part : parts) list.push_back(std::move(part));
  return list;
}

std::optional<JsonContent> fileAnnotationList(const std::vector<std::string>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& file : files) {
    std::string storage;
    // The text was read as JSON already; a value the strict parser still refuses is left out.
    nlohmann::json value = nlohmann::json::parse(lenientJsonText(file, storage), nullptr, false);
    if (value.is_discarded()) continue;
    list.push_back(nlohmann::json{{"type", "file"}, {"file", std::move(value)}});
  }
  if (list.empty()) return std::nullopt;
  return JsonContent(std::move(list));
}

Message buildMessage(std::string role, std::string text, std::vector<ContentPart> parts) {
  return Message{std::move(role), messageContent(std::move(text), std::move(parts))};
}

}  // namespace nusk
