#include "session/stats.h"

#include <cmath>

#include "base/numbers.h"
#include "models/catalogue.h"
#include "models/variants.h"
#include "session/session.h"
#include "term/markdown_writer.h"
#include "term/style.h"

namespace nusk {
namespace {

// The context size assumed for a model the catalogue does not know.
constexpr std::int64_t kDefaultContextLength = 1000000;

}  // namespace

std::string lastRequestLine(const LastRequestLine& line) {
  const double seconds = static_cast<double>(line.duration.count()) / 1e9;
  std::string text = "last:    in " + formatInt(line.in) + "  out " + formatInt(line.out) + "  $" +
                     formatFixed(line.cost, 4) + "  " + formatFixed(seconds, 1) + "s";
  if (!line.via.empty()) text += "  via " + line.via;
  if (line.cached) text += "  cached " + formatInt(*line.cached);
  if (line.searches) text += "  searches " + formatInt(*line.searches);
  return text;
}

StatsLines statsLines(const Session& session) {
  const Stats& s = session.Derived.Stats;
  const ModelInfo* model = findModel(session.Setup.Model);
  const std::int64_t context =
      model != nullptr && model->ContextLength > 0 ? model->ContextLength : kDefaultContextLength;
  const std::int64_t used = addTokens(s.SessionIn, s.SessionOut);
  const double share = 100.0 * static_cast<double>(used) / static_cast<double>(context);

  LastRequestLine last{s.LastIn, s.LastOut, s.LastCost, s.LastDuration};
  // Name the model the automatic router picked.
  if (session.Setup.Model == kDefaultModel && !s.LastModel.empty() && s.LastModel != kDefaultModel)
    last.via = s.LastModel;
  // Searches are counted for the requests that carried the web-search tool; a model that searches
  // by itself reports them too, but its line stays as it always was.
  if ((session.Setup.WebOn || modelAsksForWebSearch(session.Setup.Model)) && s.LastSearches > 0)
    last.searches = s.LastSearches;
  // Only when this program asked for caching: a provider that caches on its own is not told of.
  if (session.Setup.CacheOn && s.LastCached > 0) last.cached = s.LastCached;
  StatsLines lines;
  lines.last = lastRequestLine(last);
  lines.session = "session: in " + formatInt(s.SessionIn) + "  out " + formatInt(s.SessionOut) + "  $" +
                  formatFixed(s.SessionCost, 4) + "  " + std::to_string(s.SessionReqs) + " reqs  ctx " +
                  formatInt(used) + "/" + formatInt(context) + " (" + formatFixed(share, 0) + "%)";
  return lines;
}

std::string contextLine(const Session& session) {
  const std::int64_t context = contextOf(findModel(session.Setup.Model));
  if (context <= 0) return {};
  const std::int64_t used = addTokens(session.Derived.Stats.LastIn, session.Derived.Stats.LastOut);
  // Above 80%, a conversation is a few turns from what the model can take.
  const double share = 100.0 * static_cast<double>(used) / static_cast<double>(context);
  if (share <= 80) return {};
  return "[context " + formatFixed(std::floor(share), 0) + "% full: " + formatInt(used) + " of " + formatInt(context) +
         " tokens]";
}

void printStats(Output& out, const Session& session) {
  const StatsLines lines = statsLines(session);
  std::string text = lines.last;
  text.append("\n").append(lines.session);
  out.write(dim(out.isTerminal() ? inertControls(text) : text));
  out.write('\n');
  if (const std::string context = contextLine(session); !context.empty()) {
    out.write(dim(context));
    out.write('\n');
  }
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
