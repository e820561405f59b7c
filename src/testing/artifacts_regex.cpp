#include "testing/artifacts_regex.h"

#include <re2/re2.h>

#include "base/numbers.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace nusk::testing {
namespace {

// Byte-wise matching: the fences are ASCII, and a body with invalid UTF-8 must still be matched
// whole ([\s\S] then means "any byte").
const RE2& codeBlockPattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2("```([\\w+#.\\-]*)\\n([\\s\\S]*?)```", options);
  }();
  return pattern;
}

std::string describe(const std::vector<Artifact>& artifacts) {
  std::string out;
  for (const Artifact& a : artifacts) out += "[" + quote(a.Language) + " " + quote(a.Content) + "]";
  return out.empty() ? "none" : out;
}

}  // namespace

std::vector<Artifact> extractArtifactsWithRegex(std::string_view text, std::int64_t msgIndex,
                                                const Timestamp& timestamp) {
  std::vector<Artifact> artifacts;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece tag;
  re2::StringPiece body;
  while (RE2::FindAndConsume(&input, codeBlockPattern(), &tag, &body)) {
    const std::string_view content = trimSpace(std::string_view(body.data(), body.size()));
    if (content.empty()) continue;
    Artifact artifact;
    artifact.Language = tag.empty() ? "text" : std::string(tag.data(), tag.size());
    artifact.Content = std::string(content);
    artifact.Timestamp = timestamp;
    artifact.MsgIndex = msgIndex;
    artifacts.push_back(std::move(artifact));
  }
  return artifacts;
}

std::string artifactDifferenceFromRegex(std::string_view text) {
  const std::vector<Artifact> scanned = extractArtifacts(text, 0, Timestamp{});
  const std::vector<Artifact> matched = extractArtifactsWithRegex(text, 0, Timestamp{});
  bool same = scanned.size() == matched.size();
  for (std::size_t i = 0; same && i < scanned.size(); ++i) {
    same = scanned[i].Language == matched[i].Language && scanned[i].Content == matched[i].Content;
  }
  if (same) return {};
  return "the scan finds " + describe(scanned) + ", the expression " + describe(matched);
}

}  // namespace nusk::testing
