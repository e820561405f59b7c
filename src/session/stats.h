// The text shown after a reply: the statistics lines, the numbered list of cited sources, and the
// note on a reply that did not end by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/messages.h"
#include "term/output.h"

namespace nusk {

class Session;

// What the "last" line shows: the last request's figures, then its optional endings, each shown
// only when given and always in this order: "  via MODEL", "  cached N", "  searches N".
struct LastRequestLine {
  std::int64_t in = 0;
  std::int64_t out = 0;
  double cost = 0;
  std::chrono::nanoseconds duration{0};
  std::string via{};                       // the model the automatic router picked; empty: none
  std::optional<std::int64_t> cached{};    // prompt tokens read from the service's cache
  std::optional<std::int64_t> searches{};  // web searches made for the reply
};

// "last:    in 1,234  out 56  $0.0123  1.5s" and the endings given, the counts grouped as "in".
std::string lastRequestLine(const LastRequestLine& line);

struct StatsLines {
  std::string last;     // "last:    in 1,234  out 56  $0.0123  1.5s" (+ "  via MODEL" for the router)
  std::string session;  // "session: in 5,000  out 700  $0.0500  3 reqs  ctx 5,700/1,000,000 (1%)"
};

StatsLines statsLines(const Session& session);

// "[context 82% full: 164,000 of 200,000 tokens]" when the last request's prompt and completion
// passed 80% of the model's context; empty otherwise, and for a model whose context is not known.
std::string contextLine(const Session& session);

// Both lines, dimmed: "\x1b[2m" LAST "\n" SESSION "\x1b[0m\n".
// Then the context line, dimmed on a line of its own, when there is one.
void printStats(Output& out, const Session& session);

// Empty for no citations; otherwise "\n" then "[N] TITLE - URL\n" (or "[N] URL\n" without a title).
std::string referencesLines(const std::vector<Annotation>& annotations);

// With `asLinks`, on a terminal each URL is a terminal hyperlink (OSC 8) to itself, unless it holds
// what may not go into an escape sequence.
void printReferences(Output& out, const std::vector<Annotation>& annotations, bool asLinks = false);

// For the finish reason of a reply: "length" gives "[cut short: the model reached its output
// limit]", "content_filter" "[stopped by the provider's content filter]", anything else nothing.
std::string_view finishNote(std::string_view finishReason);

}  // namespace nusk
