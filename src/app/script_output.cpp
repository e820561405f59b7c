#include "app/script_output.h"

#include "base/json_writer.h"
#include "base/timestamp.h"

namespace nusk {
namespace {

void writeUsageFields(JsonWriter& w, const std::optional<Usage>& usage) {
  w.key("usage");
  if (!usage) {
    w.null();
    return;
  }
  w.beginObject();
  w.key("prompt_tokens");
  w.integer(usage->PromptTokens);
  w.key("completion_tokens");
  w.integer(usage->CompletionTokens);
  w.key("cost");
  w.number(usage->Cost);
  if (usage->ReasoningTokens) {
    w.key("reasoning_tokens");
    w.integer(*usage->ReasoningTokens);
  }
  if (usage->CachedTokens) {
    w.key("cached_tokens");
    w.integer(*usage->CachedTokens);
  }
  w.endObject();
}

void writeNotes(JsonWriter& w, const std::vector<std::string>& notes) {
  w.key("notes");
  w.beginArray();
  for (const std::string& note : notes) w.string(note);
  w.endArray();
}

}  // namespace

std::string replyJson(const ChatReply& reply, std::string_view requestedModel, const std::vector<std::string>& notes) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("text");
  w.string(reply.content);
  w.key("model");
  w.string(reply.model.empty() ? requestedModel : std::string_view(reply.model));
  w.key("finish_reason");
  if (reply.finishReason.empty()) {
    w.null();
  } else {
    w.string(reply.finishReason);
  }
  writeUsageFields(w, reply.usage);
  w.key("citations");
  w.beginArray();
  for (const Annotation& a : reply.annotations) {
    w.beginObject();
    w.key("url");
    w.string(a.Citation.URL);
    w.key("title");
    w.string(a.Citation.Title);
    w.endObject();
  }
  w.endArray();
  w.key("artifacts");
  w.beginArray();
  for (const Artifact& block : extractArtifacts(reply.content, 0, Timestamp{})) {
    w.beginObject();
    w.key("language");
    w.string(block.Language);
    w.key("content");
    w.string(block.Content);
    w.endObject();
  }
  w.endArray();
  writeNotes(w, notes);
  w.endObject();
  out += '\n';
  return out;
}

std::string failureJson(const Error& error, std::string_view text, const std::vector<std::string>& notes) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  if (!text.empty()) {
    w.key("text");
    w.string(text);
  }
  if (!notes.empty()) writeNotes(w, notes);
  w.key("error");
  w.beginObject();
  w.key("message");
  w.string(error.message);
  if (error.httpStatus != 0) {
    w.key("status");
    w.integer(error.httpStatus);
  }
  w.endObject();
  w.endObject();
  out += '\n';
  return out;
}

std::string savedImageJson(std::string_view path, const std::optional<Usage>& usage,
                           const std::vector<std::string>& notes) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("saved");
  w.string(path);
  writeUsageFields(w, usage);
  writeNotes(w, notes);
  w.endObject();
  out += '\n';
  return out;
}

const Artifact* numberedBlock(const std::vector<Artifact>& blocks, long long number) {
  const auto count = static_cast<long long>(blocks.size());
  if (number >= 1 && number <= count) return &blocks[static_cast<std::size_t>(number - 1)];
  if (number <= -1 && number >= -count) return &blocks[static_cast<std::size_t>(count + number)];
  return nullptr;
}

std::string missingBlockMessage(long long number, std::size_t count) {
  return "no code block " + std::to_string(number) + " in the reply (it has " + std::to_string(count) + ")";
}

}  // namespace nusk
