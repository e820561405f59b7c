// The text shown after a reply: the statistics lines, the numbered list of cited sources, and the
// note on a reply that did not end by itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/messages.h"
#include "term/output.h"

namespace nusk {

class Session;

struct StatsLines {
  std::string last;     // "last:    in 1,234  out 56  $0.0123  1.5s" (+ "  via MODEL" for the router)
  std::string session;  // "session: in 5,000  out 700  $0.0500  3 reqs  ctx 5,700/1,000,000 (1%)"
};

StatsLines statsLines(const Session& session);

// Both lines, dimmed: "\x1b[2m" LAST "\n" SESSION "\x1b[0m\n".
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
