#include "service/messages.h"

#include <limits>

namespace nusk {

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
  w.endObject();
}

void writeMessage(JsonWriter& w, const Message& message) {
  w.beginObject();
  w.key("role");
  w.string(message.Role);
  w.key("content");
  if (const auto* text = std::get_if<std::string>(&message.Content)) {
    w.string(*text);
  } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&message.Content)) {
    w.beginArray();
    for (const ContentPart& part : *parts) writeContentPart(w, part);
    w.endArray();
  } else {
    w.value(std::get<nlohmann::json>(message.Content));
  }
  w.endObject();
}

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

std::int64_t addTokens(std::int64_t sum, std::int64_t total) {
  std::int64_t result = 0;
  if (!__builtin_add_overflow(sum, total, &result)) return result;
  return total > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

MessageContent messageContent(const std::string& text, const std::vector<ContentPart>& parts) {
  if (parts.empty()) return text;
  std::vector<ContentPart> list;
  list.reserve(parts.size() + 1);
  list.push_back(ContentPart::text(text));
  list.insert(list.end(), parts.begin(), parts.end());
  return list;
}

Message buildMessage(const std::string& role, const std::string& text, const std::vector<ContentPart>& parts) {
  return Message{role, messageContent(text, parts)};
}

Message buildMessage(const std::string& role, const std::string& text, std::vector<ContentPart>&& parts) {
  if (parts.empty()) return Message{role, text};
  std::vector<ContentPart> list;
  list.reserve(parts.size() + 1);
  list.push_back(ContentPart::text(text));
  for (ContentPart& part : parts) list.push_back(std::move(part));
  parts.clear();
  return Message{role, std::move(list)};
}

}  // namespace nusk
