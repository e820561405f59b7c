#include "service/chat_request.h"

#include "base/json_writer.h"
#include "base/utf8.h"
#include "service/endpoint.h"
#include "service/error_hints.h"
#include "service/http_client.h"
#include "service/retry.h"

namespace nusk {
namespace {

// Routes the answer: a 200 body through the event decoder, any other status into a buffer.
class ChatSink : public HttpResponseSink {
 public:
  ChatSink(EventStreamDecoder& decoder, const std::function<void()>& onReadBatch)
      : decoder_(decoder), onReadBatch_(onReadBatch) {}

  void onStatus(long status) override { status_ = status; }
  void onRetryAfter(std::string_view value) override { retryAfter_ = std::string(value); }
  void onDroppedBeforeHead() override { dropped_ = true; }
  void onTimedOutBeforeHead(Acknowledged acknowledged) override {
    neverAcknowledged_ = acknowledged == Acknowledged::Nothing;
  }
  void onContentLength(std::uint64_t bytes) override { contentLength_ = bytes; }
  bool onBody(std::string_view bytes) override {
    if (status_ != 200) return errorBody_.add(bytes);
    return decoder_.feed(bytes);
  }
  // The decoder stops at "[DONE]" or at an error; only the first is a complete answer.
  bool answerComplete() const override { return status_ == 200 && !decoder_.error(); }
  void onReadBatch() override {
    if (onReadBatch_) onReadBatch_();
  }

  long status() const { return status_; }
  std::string errorText() const { return errorBody_.text(contentLength_); }
  FailedTry failure() const { return FailedTry{status_, dropped_, retryAfter_, neverAcknowledged_}; }
  std::optional<std::chrono::milliseconds> retryAfterWait() const {
    return retryAfter_ ? parseRetryAfter(*retryAfter_, std::chrono::system_clock::now()) : std::nullopt;
  }

 private:
  EventStreamDecoder& decoder_;
  const std::function<void()>& onReadBatch_;
  long status_ = 0;
  bool dropped_ = false;
  bool neverAcknowledged_ = false;
  std::optional<std::string> retryAfter_;
  std::optional<std::uint64_t> contentLength_;
  ErrorBody errorBody_;
};

// About the size of the written body: the text of every message and part, an eighth more for
// escapes, and room for the keys. Reserving it spares a large body the copies of growing by
// doubling, which would hold two buffers of nearly its size at once.
std::size_t expectedBodySize(const std::vector<std::variant<const Message*, Message>>& messages) {
  std::size_t text = 256;
  for (const auto& held : messages) {
    const Message& m = held.index() == 0 ? *std::get<0>(held) : std::get<1>(held);
    text += 64;
    if (const auto* s = std::get_if<std::string>(&m.Content)) {
      text += s->size();
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.Content)) {
      for (const ContentPart& part : *parts) {
        text += 64 + part.Text.size() + (part.ImageURL ? part.ImageURL->URL.size() : 0) +
                (part.File ? part.File->FileData.size() : 0) + (part.Audio ? part.Audio->Data.size() : 0);
      }
    }
  }
  return text + text / 8;
}

void writeMaxPrice(JsonWriter& w, const MaxPrice& price) {
  w.key("max_price");
  w.beginObject();
  w.key("completion");
  w.number(price.completion);
  w.key("prompt");
  w.number(price.prompt);
  w.endObject();
}

// The outcome of the try that is not retried: the reply so far and the error, when there is one.
ChatResult finishChat(EventStreamDecoder& decoder, const Status& sent, const std::string& apiKey) {
  ChatResult result;
  if (!sent) {
    // Before the head nothing arrived; after it, the reply so far goes back with the error.
    result.reply = std::move(decoder.reply());
    result.error = sent.error();
    result.error->message = withoutKey(std::move(result.error->message), apiKey);
    return result;
  }
  if (!decoder.error()) decoder.finish();
  result.reply = std::move(decoder.reply());
  result.error = decoder.error();
  if (result.error) result.error->message = withoutKey(std::move(result.error->message), apiKey);
  return result;
}

// A picture a model drew stays in its message (for "/image-save" and the record), but a request
// carries the message's text in its place: the picture is large, and the model has it already.
// None for a message without a picture.
std::optional<Message> textInPlaceOfPictures(const Message& message) {
  if (message.Role != "assistant") return std::nullopt;
  bool picture = false;
  std::string text;
  PartView(message.Content).visit([&](const PartFields& part) {
    if (part.type == "image_url") {
      picture = true;
    } else if (part.type == "text") {
      text.append(part.text);
    }
    return true;
  });
  if (!picture) return std::nullopt;
  return Message{"assistant", MessageContent(std::in_place_type<std::string>, std::move(text))};
}

}  // namespace

RequestMessages::RequestMessages(const MessageRefs& borrowed) {
  messages_.reserve(borrowed.size());
  for (const Message* message : borrowed) messages_.emplace_back(message);
}

