// The streaming chat request: posts the conversation and reads the reply's event stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "service/event_stream.h"
#include "service/http_client.h"
#include "service/messages.h"
#include "service/request_options.h"
#include "service/retry.h"
#include "sys/cancel.h"

namespace nusk {

struct ChatHandlers {
  std::function<void()> onFirst;                 // once, before the first text piece
  std::function<void(std::string_view)> onText;  // every non-empty text piece, in order
  std::function<void()> onReadBatch;             // after the pieces of each network read
  // Every reasoning piece before the first text piece; unset: reasoning is dropped.
  std::function<void(std::string_view)> onReasoning;
  bool keepContent = true;  // false: the reply's text only goes to onText
  RetryOptions retry;       // tries again when turned away before the answer
};

struct ChatResult {
  ChatReply reply;             // what arrived, also when the request failed part-way
  std::optional<Error> error;  // none on success
};

// The messages of one request, oldest first. The conversation so far is borrowed: a long session is
// not copied for every request. Messages made for this request alone (the system prompt with its
// attachments, the new prompt) are handed over and let go while the body is written, so that a large
// attachment is held in the body alone.
class RequestMessages {
 public:
  RequestMessages() = default;
  // Every message borrowed.
  RequestMessages(const MessageRefs& borrowed);  // NOLINT(google-explicit-constructor)

  void borrow(const Message& message) { messages_.emplace_back(&message); }
  void take(Message message) { messages_.emplace_back(std::move(message)); }

 private:
  friend std::string chatRequestBody(const RequestOptions& options, RequestMessages messages);
  std::vector<std::variant<const Message*, Message>> messages_;
};

// The request body: messages, model, plugins [{"id":"file-parser","pdf":{"engine":E}}] when
// `options` names a PDF engine, provider {"zdr":true}, stream true, usage {"include":true}, and what
// else `options` adds, every key in byte order: cache_control, max_completion_tokens, messages,
// modalities ["image","text"], model, plugins, provider (max_price, zdr), reasoning
// {"effort":LEVEL}, session_id, stream, tools (the web-search tool), usage. The messages it was
// given are used up; the body is the one copy of what they held.
std::string chatRequestBody(const RequestOptions& options, RequestMessages messages);

// Adds to a body chatRequestBody wrote without them the members that options.maxCompletionTokens
// and options.maxPrice would have written: the body becomes what it would have been with them. The
// spending limits know the allowance only once the body's size is known.
void addSpendingLimits(std::string& body, std::int64_t maxCompletionTokens, const MaxPrice& price);

// Adds to a body chatRequestBody wrote without it the "cache_control" member options.cacheControl
// would have written. Whether the prompt is long enough to be worth a cache write is known only
// once the body is.
void addCacheControl(std::string& body);

// Posts `body` (as chatRequestBody makes it) and reads the reply's event stream. The request owns
// the body from here on and sends it as it is on every try; a streamed upload could take the place
// of the string here without the callers changing how they build their messages.
ChatResult streamChat(CancelToken& cancel, const std::string& apiKey, std::string body, const ChatHandlers& handlers);
// The same with a body made while it is sent (attachments read from disk), read again from its
// first byte for every try; an error in making it fails the request without another try.
ChatResult streamChat(CancelToken& cancel, const std::string& apiKey, std::shared_ptr<RequestBodySource> body,
                      const ChatHandlers& handlers);

}  // namespace nusk
