#include "testing/event_chunk_dom.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "service/json_fields.h"

namespace nusk::testing {
namespace {

using json = nlohmann::json;

bool decodeAnnotation(const json& value, Annotation& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  if (!readString(value, "type", out.Type)) return false;
  bool ok = true;
  if (const json* citation = member(value, "url_citation", false, ok)) {
    if (!readString(*citation, "url", out.Citation.URL) || !readString(*citation, "title", out.Citation.Title)) {
      return false;
    }
  }
  return ok;
}

bool decodeChunk(const json& root, StreamChunk& chunk) {
  if (root.is_null()) return true;
  if (!root.is_object()) return false;
  if (!readString(root, "model", chunk.model)) return false;
  if (auto id = root.find("id"); id != root.end() && id->is_string()) chunk.id = id->get<std::string>();
  bool ok = true;
  if (const json* choices = member(root, "choices", true, ok)) {
    for (const json& choice : *choices) {
      StreamDelta& delta = chunk.deltas.emplace_back();
      if (choice.is_null()) continue;
      if (!choice.is_object()) return false;
      if (!readString(choice, "finish_reason", delta.finishReason)) return false;
      const json* d = member(choice, "delta", false, ok);
      if (!ok) return false;
      if (!d) continue;
      if (!readString(*d, "content", delta.content)) return false;
      if (!readString(*d, "reasoning", delta.reasoning)) return false;
      if (!readString(*d, "refusal", delta.refusal)) return false;
      if (const json* annotations = member(*d, "annotations", true, ok)) {
        for (const json& a : *annotations) {
          if (!decodeAnnotation(a, delta.annotations.emplace_back())) return false;
        }
      }
      if (!ok) return false;
      if (const json* images = member(*d, "images", true, ok)) {
        for (const json& image : *images) {
          if (image.is_null()) continue;
          if (!image.is_object()) return false;
          const json* url = member(image, "image_url", false, ok);
          if (!ok) return false;
          std::string text;
          if (url && !readString(*url, "url", text)) return false;
          if (!text.empty()) delta.images.push_back(std::move(text));
        }
      }
      if (!ok) return false;
    }
  }
  if (!ok) return false;
  if (const json* usage = member(root, "usage", false, ok)) {
    if (!decodeUsage(*usage, chunk.usage.emplace())) return false;
  }
  return ok;
}

}  // namespace

DomDecoded decodeEventWithDom(std::string_view payload) {
  DomDecoded out{ChunkDecode::NotJson, {}, {}};
  if (payload.starts_with("\xef\xbb\xbf")) return out;  // a byte-order mark is not JSON
  // Nor is a NUL byte anywhere, though the library takes one for the end of its input.
  if (payload.find('\0') != std::string_view::npos) return out;
  json root = json::parse(payload, nullptr, false);
  if (root.is_discarded()) {
    std::string storage;
    const std::string_view lenient = lenientJsonText(payload, storage);
    if (lenient.data() == payload.data()) return out;
    root = json::parse(lenient, nullptr, false);
    if (root.is_discarded()) return out;
  }
  out.kind = decodeChunk(root, out.chunk) ? ChunkDecode::Ok : ChunkDecode::WrongShape;
  if (root.is_object()) {
    auto it = root.find("error");
    if (it != root.end() && !it->is_null()) {
      auto message = it->is_object() ? it->find("message") : it->end();
      if (it->is_object() && message != it->end() && message->is_string()) {
        out.errorMessage = "stream error: " + message->get<std::string>();
      } else {
        std::string text;
        JsonWriter(text).value(*it);
        out.errorMessage = "stream error: " + text;
      }
    }
  }
  return out;
}

std::string differenceFromDom(std::string_view payload) {
  StreamChunk fast;
  const ChunkDecode kind = decodeEventChunk(payload, fast);
  const DomDecoded dom = decodeEventWithDom(payload);
  if (kind != dom.kind)
    return "kind " + std::to_string(static_cast<int>(kind)) + " vs " + std::to_string(static_cast<int>(dom.kind));
  const std::string fastError = fast.error ? streamErrorMessage(*fast.error) : std::string();
  if (fastError != dom.errorMessage) return "error '" + fastError + "' vs '" + dom.errorMessage + "'";
  if (kind != ChunkDecode::Ok) return {};
  if (fast.model != dom.chunk.model) return "model";
  if (fast.id != dom.chunk.id) return "id";
  if (fast.usage.has_value() != dom.chunk.usage.has_value()) return "usage presence";
  if (fast.usage) {
    const Usage& a = *fast.usage;
    const Usage& b = *dom.chunk.usage;
    const bool sameCost = a.Cost == b.Cost || (a.Cost != a.Cost && b.Cost != b.Cost);
    if (a.PromptTokens != b.PromptTokens || a.CompletionTokens != b.CompletionTokens ||
        a.TotalTokens != b.TotalTokens || !sameCost || a.ReasoningTokens != b.ReasoningTokens ||
        a.CachedTokens != b.CachedTokens || a.WebSearches != b.WebSearches) {
      return "usage values";
    }
  }
  if (fast.deltas.size() != dom.chunk.deltas.size()) return "number of choices";
  for (std::size_t i = 0; i < fast.deltas.size(); ++i) {
    const StreamDelta& a = fast.deltas[i];
    const StreamDelta& b = dom.chunk.deltas[i];
    if (a.content != b.content) return "content of choice " + std::to_string(i);
    if (a.reasoning != b.reasoning) return "reasoning of choice " + std::to_string(i);
    if (a.refusal != b.refusal) return "refusal of choice " + std::to_string(i);
    if (a.finishReason != b.finishReason) return "finish reason of choice " + std::to_string(i);
    if (a.annotations.size() != b.annotations.size()) return "annotations of choice " + std::to_string(i);
    if (a.images != b.images) return "images of choice " + std::to_string(i);
    for (std::size_t j = 0; j < a.annotations.size(); ++j) {
      if (a.annotations[j].Type != b.annotations[j].Type ||
          a.annotations[j].Citation.URL != b.annotations[j].Citation.URL ||
          a.annotations[j].Citation.Title != b.annotations[j].Citation.Title) {
        return "annotation " + std::to_string(j) + " of choice " + std::to_string(i);
      }
    }
  }
  return {};
}

std::string differenceOfRepeats(std::string_view events) {
  EventChunkDecoder repeating;
  StreamChunk reused;  // one chunk for every event, as a stream decodes them
  std::size_t number = 0;
  while (!events.empty()) {
    const std::size_t end = events.find('\n');
    const std::string_view payload = events.substr(0, end);
    events.remove_prefix(end == std::string_view::npos ? events.size() : end + 1);
    ++number;
    StreamChunk alone;
    const ChunkDecode expected = decodeEventChunk(payload, alone);
    const ChunkDecode got = repeating.decode(payload, reused);
    const std::string where = "event " + std::to_string(number) + ": ";
    if (got != expected) return where + "kind";
    if (reused.model != alone.model) return where + "model";
    if (reused.id != alone.id) return where + "id";
    if (reused.error != alone.error) return where + "error";
    if (reused.usage.has_value() != alone.usage.has_value()) return where + "usage";
    if (reused.deltas.size() != alone.deltas.size()) return where + "number of choices";
    for (std::size_t i = 0; i < alone.deltas.size(); ++i) {
      const StreamDelta& a = reused.deltas[i];
      const StreamDelta& b = alone.deltas[i];
      if (a.content != b.content || a.reasoning != b.reasoning || a.refusal != b.refusal ||
          a.finishReason != b.finishReason || a.annotations.size() != b.annotations.size()) {
        return where + "choice " + std::to_string(i);
      }
    }
  }
  return {};
}

}  // namespace nusk::testing
