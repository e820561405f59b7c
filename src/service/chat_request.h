// The streaming chat request: posts the conversation and reads the reply's event stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/event_stream.h"
#include "service/messages.h"
#include "service/retry.h"
#include "sys/cancel.h"

namespace nusk {

struct ChatHandlers {
  std::function<void()> onFirst;                 // once, before the first text piece
  std::function<void(std::string_view)> onText;  // every non-empty text piece, in order
  std::function<void()> onReadBatch;             // after the pieces of each network read
  // Every reasoning piece before the first text piece; unset: reasoning is dropped.
  std::function<void(std::string_view)> onReasoning;
  bool keepContent = true;                       // false: the reply's text only goes to onText
  RetryOptions retry;                            // tries again when turned away before the answer
};

struct ChatResult {
  ChatReply reply;             // what arrived, also when the request failed part-way
  std::optional<Error> error;  // none on success
};

// The request body: messages, model, provider {"zdr":true}, stream true, usage {"include":true}.
std::string chatRequestBody(const std::string& model, const MessageRefs& messages);
// The same body, emptying `messages` while it is written, so that large attachments are not held
// twice (one-shot prompts).
std::string chatRequestBodyTakingMessages(const std::string& model, std::vector<Message>& messages);

ChatResult streamChat(CancelToken& cancel, const std::string& apiKey, const std::string& model,
                      const MessageRefs& messages, const ChatHandlers& handlers);

// The same with the body already made by chatRequestBody, so that a caller can let go of large
// messages before the request is sent.
ChatResult streamChatBody(CancelToken& cancel, const std::string& apiKey, std::string body,
                          const ChatHandlers& handlers);

}  // namespace nusk