std::string chatRequestBody(const RequestOptions& options, RequestMessages messages) {
  std::string body;
  body.reserve(expectedBodySize(messages.messages_));
  JsonWriter w(body);
  w.beginObject();
  if (options.cacheControl) {
    w.key("cache_control");
    w.beginObject();
    w.key("type");
    w.string("ephemeral");
    w.endObject();
  }
  if (options.maxCompletionTokens) {
    w.key("max_completion_tokens");
    w.integer(*options.maxCompletionTokens);
  }
  w.key("messages");
  w.beginArray();
  for (auto& held : messages.messages_) {
    const Message& message = held.index() == 0 ? *std::get<0>(held) : std::get<1>(held);
    if (std::optional<Message> text = textInPlaceOfPictures(message)) {
      writeMessage(w, std::move(*text));
    } else if (held.index() == 0) {
      writeMessage(w, message);
    } else {
      writeMessage(w, std::move(std::get<1>(held)));
    }
  }
  w.endArray();
  if (options.pictures) {
    w.key("modalities");
    w.beginArray();
    w.string("image");
    w.string("text");
    w.endArray();
  }
  w.key("model");
  w.string(options.model);
  if (!options.pdfEngine.empty()) {
    w.key("plugins");
    w.beginArray();
    w.beginObject();
    w.key("id");
    w.string("file-parser");
    w.key("pdf");
    w.beginObject();
    w.key("engine");
    w.string(options.pdfEngine);
    w.endObject();
    w.endObject();
    w.endArray();
  }
  w.key("provider");
  w.beginObject();
  if (options.maxPrice) writeMaxPrice(w, *options.maxPrice);
  w.key("zdr");
  w.boolean(true);
  w.endObject();
  if (!options.effort.empty()) {
    w.key("reasoning");
    w.beginObject();
    w.key("effort");
    w.string(options.effort);
    w.endObject();
  }
  if (!options.sessionId.empty()) {
    w.key("session_id");
    w.string(options.sessionId);
  }
  w.key("stream");
  w.boolean(true);
  if (options.webSearch) {
    // At most 5 results a search and 3 searches a request keep a reply's searches to a few cents.
    w.key("tools");
    w.beginArray();
    w.beginObject();
    w.key("type");
    w.string("openrouter:web_search");
    w.key("parameters");
    w.beginObject();
    w.key("max_results");
    w.integer(kWebSearchResults);
    w.key("max_uses");
    w.integer(kWebSearchUses);
    w.endObject();
    w.endObject();
    w.endArray();
  }
  w.key("usage");
  w.beginObject();
  w.key("include");
  w.boolean(true);
  w.endObject();
  w.endObject();
  return body;
}

constexpr std::string_view kCacheControl = "{\"cache_control\":{\"type\":\"ephemeral\"},";

void addCacheControl(std::string& body) {
  if (body.starts_with(kCacheControl)) return;
  body.replace(0, 1, kCacheControl);
}

void addSpendingLimits(std::string& body, std::int64_t maxCompletionTokens, const MaxPrice& price) {
  // After a leading "cache_control" member, or after the opening brace.
  const std::size_t first = body.starts_with(kCacheControl) ? kCacheControl.size() : 1;
  body.insert(first, "\"max_completion_tokens\":" + std::to_string(maxCompletionTokens) + ",");
  // The last "provider" member is the body's own: a message's JSON comes before it.
  constexpr std::string_view kProvider = ",\"provider\":{";
  const std::size_t provider = body.rfind(kProvider);
  if (provider == std::string::npos) return;
  std::string written;
  JsonWriter w(written);
  w.beginObject();
  writeMaxPrice(w, price);
  w.endObject();
  // Without its braces, followed by the members already there.
  body.insert(provider + kProvider.size(), written.substr(1, written.size() - 2) + ",");
}

namespace {

ChatResult sendChat(CancelToken& cancel, const std::string& apiKey, HttpRequest request, const ChatHandlers& handlers) {
  request.url = serviceBaseURL() + "/api/v1/chat/completions";
  request.headers = {authorizationHeader(apiKey), "Content-Type: application/json", "Accept: text/event-stream"};

  EventStreamDecoder decoder(
      handlers.onFirst, handlers.onText,
      handlers.keepContent ? EventStreamDecoder::Content::Keep : EventStreamDecoder::Content::Drop);
  if (handlers.onReasoning) decoder.setOnReasoning(handlers.onReasoning);
  RetryLoop tries(RequestKind::Chat, handlers.retry);
  while (true) {
    // Tries that are retried end before a 200 head, so the decoder has seen nothing of them.
    ChatSink sink(decoder, handlers.onReadBatch);
    Status sent = httpPost(request, cancel, sink);
    if (sink.status() != 0 && sink.status() != 200) {
      if (tries.again(sink.failure(), "HTTP " + std::to_string(sink.status()), cancel)) continue;
      ChatResult result;
      result.error =
          Error::failed(withoutKey("HTTP " + std::to_string(sink.status()) + ": " + sink.errorText(), apiKey));
      result.error->httpStatus = static_cast<int>(sink.status());
      result.error->hint = withoutKey(answerHint(sink.status(), sink.errorText(), sink.retryAfterWait()), apiKey);
      return result;
    }
    if (!sent && tries.again(sink.failure(), withoutKey(sent.error().message, apiKey), cancel)) continue;
    return finishChat(decoder, sent, apiKey);
  }
}

}  // namespace

ChatResult streamChat(CancelToken& cancel, const std::string& apiKey, std::string body, const ChatHandlers& handlers) {
  HttpRequest request;
  request.body = std::move(body);
  return sendChat(cancel, apiKey, std::move(request), handlers);
}

ChatResult streamChat(CancelToken& cancel, const std::string& apiKey, std::shared_ptr<RequestBodySource> body,
                      const ChatHandlers& handlers) {
  HttpRequest request;
  request.bodySource = std::move(body);
  return sendChat(cancel, apiKey, std::move(request), handlers);
}

}  // namespace nusk
