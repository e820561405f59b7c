#include "service/event_stream.h"

#include <algorithm>

#include "service/error_hints.h"

namespace nusk {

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
  StreamChunk& chunk = scratch_;
  const ChunkDecode decoded = events_.decode(payload, chunk);
  if (decoded == ChunkDecode::NotJson) return true;  // skipped silently
  if (decoded == ChunkDecode::Ok) {
    for (StreamDelta& delta : chunk.deltas) {
      for (Annotation& a : delta.annotations) {
        if (a.Type == "file" && !a.File.empty()) {
          auto& files = reply_.fileAnnotations;
          if (std::find(files.begin(), files.end(), a.File) == files.end()) files.push_back(std::move(a.File));
          continue;
        }
        if (a.Type != "url_citation" || a.Citation.URL.empty()) continue;
        if (!seenURLs_.insert(a.Citation.URL).second) continue;
        reply_.annotations.push_back(std::move(a));
      }
      if (!delta.finishReason.empty()) reply_.finishReason = delta.finishReason;
      for (std::string& image : delta.images) reply_.images.push_back(std::move(image));
      if (!delivered_ && !delta.reasoning.empty() && onReasoning_) onReasoning_(delta.reasoning);
      // A model that declines may stream its answer as "refusal" with empty "content": until the
      // reply has text of its own, refusal text is its text.
      if (!delta.content.empty()) {
        hasContent_ = true;
      } else if (hasContent_ || delta.refusal.empty()) {
        continue;
      }
      const std::string& text = delta.content.empty() ? delta.refusal : delta.content;
      if (!delivered_ && onFirst_) onFirst_();
      delivered_ = true;
      if (keepContent_) reply_.content += text;
      if (onText_) onText_(text);
    }
    if (!chunk.model.empty()) reply_.model = chunk.model;
    if (!chunk.id.empty()) reply_.id = chunk.id;
    if (chunk.usage) reply_.usage = chunk.usage;
  }
  if (chunk.error) {
    // Text in the same event is delivered before the failure ends the stream.
    error_ = Error::failed(streamErrorMessage(*chunk.error));
    error_->hint = streamErrorHint(*chunk.error);
    return false;
  }
  return true;
}

}  // namespace nusk
