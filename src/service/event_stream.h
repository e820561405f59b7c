// Decoding of the chat reply's event stream: bytes in, text pieces, model, usage and citations
// out. Pure: no I/O, so it can be fed the same input split at any byte.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/line_splitter.h"
#include "base/result.h"
#include "service/event_chunk.h"
#include "service/messages.h"

namespace nusk {

// As long as a record line may be: the service sends a generated image in a chat reply as one
// event (about 2 MB for one picture), which the record of the turn must hold too.
inline constexpr std::size_t kMaxEventLineBytes = std::size_t{256} << 20;

// What a reply amounts to, also when it ended early.
struct ChatReply {
  std::string content;                       // every delivered text piece, concatenated (unless dropped); refusal
                                             // text while no "content" piece has come
  std::string id;                            // the generation's id: the last non-empty "id"
  std::string model;                         // the last non-empty "model"
  std::optional<Usage> usage;                // the last "usage" object
  std::vector<Annotation> annotations;       // distinct url citations, first appearance first
  std::vector<std::string> fileAnnotations;  // the JSON text of each distinct "file" of a file annotation
  std::string finishReason;                  // the last "finish_reason" that was not empty or null
  std::vector<std::string> images;           // the pictures of a model that draws, as data URLs, in order
};

class EventStreamDecoder {
 public:
  using OnFirst = std::function<void()>;
  using OnText = std::function<void(std::string_view)>;
  using OnReasoning = std::function<void(std::string_view)>;

  enum class Content { Keep, Drop };

  // With Content::Drop the reply's text is only handed to onText, not gathered in reply().content:
  // for callers that never look at it again.
  EventStreamDecoder(OnFirst onFirst, OnText onText, Content content = Content::Keep)
      : onFirst_(std::move(onFirst)),
        onText_(std::move(onText)),
        keepContent_(content == Content::Keep),
        lines_(kMaxEventLineBytes) {}

  // Takes the next bytes of the body. Returns false once the stream is over: "[DONE]" arrived,
  // an event reported an error, or a line was too long (error() then says which).
  bool feed(std::string_view bytes);
  // The body ended: a last line without "\n" is decoded too.
  void finish();

  // Every non-empty reasoning piece that comes before the first text piece goes to `onReasoning`;
  // reasoning is never part of the reply.
  void setOnReasoning(OnReasoning onReasoning) { onReasoning_ = std::move(onReasoning); }

  const std::optional<Error>& error() const { return error_; }
  ChatReply& reply() { return reply_; }

 private:
  bool handleLine(std::string_view line);
  bool handlePayload(std::string_view payload);

  OnFirst onFirst_;
  OnText onText_;
  OnReasoning onReasoning_;
  bool keepContent_;
  bool delivered_ = false;
  bool hasContent_ = false;  // whether a "content" piece came (refusal text no longer counts then)
  LineSplitter lines_;
  EventChunkDecoder events_;
  StreamChunk scratch_;  // reused for every event, so that steady streaming allocates little
  ChatReply reply_;
  std::unordered_set<std::string> seenURLs_;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace nusk
