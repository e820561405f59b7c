#include "session/artifacts.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "base/columns.h"
#include "base/utf8.h"
#include "term/output.h"

namespace nusk {
namespace {

// A fence's tag: ASCII letters, digits and "_", and also "+", "#", "." and "-" so that fences such as
// "c++", "c#" and "objective-c" open a block instead of being skipped (which would let their
// closing fence open the next block).
bool isTagByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '#' || c == '.' || c == '-';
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

// A block opens at the first "```" that a tag and a line break follow, and ends at the next "```"
// after that line break; the search goes on after the block. Bytes are bytes: a body holding
// invalid UTF-8 is taken whole.
std::vector<Artifact> extractArtifacts(std::string_view text, std::int64_t msgIndex, const Timestamp& timestamp) {
  constexpr std::string_view kFence = "```";
  std::vector<Artifact> artifacts;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = text.find(kFence, from);
    if (open == std::string_view::npos) break;
    std::size_t tagEnd = open + kFence.size();
    while (tagEnd < text.size() && isTagByte(text[tagEnd])) ++tagEnd;
    if (tagEnd == text.size() || text[tagEnd] != '\n') {
      from = open + 1;
      continue;
    }
    // Without a closing fence here there is none after any later opening either.
    const std::size_t close = text.find(kFence, tagEnd + 1);
    if (close == std::string_view::npos) break;
    from = close + kFence.size();
    const std::string_view content = trimSpace(text.substr(tagEnd + 1, close - tagEnd - 1));
    if (content.empty()) continue;
    const std::string_view tag = text.substr(open + kFence.size(), tagEnd - open - kFence.size());
    Artifact& artifact = artifacts.emplace_back();
    artifact.Language = tag.empty() ? "text" : std::string(tag);
    artifact.Content = std::string(content);
    artifact.Timestamp = timestamp;
    artifact.MsgIndex = msgIndex;
  }
  return artifacts;
}

std::size_t artifactNumber(std::size_t count, std::string_view number) {
  long long index = 0;
  const char* begin = number.data();
  const char* end = number.data() + number.size();
  if (number.size() > 1 && number[0] == '+' && number[1] >= '0' && number[1] <= '9') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, index);
  if (ec != std::errc() || ptr != end || index < 1 || index > static_cast<long long>(count)) return 0;
  return static_cast<std::size_t>(index);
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

std::string artifactsTable(const std::vector<Artifact>& artifacts, bool inert) {
  if (artifacts.empty()) return "no artifacts\n";
  std::string rows;
  int number = 0;
  for (const Artifact& a : artifacts) {
    const auto lines = std::count(a.Content.begin(), a.Content.end(), '\n') + 1;
    std::string preview = firstLine(a.Content);
    std::string language = a.Language;
    if (preview.size() > kPreviewBytes) {
      std::size_t cut = kPreviewBytes;
      // Into a pipe the bytes are cut where they are; on a terminal the cut goes back to the start
      // of the character it would split, which would otherwise show as a raw byte.
      while (inert && cut > 0 && (static_cast<unsigned char>(preview[cut]) & 0xC0) == 0x80) --cut;
      preview.resize(cut);
    }
    if (inert) {
      preview = inertControls(preview);
      language = inertControls(language);
    }
    rows += '[' + std::to_string(++number) + "]\t";
    rows += language + " \u00b7 " + std::to_string(lines) + " lines\t";
    rows += timeOfDay(a.Timestamp) + '\t';
    rows += preview + '\n';
  }
  return alignColumns(rows, 2);
}

}  // namespace nusk
