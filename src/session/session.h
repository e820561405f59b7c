// The state of one conversation in four parts (what the user set up, the turns, what is derived
// from them, the transcript) and the recording of its turns.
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
#include "session/budget.h"
#include "session/late_costs.h"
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
  std::int64_t LastSearches = 0;   // the web searches the service reported for the last request
  std::int64_t SessionCached = 0;  // prompt tokens the service read from its cache, over the session
  std::int64_t LastCached = 0;     // those of the last request that reported usage

  // One request's usage: it becomes the "last" figures and is added to the session's sums.
  void add(const Usage& usage);
};

// What the service billed for replies cancelled before their usage came, learned afterwards (see
// late_costs.h): a sum over requests.
struct LateTotal {
  double Cost = 0;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t Requests = 0;

  void add(const LateTotal& more);
  bool operator==(const LateTotal&) const = default;
};

// `late` added to the session's sums of `stats` (not to the "last" figures).
void addLate(Stats& stats, const LateTotal& late);

// What an image turn shows in place of the picture: its text part and its transcript line.
inline constexpr std::string_view kGeneratedImage = "[generated image]";

// The text part of a chat reply that came with pictures: its text, then kGeneratedImage on a line
// of its own (kGeneratedImage alone when no text came).
inline std::string pictureTurnText(const std::string& reply) {
  if (reply.empty()) return std::string(kGeneratedImage);
  return reply + (reply.ends_with('\n') ? "" : "\n") + std::string(kGeneratedImage);
}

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
  // The PDF files attached, kept in the user message after its text; none: the message is the text.
  std::vector<ContentPart> documents{};
  // The "file" members of the reply's file annotations, kept with the assistant message.
  std::vector<std::string> fileAnnotations{};
  std::vector<std::string> pictures{};  // the pictures a model drew, as data URLs
};

// What the user set up for the session: made at start-up from the settings (and the system
// prompt's attachments), changed by the slash commands ("/model", "/stats", "/reasoning") and by a
// load or a resume, which bring the conversation's model and system prompt. Recording a turn never
// changes it.
struct SessionSetup {
  std::string Model;
  std::string ModelType;  // "text" or "image"
  std::string SystemPrompt;
  std::vector<ContentPart> SystemParts;
  std::string SessionDir;
  int Retries = kDefaultRetries;  // further tries of a request that the service turns away
  bool StatsOn = true;            // the statistics lines after each reply
  bool ReasoningOn = true;        // show what a model streams while it thinks (on a terminal)
  std::string Effort;             // the reasoning effort asked for ("/effort"); empty: the model's default
  bool WebOn = false;             // the web-search tool with every chat request ("/web")
  bool MarkdownOn = false;        // render the Markdown of replies (on a terminal)
  bool HyperlinksOn = true;       // OSC 8 links in rendered replies and citations
  WrapWidthSetting WrapWidth;     // the width replies are wrapped at on a terminal
  bool CacheOn = false;           // the cache setting is "auto": the "last" line tells what was cached
};

// A random identifier of 32 hexadecimal digits.
std::string newSessionId();

// The conversation: its messages, oldest first (the system prompt is the setup's). Changed by
// recording a turn (Session::recordTurn, recordImageTurn), replaced by a load or a resume, emptied
// by "/clear"; what is kept on disk is encoded from it.
struct Conversation {
  std::vector<Turn> Turns;
  // The conversation's id for the service's prompt cache ("session_id"): random, new with each
  // conversation ("/clear").
  std::string SessionId = newSessionId();
  // The late costs of its cancelled replies, kept with its data so that a resume counts them again.
  LateTotal Late{};
};

// What is derived from the conversation: the statistics of its requests and the code blocks of its
// replies. Changed with the conversation: recording a turn counts its usage and adds its code
// blocks, a load or a resume rebuilds both from the turns, "/clear" empties both. The image road
// sets the last request's duration, which it measures itself.
struct SessionDerived {
  nusk::Stats Stats;
  std::vector<Artifact> Artifacts;
};

// What "/save-session" writes as NAME.txt: the first `LoadedTurns` turns rendered as a load
// rebuilds them (the user's prompts under `LoadedModel`), then `Text`. A load leaves the rendering
// until the transcript is written (see transcriptText), as most loaded conversations are never
// saved again. Changed by recording a turn (Session::recordTranscript adds its block), set by a
// load or a resume, emptied by "/clear".
struct SessionTranscript {
  std::string Text;
  std::size_t LoadedTurns = 0;
  std::string LoadedModel;

  // Empties the transcript, a rendering left for later included.
  void clear() {
    Text.clear();
    LoadedTurns = 0;
    LoadedModel.clear();
  }
};

// One interactive conversation in its four parts, each saying what it holds and who changes it;
// the recording of a turn changes the last three together.
class Session {
 public:
  SessionSetup Setup;
  nusk::Conversation Conversation;
  SessionDerived Derived;
  SessionTranscript Transcript;
  // What the run spends, beside the conversation: "/clear", a load or a resume keep it. The
  // limits and what was spent under them, and the costs of cancelled replies still to come.
  nusk::Budget Spending;
  nusk::LateCosts LateCosts;

  // Remembers a reported model, and with a usage adds it to the statistics. True when a usage was
  // counted: the statistics changed, and are shown when Setup.StatsOn.
  bool updateStats(const std::optional<Usage>& usage, const std::string& model);

  // Records a chat turn: the user message, the assistant message when `reply` is not empty or
  // pictures came (with its artifacts), the statistics, and the transcript block. A reply with
  // pictures is kept as an image turn keeps its picture: the text part (the reply's text, then
  // kGeneratedImage on a line of its own) and each picture; requests send the text part alone
  // (chatRequestBody). True as for updateStats.
  bool recordTurn(const ChatTurn& turn);

  // Records an image turn; the assistant message holds `parts`. True as for updateStats.
  bool recordImageTurn(const std::string& stored, const std::string& typed, const std::vector<ContentPart>& parts,
                       const std::optional<Usage>& usage, const std::string& model);

  // Where the last exchange begins (its user message), or the number of turns when there is none.
  std::size_t lastExchange() const;
  // Removes the turns from `index` on, with the artifacts of their replies.
  void dropTurnsFrom(std::size_t index);

  // Adds the block of one turn to the transcript: the prompt under the model, the reply, the
  // citations, and the statistics when `withStats`.
  void recordTranscript(const std::string& typed, const std::string& reply, const std::vector<Annotation>& annotations,
                        bool cancelled, bool withStats);
};

}  // namespace nusk
