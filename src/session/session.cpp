#include "session/session.h"

#include <utility>

#include "session/stats.h"

namespace nusk {
void Stats::add(const Usage& usage) {
  LastIn = usage.PromptTokens;
  LastOut = usage.CompletionTokens;
  LastCost = usage.Cost;
  SessionIn = addTokens(SessionIn, usage.PromptTokens);
  SessionOut = addTokens(SessionOut, usage.CompletionTokens);
  SessionCost += usage.Cost;
  ++SessionReqs;
}

bool Session::updateStats(const std::optional<Usage>& usage, const std::string& model) {
  // The reported model is kept even without usage, so the "via" part names the latest answer.
  if (!model.empty()) Stats.LastModel = model;
  if (!usage) return false;
  Stats.add(*usage);
  return true;
}

bool Session::recordTurn(const ChatTurn& turn) {
  Turns.push_back(Turn{Message{"user", MessageContent(std::in_place_type<std::string>, turn.stored)}});
  if (!turn.reply.empty()) {
    Turns.push_back(Turn{Message{"assistant", MessageContent(std::in_place_type<std::string>, turn.reply)},
                         turnMeta{turn.usage, turn.model, turn.started}});
    const auto index = static_cast<std::int64_t>(Turns.size()) - 1;
    for (Artifact& artifact : extractArtifacts(turn.reply, index, turn.started))
      Artifacts.push_back(std::move(artifact));
  }
  // Before updateStats, so that the "last:" line shows this request's duration.
  if (turn.usage) Stats.LastDuration = turn.elapsed;
  const bool counted = updateStats(turn.usage, turn.model);
  recordTranscript(turn.typed, turn.reply, turn.annotations, turn.cancelled, counted);
  return counted;
}

std::size_t Session::lastExchange() const {
  for (std::size_t i = Turns.size(); i > 0; --i) {
    if (Turns[i - 1].message.Role == "user") return i - 1;
  }
  return Turns.size();
}

void Session::dropTurnsFrom(std::size_t index) {
  if (index >= Turns.size()) return;
  Turns.erase(Turns.begin() + static_cast<std::ptrdiff_t>(index), Turns.end());
  std::erase_if(Artifacts,
                [index](const Artifact& artifact) { return artifact.MsgIndex >= static_cast<std::int64_t>(index); });
}

bool Session::recordImageTurn(const std::string& stored, const std::string& typed,
                              const std::vector<ContentPart>& parts, const std::optional<Usage>& usage,
                              const std::string& model) {
  Turns.push_back(Turn{Message{"user", MessageContent(std::in_place_type<std::string>, stored)}});
  Turns.push_back(Turn{Message{"assistant", MessageContent(std::in_place_type<std::vector<ContentPart>>, parts)},
                       turnMeta{usage, model, std::nullopt}});
  // LastDuration stays as it is: the image road measures its own request and sets it.
  const bool counted = updateStats(usage, model);
  recordTranscript(typed, std::string(kGeneratedImage), {}, false, counted);
  return counted;
}

void Session::recordTranscript(const std::string& typed, const std::string& reply,
                               const std::vector<Annotation>& annotations, bool cancelled, bool withStats) {
  Transcript += Model + "> " + typed + "\n\n";
  if (!reply.empty()) Transcript += reply + "\n";
  if (cancelled) Transcript += "[cancelled]\n";
  Transcript += referencesLines(annotations);
  if (withStats) {
    const StatsLines lines = statsLines(*this);
    Transcript += "\n" + lines.last + "\n" + lines.session + "\n";
  }
  Transcript += "\n";
}

}  // namespace nusk
