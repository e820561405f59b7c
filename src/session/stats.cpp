#include "session/stats.h"

#include "base/numbers.h"
#include "models/catalogue.h"
#include "session/session.h"
#include "term/markdown_writer.h"
#include "term/style.h"

namespace nusk {
namespace {

// The context size assumed for a model the catalogue does not know.
constexpr std::int64_t kDefaultContextLength = 1000000;

}  // namespace

StatsLines statsLines(const Session& session) {
  const Stats& s = session.Stats;
  const ModelInfo* model = findModel(session.Model);
  const std::int64_t context =
      model != nullptr && model->ContextLength > 0 ? model->ContextLength : kDefaultContextLength;
  const std::int64_t used = addTokens(s.SessionIn, s.SessionOut);
  const double share = 100.0 * static_cast<double>(used) / static_cast<double>(context);
  const double seconds = static_cast<double>(s.LastDuration.count()) / 1e9;

  StatsLines lines;
  lines.last = "last:    in " + formatInt(s.LastIn) + "  out " + formatInt(s.LastOut) + "  $" +
               formatFixed(s.LastCost, 4) + "  " + formatFixed(seconds, 1) + "s";
  // Name the model the automatic router picked.
  if (session.Model == kDefaultModel && !s.LastModel.empty() && s.LastModel != kDefaultModel) {
    lines.last += "  via " + s.LastModel;
  }
  lines.session = "session: in " + formatInt(s.SessionIn) + "  out " + formatInt(s.SessionOut) + "  $" +
                  formatFixed(s.SessionCost, 4) + "  " + std::to_string(s.SessionReqs) + " reqs  ctx " +
                  formatInt(used) + "/" + formatInt(context) + " (" + formatFixed(share, 0) + "%)";
  return lines;
}

void printStats(Output& out, const Session& session) {
  const StatsLines lines = statsLines(session);
  std::string text = lines.last;
  text.append("\n").append(lines.session);
  out.write(dim(out.isTerminal() ? inertControls(text) : text));
  out.write('\n');
}

std::string referencesLines(const std::vector<Annotation>& annotations) {
  if (annotations.empty()) return {};
  std::string text = "\n";
  int number = 0;
  for (const Annotation& a : annotations) {
    text += '[';
    text += std::to_string(++number);
    text += "] ";
    if (!a.Citation.Title.empty()) text += a.Citation.Title + " - ";
    text += a.Citation.URL + "\n";
  }
  return text;
}

void printReferences(Output& out, const std::vector<Annotation>& annotations, bool asLinks) {
  if (!asLinks || !out.isTerminal() || annotations.empty()) {
    out.writeUntrusted(referencesLines(annotations));
    return;
  }
  std::string text = "\n";
  int number = 0;
  for (const Annotation& a : annotations) {
    text += '[';
    text += std::to_string(++number);
    text += "] ";
    if (!a.Citation.Title.empty()) text += inertControls(a.Citation.Title) + " - ";
    text += hyperlinked(inertControls(a.Citation.URL), a.Citation.URL) + "\n";
  }
  out.write(text);
}

std::string_view finishNote(std::string_view finishReason) {
  if (finishReason == "length") return "[cut short: the model reached its output limit]";
  if (finishReason == "content_filter") return "[stopped by the provider's content filter]";
  return {};
}

}  // namespace nusk
