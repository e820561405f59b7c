// The message types shared by requests and session files, their JSON form, and the rule that
// turns a prompt and its attachments into a message's content.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_writer.h"

namespace nusk {

struct imageURL {
  std::string URL;  // an address, or "data:" MIME ";base64," data
};

// A document the service parses: its name and "data:application/pdf;base64," data.
struct fileData {
  std::string Filename;
  std::string FileData;
};

// A sound for models that hear: its data in base64 and its format (the file's extension).
struct inputAudio {
  std::string Data;
  std::string Format;
};

struct ContentPart {
  std::string Type;                                // "text", "image_url", "file" or "input_audio"
  std::string Text;                                // omitted from JSON when empty
  std::optional<imageURL> ImageURL;                // omitted from JSON when absent
  std::optional<fileData> File = std::nullopt;     // "file": omitted when absent
  std::optional<inputAudio> Audio = std::nullopt;  // "input_audio": omitted when absent

  static ContentPart text(std::string t) { return ContentPart{"text", std::move(t), std::nullopt}; }
  static ContentPart image(std::string url) { return ContentPart{"image_url", {}, imageURL{std::move(url)}}; }
  static ContentPart file(std::string name, std::string dataURL) {
    return ContentPart{"file", {}, std::nullopt, fileData{std::move(name), std::move(dataURL)}};
  }
  static ContentPart audio(std::string base64, std::string format) {
    return ContentPart{"input_audio", {}, std::nullopt, std::nullopt, inputAudio{std::move(base64), std::move(format)}};
  }
};

// A JSON value read back from a file, kept as it was. It holds the document behind a pointer, so
// that only the source files that look into it include the JSON library. Not explicit on purpose:
// a JSON value given where a MessageContent is wanted is then ambiguous (the document also turns
// into a string) and fails to compile, instead of silently becoming a string.
class JsonContent {
 public:
  JsonContent(nlohmann::json value);  // NOLINT(google-explicit-constructor)
  JsonContent(const JsonContent& other);
  JsonContent(JsonContent&& other) noexcept;
  JsonContent& operator=(const JsonContent& other);
  JsonContent& operator=(JsonContent&& other) noexcept;
  ~JsonContent();

  const nlohmann::json& value() const { return *value_; }
  nlohmann::json& value() { return *value_; }

 private:
  std::unique_ptr<nlohmann::json> value_;
};

// A message's content: a string, a list of parts, or any JSON value read back from a file.
using MessageContent = std::variant<std::string, std::vector<ContentPart>, JsonContent>;

struct Message {
  std::string Role;  // "system", "user" or "assistant"
  MessageContent Content;
  // An assistant message's "annotations" as the service sent them about parsed files (each
  // {"type": "file", ...}), sent back with it so that a file is parsed once; absent for others.
  std::optional<JsonContent> Annotations = std::nullopt;
};

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
  double Cost = 0;
  // Given by the service only for some models: the reasoning share of the completion tokens
  // ("completion_tokens_details"), the prompt tokens read from its cache ("prompt_tokens_details").
  std::optional<std::int64_t> ReasoningTokens = std::nullopt;
  std::optional<std::int64_t> CachedTokens = std::nullopt;
};

struct URLCitation {
  std::string URL;
  std::string Title;
};

struct Annotation {
  std::string Type;
  URLCitation Citation;
  std::string File{};  // the JSON text of a "file" annotation's "file" member; empty for others
};

// A conversation to send, oldest first, referring to messages held elsewhere: a long session is
// not copied for every request.
using MessageRefs = std::vector<const Message*>;

// Adds `total` to `sum`, stopping at the largest value instead of overflowing (token counts come
// from the network and from files).
std::int64_t addTokens(std::int64_t sum, std::int64_t total);

void writeContentPart(JsonWriter& w, const ContentPart& part);
// A message's content: a string, an array of parts, or the JSON value as it was read.
void writeContent(JsonWriter& w, const MessageContent& content);
void writeMessage(JsonWriter& w, const Message& message);
// The same, letting go of the content as it is written: each part once it is written, so that the
// text of a large attachment is then held in the output alone.
void writeMessage(JsonWriter& w, Message&& message);
void writeUsage(JsonWriter& w, const Usage& usage);

// One part of any content, as PartView shows it: "type", "text" and the image's "url", each empty
// when missing (or, in JSON read back from a file, not a string).
struct PartFields {
  std::string_view type;
  std::string_view text;
  std::string_view imageURL;
};

// The parts of any content, visited alike: a list of parts as it is; JSON read back from a file
// when it is an array, each element that is an object (other elements are passed over). A string,
// or JSON of another kind, has no parts. The view borrows the content.
class PartView {
 public:
  explicit PartView(const MessageContent& content);
  explicit PartView(const nlohmann::json& content);

  // False when the content is not a list of parts at all.
  bool isList() const { return parts_ || array_; }

  // Calls `visit(const PartFields&)` for each part in order until it returns false.
  template <typename Visit>
  void visit(Visit&& visit) const {
    if (parts_) {
      for (const ContentPart& part : *parts_) {
        if (!visit(PartFields{part.Type, part.Text, part.ImageURL ? std::string_view(part.ImageURL->URL) : ""})) return;
      }
    } else if (array_) {
      using V = std::remove_reference_t<Visit>;
      visitElements(
          *array_, [](const void* v, const PartFields& part) { return (*static_cast<V*>(const_cast<void*>(v)))(part); },
          std::addressof(visit));
    }
  }

 private:
  // Calls `call(visit, fields)` for each element of `array` that is an object until it returns
  // false.
  static void visitElements(const nlohmann::json& array, bool (*call)(const void*, const PartFields&),
                            const void* visit);

  const std::vector<ContentPart>* parts_ = nullptr;
  const nlohmann::json* array_ = nullptr;
};

// The text alone when there are no parts; otherwise a text part holding `text` followed by `parts`.
// The parts are taken by value: a caller that has no more use for them moves them in.
MessageContent messageContent(std::string text, std::vector<ContentPart> parts);

// An assistant message's "annotations" from the JSON texts of the "file" members of a reply's file
// annotations (ChatReply::fileAnnotations): [{"type": "file", "file": ...}, ...]; none for none.
std::optional<JsonContent> fileAnnotationList(const std::vector<std::string>& files);
Message buildMessage(std::string role, std::string text, std::vector<ContentPart> parts);

}  // namespace nusk
