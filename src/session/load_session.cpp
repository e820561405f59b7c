#include "session/load_session.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "models/catalogue.h"
#include "session/record_line.h"
#include "session/session_files.h"
#include "sys/io.h"

namespace nusk {
namespace {

using json = nlohmann::json;

void collectStrings(const json& value, std::string& out, bool& first) {
  if (value.is_string()) {
    if (!first) out += '\n';
    out += value.get_ref<const std::string&>();
    first = false;
  } else if (value.is_structured()) {
    for (const json& element : value) collectStrings(element, out, first);
  }
}

// The message content as kept in the session: strings as strings, everything else as read.
MessageContent sessionContent(std::optional<json>& content) {
  if (!content) return MessageContent(std::in_place_type<JsonContent>, json(nullptr));
  if (content->is_string()) return std::move(content->get_ref<std::string&>());
  return MessageContent(std::in_place_type<JsonContent>, std::move(*content));
}

}  // namespace

SystemContent extractSystemContent(const json& content) {
  SystemContent result;
  if (content.is_string()) {
    result.Prompt = content.get<std::string>();
    return result;
  }
  bool havePrompt = false;
  PartView(content).visit([&](const PartFields& part) {
    if (part.type == "text") {
      if (!havePrompt) {
        result.Prompt = std::string(part.text);
        havePrompt = true;
      } else {
        result.Parts.push_back(ContentPart::text(std::string(part.text)));
      }
    } else if (part.type == "image_url" && !part.imageURL.empty()) {
      result.Parts.push_back(ContentPart::image(std::string(part.imageURL)));
    }
    return true;
  });
  return result;
}

std::string messageDisplayContent(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (const auto* held = std::get_if<JsonContent>(&content); held && !held->value().is_array()) {
    const json* value = &held->value();
    if (value->is_string()) return value->get<std::string>();
    if (value->is_null()) return {};
    std::string text;
    JsonWriter(text).value(*value);
    return text;
  }
  std::vector<std::string_view> collected;
  PartView(content).visit([&](const PartFields& part) {
    if (part.type == "text" && !part.text.empty()) collected.push_back(part.text);
    if (part.type == "image_url") collected.push_back(kGeneratedImage);
    return true;
  });
  if (collected.empty()) return std::string(kGeneratedImage);
  std::string joined;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += collected[i];
  }
  return joined;
}

std::string contentSearchText(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  bool first = true;
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&content)) {
    for (const ContentPart& part : *parts) {
      collectStrings(json(part.Type), out, first);
      if (!part.Text.empty()) collectStrings(json(part.Text), out, first);
      if (part.ImageURL) collectStrings(json(part.ImageURL->URL), out, first);
    }
  } else {
    collectStrings(std::get<JsonContent>(content).value(), out, first);
  }
  return out;
}

std::string transcriptText(const Session& session) {
  const std::size_t count = std::min(session.Transcript.LoadedTurns, session.Conversation.Turns.size());
  if (count == 0) return session.Transcript.Text;
  // Sized first: the transcript is about as large as all the messages, and growing it step by step
  // would hold two copies at once.
  const std::string& model = session.Transcript.LoadedModel;
  auto prefixSize = [&](const Message& message) {
    if (message.Role == "user") return model.size() + 2;
    if (message.Role == "assistant") return std::size_t{0};
    return message.Role.size() + 3;
  };
  std::size_t size = session.Transcript.Text.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Message& message = session.Conversation.Turns[i].message;
    const auto* text = std::get_if<std::string>(&message.Content);
    size += prefixSize(message) + (text ? text->size() : messageDisplayContent(message.Content).size()) + 2;
  }
  std::string t;
  t.reserve(size);
  std::string built;
  for (std::size_t i = 0; i < count; ++i) {
    const Message& message = session.Conversation.Turns[i].message;
    const auto* text = std::get_if<std::string>(&message.Content);
    if (!text) built = messageDisplayContent(message.Content);
    const std::string& shown = text ? *text : built;
    if (message.Role == "user") {
      t += model;
      t += "> ";
    } else if (message.Role != "assistant") {
      t += '[';
      t += message.Role;
      t += "] ";
    }
    t += shown;
    t += "\n\n";
  }
  t += session.Transcript.Text;
  return t;
}

