#include "service/event_stream.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "service/json_fields.h"

namespace nusk {
namespace {

using json = nlohmann::json;

// One decoded event, checked whole before any of it takes effect: a value of the wrong type
// anywhere makes the line undecodable.
struct Delta {
  std::string content;
  std::vector<Annotation> annotations;
};

struct Chunk {
  std::string model;
  std::vector<Delta> deltas;
  std::optional<Usage> usage;
};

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

bool decodeChunk(const json& root, Chunk& chunk) {
  if (root.is_null()) return true;
  if (!root.is_object()) return false;
  if (!readString(root, "model", chunk.model)) return false;
  bool ok = true;
  if (const json* choices = member(root, "choices", true, ok)) {
    for (const json& choice : *choices) {
      Delta& delta = chunk.deltas.emplace_back();
      if (choice.is_null()) continue;
      if (!choice.is_object()) return false;
      const json* d = member(choice, "delta", false, ok);
      if (!ok) return false;
      if (!d) continue;
      if (!readString(*d, "content", delta.content)) return false;
      if (const json* annotations = member(*d, "annotations", true, ok)) {
        for (const json& a : *annotations) {
          if (!decodeAnnotation(a, delta.annotations.emplace_back())) return false;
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

// The failure an event reports in a top-level "error" value, if any.
std::optional<Error> streamError(const json& root) {
  if (!root.is_object()) return std::nullopt;
  auto it = root.find("error");
  if (it == root.end() || it->is_null()) return std::nullopt;
  if (it->is_object()) {
    auto message = it->find("message");
    if (message != it->end() && message->is_string()) {
      return Error::failed("stream error: " + message->get<std::string>());
    }
  }
  std::string text;
  JsonWriter(text).value(*it);
  return Error::failed("stream error: " + text);
}

}  // namespace

bool EventStreamDecoder::feed(std::string_view bytes) {
  if (done_) return false;
  bool more = lines_.feed(bytes, [this](std::string_view line) { return handleLine(line); });
  if (!more) {
    done_ = true;
    if (lines_.tooLong() && !error_) error_ = Error::failed("line too long");
  }
  return more;
}

void EventStreamDecoder::finish() {
  if (done_) return;
  done_ = true;
  (void)lines_.finish([this](std::string_view line) { return handleLine(line); });
}

bool EventStreamDecoder::handleLine(std::string_view line) {
  if (line.empty() || line.front() == ':') return true;
  if (!line.starts_with("data: ")) return true;
  std::string_view payload = line.substr(6);
  if (payload == "[DONE]") return false;
  return handlePayload(payload);
}

bool EventStreamDecoder::handlePayload(std::string_view payload) {
  json root = json::parse(payload, nullptr, false);
  if (root.is_discarded()) {
    // The parser refuses invalid UTF-8; such bytes inside strings stand for U+FFFD each.
    if (isValidUtf8(payload)) return true;
    root = json::parse(sanitizeUtf8(payload), nullptr, false);
    if (root.is_discarded()) return true;
  }
  std::optional<Error> failure = streamError(root);
  Chunk chunk;
  if (decodeChunk(root, chunk)) {
    for (Delta& delta : chunk.deltas) {
      for (Annotation& a : delta.annotations) {
        if (a.Type != "url_citation" || a.Citation.URL.empty()) continue;
        if (!seenURLs_.insert(a.Citation.URL).second) continue;
        reply_.annotations.push_back(std::move(a));
      }
      if (delta.content.empty()) continue;
      if (reply_.content.empty() && onFirst_) onFirst_();
      reply_.content += delta.content;
      if (onText_) onText_(delta.content);
    }
    if (!chunk.model.empty()) reply_.model = std::move(chunk.model);
    if (chunk.usage) reply_.usage = chunk.usage;
  }
  if (failure) {
    error_ = std::move(failure);
    return false;
  }
  return true;
}

}  // namespace nusk
