// The state of one interactive conversation and the recording of its turns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "service/messages.h"
#include "service/retry.h"
#include "session/artifacts.h"
#include "term/wrap_width.h"

namespace nusk {

struct Stats {
  std::int64_t LastIn = 0;
  std::int64_t LastOut = 0;
  double LastCost = 0;
  std::chrono::nanoseconds LastDuration{0};
  std::string LastModel{};  // {} lets designated initialisers leave it out without a warning
  std::int64_t SessionIn = 0;
  std::int64_t SessionOut = 0;
  double SessionCost = 0;
  std::int64_t SessionReqs = 0;

  // One request's usage: it becomes the "last" figures and is added to the session's sums.
  void add(const Usage& usage);
};

// What an image turn shows in place of the picture: its text part and its transcript line.
inline constexpr std::string_view kGeneratedImage = "[generated image]";

// What is known about one message besides itself; empty for user messages.
struct turnMeta {
  std::optional<nusk::Usage> Usage;
  std::string Model;
  std::optional<Timestamp> Time;  // just before the chat request was sent
};

// One message of the conversation with its metadata.
struct Turn {
  Message message;
  turnMeta meta{};
};

// One chat exchange, as the shell hands it over to be recorded.
struct ChatTurn {
  std::string stored;  // the user message as the conversation keeps it (attached text files appended)
  std::string typed;   // the prompt as typed, for the transcript
  std::string reply;   // empty when no text arrived
  bool cancelled = false;
  std::optional<nusk::Usage> usage;
  std::vector<Annotation> annotations;
  std::string model;  // the answering model, as reported
  Timestamp started;  // just before the request was sent
  std::chrono::nanoseconds elapsed{0};
};

class Session {
 public:
  std::string Model;
  std::string ModelType;    // "text" or "image"
  std::vector<Turn> Turns;  // the conversation, oldest first (the system prompt is kept apart)
  std::vector<Artifact> Artifacts;
  nusk::Stats Stats;
  bool StatsOn = true;
  // What "/save-session" writes as NAME.txt: the first `TranscriptTurns` turns rendered as a load
  // rebuilds them (the user's prompts under `TranscriptModel`), then `Transcript`. A load leaves the
  // rendering until the transcript is written (see transcriptText), as most loaded conversations
  // are never saved again.
  std::string Transcript;
  std::size_t TranscriptTurns = 0;
  std::string TranscriptModel;
  std::string SystemPrompt;
  std::vector<ContentPart> SystemParts;
  std::string SessionDir;
  int Retries = kDefaultRetries;  // further tries of a request that the service turns away
  bool ReasoningOn = true;        // show what a model streams while it thinks (on a terminal)
  bool MarkdownOn = false;        // render the Markdown of replies (on a terminal)
  bool HyperlinksOn = true;       // OSC 8 links in rendered replies and citations
  WrapWidthSetting WrapWidth;     // the width replies are wrapped at on a terminal

  // Remembers a reported model, and with a usage adds it to the statistics. True when a usage was
  // counted: the statistics changed, and are shown when StatsOn.
  bool updateStats(const std::optional<Usage>& usage, const std::string& model);

  // Records a chat turn: the user message, the assistant message when `reply` is not empty (with
  // its artifacts), the statistics, and the transcript block. True as for updateStats.
  bool recordTurn(const ChatTurn& turn);

  // Records an image turn; the assistant message holds `parts`. True as for updateStats.
  bool recordImageTurn(const std::string& stored, const std::string& typed, const std::vector<ContentPart>& parts,
                       const std::optional<Usage>& usage, const std::string& model);

  // Empties the transcript, a rendering left for later included.
  void clearTranscript() {
    Transcript.clear();
    TranscriptTurns = 0;
    TranscriptModel.clear();
  }

  void recordTranscript(const std::string& typed, const std::string& reply, const std::vector<Annotation>& annotations,
                        bool cancelled, bool withStats);
};

}  // namespace nusk
