// The text shown after a reply: the numbered list of cited sources.
#pragma once

#include <string>
#include <vector>

#include "service/messages.h"
#include "term/output.h"

namespace nusk {

// Empty for no citations; otherwise "\n" then "[N] TITLE - URL\n" (or "[N] URL\n" without a title).
std::string referencesLines(const std::vector<Annotation>& annotations);

void printReferences(Output& out, const std::vector<Annotation>& annotations);

}  // namespace nusk
