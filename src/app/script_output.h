// The one-shot mode's output for scripts: the reply as one JSON object (--json), or one of its
// code blocks alone (-x). Pure functions of what the request gave; the runners write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/event_stream.h"
#include "service/messages.h"
#include "session/artifacts.h"

namespace nusk {

// How the one-shot mode shows the reply: streamed as it comes, or gathered whole and then written
// as one JSON object or as the code block numbered `block`.
struct ReplyOutput {
  enum class Kind { Stream, Json, Block };
  Kind kind = Kind::Stream;
  long long block = 0;  // for Block: from 1, or from -1 for the last
};

// The object of a reply that arrived, and a line break:
// {"text","model","finish_reason","usage","citations","artifacts","notes"}. "model" is the one the
// reply names, else `requestedModel`; "finish_reason" and "usage" are null when the reply had none.
std::string replyJson(const ChatReply& reply, std::string_view requestedModel, const std::vector<std::string>& notes);

// The object of a failure, and a line break: {"text"?,"notes"?,"error":{"message","status"?}}.
// "text" when some text had arrived, "notes" when there are any, "status" for a refusal of the
// service (an HTTP status).
std::string failureJson(const Error& error, std::string_view text, const std::vector<std::string>& notes);

// The object of a picture saved with -o, and a line break: {"saved","usage","notes"}.
std::string savedImageJson(std::string_view path, const std::optional<Usage>& usage,
                           const std::vector<std::string>& notes);

// Code block `number` of `blocks` (from 1, or from -1 for the last); null when there is none.
const Artifact* numberedBlock(const std::vector<Artifact>& blocks, long long number);

// "no code block N in the reply (it has K)".
std::string missingBlockMessage(long long number, std::size_t count);

}  // namespace nusk
