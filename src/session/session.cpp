#include "session/session.h"

#include <random>
#include <utility>

#include "session/stats.h"

namespace nusk {

std::string newSessionId() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string id;
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t bits = random();
    for (int shift = 60; shift >= 0; shift -= 4) id += "0123456789abcdef"[(bits >> shift) & 15];
  }
  return id;
}

void LateTotal::add(const LateTotal& more) {
  Cost += more.Cost;
  PromptTokens = addTokens(PromptTokens, more.PromptTokens);
  CompletionTokens = addTokens(CompletionTokens, more.CompletionTokens);
  Requests = addTokens(Requests, more.Requests);
}

void addLate(Stats& stats, const LateTotal& late) {
  stats.SessionIn = addTokens(stats.SessionIn, late.PromptTokens);
  stats.SessionOut = addTokens(stats.SessionOut, late.CompletionTokens);
  stats.SessionCost += late.Cost;
  stats.SessionReqs = addTokens(stats.SessionReqs, late.Requests);
}

void Stats::add(const Usage& usage) {
  LastIn = usage.PromptTokens;
  LastOut = usage.CompletionTokens;
  LastCost = usage.Cost;
  LastSearches = usage.WebSearches.value_or(0);
  SessionIn = addTokens(SessionIn, usage.PromptTokens);
  SessionOut = addTokens(SessionOut, usage.CompletionTokens);
  SessionCost += usage.Cost;
  ++SessionReqs;
  LastCached = usage.CachedTokens && *usage.CachedTokens > 0 ? *usage.CachedTokens : 0;
  SessionCached = addTokens(SessionCached, LastCached);
}

bool Session::updateStats(const std::optional<Usage>& usage, const std::string& model) {
  // The reported model is kept even without usage, so the "via" part names the latest answer.
  if (!model.empty()) Derived.Stats.LastModel = model;
  if (!usage) return false;
  Derived.Stats.add(*usage);
  return true;
}

bool Session::recordTurn(const ChatTurn& turn) {
  Conversation.Turns.push_back(
      Turn{Message{"user", turn.documents.empty() ? MessageContent(std::in_place_type<std::string>, turn.stored)
                                                  : messageContent(turn.stored, turn.documents)}});
  if (!turn.pictures.empty()) {
    std::vector<ContentPart> parts{ContentPart::text(pictureTurnText(turn.reply))};
    for (const std::string& picture : turn.pictures) parts.push_back(ContentPart::image(picture));
    Conversation.Turns.push_back(
        Turn{Message{"assistant", MessageContent(std::in_place_type<std::vector<ContentPart>>, parts),
                     fileAnnotationList(turn.fileAnnotations)},
             turnMeta{turn.usage, turn.model, turn.started}});
    const auto index = static_cast<std::int64_t>(Conversation.Turns.size()) - 1;
    for (Artifact& artifact : extractArtifacts(turn.reply, index, turn.started))
      Derived.Artifacts.push_back(std::move(artifact));
  } else if (!turn.reply.empty()) {
    Conversation.Turns.push_back(Turn{Message{"assistant", MessageContent(std::in_place_type<std::string>, turn.reply),
                                              fileAnnotationList(turn.fileAnnotations)},
                                      turnMeta{turn.usage, turn.model, turn.started}});
    const auto index = static_cast<std::int64_t>(Conversation.Turns.size()) - 1;
    for (Artifact& artifact : extractArtifacts(turn.reply, index, turn.started))
      Derived.Artifacts.push_back(std::move(artifact));
  }
  // Before updateStats, so that the "last:" line shows this request's duration.
  if (turn.usage) Derived.Stats.LastDuration = turn.elapsed;
  const bool counted = updateStats(turn.usage, turn.model);
  recordTranscript(turn.typed, turn.pictures.empty() ? turn.reply : pictureTurnText(turn.reply), turn.annotations,
                   turn.cancelled, counted);
  return counted;
}

std::size_t Session::lastExchange() const {
  for (std::size_t i = Conversation.Turns.size(); i > 0; --i) {
    if (Conversation.Turns[i - 1].message.Role == "user") return i - 1;
  }
  return Conversation.Turns.size();
}

void Session::dropTurnsFrom(std::size_t index) {
  if (index >= Conversation.Turns.size()) return;
  Conversation.Turns.erase(Conversation.Turns.begin() + static_cast<std::ptrdiff_t>(index), Conversation.Turns.end());
  std::erase_if(Derived.Artifacts,
                [index](const Artifact& artifact) { return artifact.MsgIndex >= static_cast<std::int64_t>(index); });
}

bool Session::recordImageTurn(const std::string& stored, const std::string& typed,
                              const std::vector<ContentPart>& parts, const std::optional<Usage>& usage,
                              const std::string& model) {
  Conversation.Turns.push_back(Turn{Message{"user", MessageContent(std::in_place_type<std::string>, stored)}});
  Conversation.Turns.push_back(
      Turn{Message{"assistant", MessageContent(std::in_place_type<std::vector<ContentPart>>, parts)},
           turnMeta{usage, model, std::nullopt}});
  // LastDuration stays as it is: the image road measures its own request and sets it.
  const bool counted = updateStats(usage, model);
  recordTranscript(typed, std::string(kGeneratedImage), {}, false, counted);
  return counted;
}

void Session::recordTranscript(const std::string& typed, const std::string& reply,
                               const std::vector<Annotation>& annotations, bool cancelled, bool withStats) {
  Transcript.Text += Setup.Model + "> " + typed + "\n\n";
  if (!reply.empty()) Transcript.Text += reply + "\n";
  if (cancelled) Transcript.Text += "[cancelled]\n";
  Transcript.Text += referencesLines(annotations);
  if (withStats) {
    const StatsLines lines = statsLines(*this);
    Transcript.Text += "\n" + lines.last + "\n" + lines.session + "\n";
  }
  Transcript.Text += "\n";
}

}  // namespace nusk
