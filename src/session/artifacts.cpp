#include "session/artifacts.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/columns.h"
#include "base/utf8.h"

namespace nusk {
namespace {

// Byte-wise matching: the fences are ASCII, and a body with invalid UTF-8 must still be matched
// whole ([\s\S] then means "any byte").
RE2::Options bytePatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// The tag admits "+", "#", "." and "-" beside word characters so that fences such as "c++", "c#"
// and "objective-c" open a block instead of being skipped (which would let their closing fence
// open the next block).
const RE2& codeBlockPattern() {
  static const RE2 pattern("```([\\w+#.\\-]*)\\n([\\s\\S]*?)```", bytePatternOptions());
  return pattern;
}

constexpr std::pair<std::string_view, std::string_view> kLanguageExtensions[] = {
    {"bash", ".sh"},     {"c", ".c"},       {"c++", ".cpp"},
    {"cpp", ".cpp"},     {"css", ".css"},   {"dockerfile", ".dockerfile"},
    {"go", ".go"},       {"h", ".h"},       {"hpp", ".hpp"},
    {"html", ".html"},   {"java", ".java"}, {"javascript", ".js"},
    {"js", ".js"},       {"json", ".json"}, {"kotlin", ".kt"},
    {"makefile", ".mk"}, {"python", ".py"}, {"py", ".py"},
    {"rs", ".rs"},       {"ruby", ".rb"},   {"rb", ".rb"},
    {"rust", ".rs"},     {"sh", ".sh"},     {"sql", ".sql"},
    {"swift", ".swift"}, {"ts", ".ts"},     {"typescript", ".ts"},
    {"xml", ".xml"},     {"yaml", ".yaml"}, {"yml", ".yaml"},
    {"zsh", ".sh"},
};
static_assert(std::size(kLanguageExtensions) == 31);

// The preview of an artifact's first line in the listing is at most this many bytes.
constexpr std::size_t kPreviewBytes = 48;

}  // namespace

std::vector<Artifact> extractArtifacts(std::string_view text, std::int64_t msgIndex, const Timestamp& timestamp) {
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

std::string_view extensionFor(std::string_view language) {
  for (const auto& [tag, extension] : kLanguageExtensions) {
    if (tag == language) return extension;
  }
  return ".txt";
}

std::string firstLine(std::string_view text) {
  std::string_view line = trimSpace(text);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string artifactsTable(const std::vector<Artifact>& artifacts) {
  if (artifacts.empty()) return "no artifacts\n";
  std::string rows;
  int number = 0;
  for (const Artifact& a : artifacts) {
    const auto lines = std::count(a.Content.begin(), a.Content.end(), '\n') + 1;
    std::string preview = firstLine(a.Content);
    if (preview.size() > kPreviewBytes) preview.resize(kPreviewBytes);
    rows += '[' + std::to_string(++number) + "]\t";
    rows += a.Language + " \u00b7 " + std::to_string(lines) + " lines\t";
    rows += timeOfDay(a.Timestamp) + '\t';
    rows += preview + '\n';
  }
  return alignColumns(rows, 2);
}

}  // namespace nusk
