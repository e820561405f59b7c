// Decoding one event of the reply stream: a JSON object of which only "id", "model", "choices"
// (each with "finish_reason" and a delta with "content", "reasoning", "refusal", "annotations" and
// "images"), "usage" (with the reasoning and cached counts of its details, and the count of web
// searches) and "error" matter. A hand-written
// reader: it validates the whole text as JSON and extracts those fields in one pass without
// building a document, because this runs for every event of every reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/messages.h"

namespace nusk {

// One element of "choices".
struct StreamDelta {
  std::string content;
  std::string reasoning;  // what the model streams while it thinks; empty when absent or null
  std::string refusal;    // what a model that declines streams instead of text; empty when absent or null
  std::vector<Annotation> annotations;
  // The "url" of each element's "image_url" in "images": the pictures of a model that draws, as
  // data URLs; elements without one are left out.
  std::vector<std::string> images;
  std::string finishReason;  // the choice's "finish_reason"; empty when absent or null
};

struct StreamChunk {
  std::string id;  // the generation's id; empty when absent or not a string (never a mismatch)
  std::string model;
  std::vector<StreamDelta> deltas;  // one per element of "choices"
  std::optional<Usage> usage;
  std::optional<std::string_view> error;  // the JSON text of a non-null top-level "error"

  void clear() {
    id.clear();
    model.clear();
    deltas.clear();
    usage.reset();
    error.reset();
  }
};

enum class ChunkDecode {
  Ok,          // valid JSON of the expected shape
  WrongShape,  // valid JSON, but a value of the wrong type where a field is read
  NotJson,     // not one valid JSON value
};

// Decodes `payload` into `chunk` (cleared first). Invalid UTF-8 inside strings reads as U+FFFD;
// a duplicate key replaces the earlier value; unknown keys are skipped. `chunk.error` is set
// whenever the text is JSON, whatever its shape.
ChunkDecode decodeEventChunk(std::string_view payload, StreamChunk& chunk);

// Decodes the events of one stream, each exactly as decodeEventChunk does. The events of a stream
// mostly differ only in their text: when an event has the bytes of the one before it around its
// "content" string, only that string is read, and the rest is the earlier result.
class EventChunkDecoder {
 public:
  ChunkDecode decode(std::string_view payload, StreamChunk& chunk);

 private:
  bool repeatable_ = false;  // whether the last event can serve as the pattern of the next
  std::string prefix_;       // its bytes before its "content" string
  std::string suffix_;       // its bytes after it
  std::string id_;
  std::string model_;
  std::string finishReason_;
};

// "stream error: MESSAGE" for the error value of an event: its "message" when that is a string,
// otherwise the whole value as compact JSON; "stream error: nesting too deep" for a value nested
// deeper than kMaxJsonDepth (base/json_depth.h).
std::string streamErrorMessage(std::string_view errorJson);

}  // namespace nusk