Result<LoadedSession> loadSession(Session& session, const std::string& name) {
  return loadRecordFile(session, sessionFilePath(session.Setup.SessionDir, name + ".jsonl"),
                        sessionFilePath(session.Setup.SessionDir, name + ".txt"));
}

Result<LoadedSession> loadRecordFile(Session& session, const std::string& recordPath, const std::string& transcriptPath,
                                     CutLastLine* cut) {
  // The records become turns as they are read, into a list of their own: on an error the session
  // stays as it was.
  RecordSource source;
  std::vector<Turn> turns;
  std::optional<json> systemContent;
  bool first = true;
  Stats stats;
  std::string lastModel;
  Status read = readSessionRecordsEach(recordPath, cut, &source, [&](sessionRecord&& record) {
    if (std::exchange(first, false) && record.Role == "system") {
      systemContent = record.Content ? std::move(record.Content) : json();
      return;
    }
    if (record.Usage) {
      stats.add(*record.Usage);
      if (!record.Model.empty()) lastModel = record.Model;
    }
    std::optional<JsonContent> annotations;
    if (record.Annotations) annotations.emplace(std::move(*record.Annotations));
    turns.push_back(Turn{Message{std::move(record.Role), sessionContent(record.Content), std::move(annotations)},
                         turnMeta{record.Usage, std::move(record.Model), record.Time}});
  });
  if (!read) return Error::failed("reading " + recordPath + ": " + read.error().message);

  session.Conversation.Turns.swap(turns);
  // Another conversation: the late costs still to come of the one it replaces are not its own.
  session.Conversation.SessionId = newSessionId();
  session.Conversation.Late = {};
  std::vector<Turn>().swap(turns);  // the conversation this one replaces goes before more is made
  if (systemContent) {
    SystemContent extracted = extractSystemContent(*systemContent);
    session.Setup.SystemPrompt = std::move(extracted.Prompt);
    session.Setup.SystemParts = std::move(extracted.Parts);
  } else {
    session.Setup.SystemPrompt.clear();
    session.Setup.SystemParts.clear();
  }
  session.Derived.Stats = stats;
  if (!lastModel.empty()) {
    session.Derived.Stats.LastModel = lastModel;
    session.Setup.Model = lastModel;
    if (const ModelInfo* row = findModel(lastModel)) session.Setup.ModelType = std::string(row->Type);
  }

  session.Derived.Artifacts.clear();
  for (std::size_t i = 0; i < session.Conversation.Turns.size(); ++i) {
    const Message& message = session.Conversation.Turns[i].message;
    if (message.Role != "assistant") continue;
    const Timestamp when = session.Conversation.Turns[i].meta.Time.value_or(Timestamp{});
    const auto index = static_cast<std::int64_t>(i);
    std::vector<Artifact> found;
    if (const auto* text = std::get_if<std::string>(&message.Content)) {
      found = extractArtifacts(*text, index, when);
    } else {
      found = extractArtifacts(contentSearchText(message.Content), index, when);
    }
    for (Artifact& artifact : found) session.Derived.Artifacts.push_back(std::move(artifact));
  }

  session.Transcript.clear();
  Result<std::string> transcript =
      transcriptPath.empty() ? Result<std::string>(Error::failed("none")) : readWholeFile(transcriptPath);
  LoadedSession loaded{recordPath, session.Conversation.Turns.size(), {}, std::move(source)};
  if (transcript) {
    session.Transcript.Text = std::move(transcript.value());
    loaded.transcriptPath = transcriptPath;
  } else {
    session.Transcript.LoadedTurns = session.Conversation.Turns.size();
    session.Transcript.LoadedModel = session.Setup.Model;
  }
  return loaded;
}

}  // namespace nusk
