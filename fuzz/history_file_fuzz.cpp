// The line history file: its content (the input after one byte that picks the entry limit) is
// written to a file and loaded; the entries must be the newest lines decoded one by one, as a plain
// reading of the format gives them. Every entry encodes to one line that decodes back to it, and
// an entry added (the whole input as one entry, line feeds and all) is loaded back after the rest.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/history_file.h"
#include "sys/io.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The format read one character at a time: "\n" and "\\" are escapes, any other backslash is itself.
std::string decodedPlainly(std::string_view line) {
  std::string entry;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == '\\')) {
      entry += line[++i] == 'n' ? '\n' : '\\';
    } else {
      entry += line[i];
    }
  }
  return entry;
}

// The lines of a file, a last one without its line feed included.
std::vector<std::string> linesOf(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t nl = content.find('\n', start);
    lines.emplace_back(content.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The entries of the newest `limit` lines, oldest first.
std::vector<std::string> entriesOf(const std::vector<std::string>& lines, std::size_t limit) {
  std::vector<std::string> entries;
  for (std::size_t i = lines.size() - std::min(lines.size(), limit); i < lines.size(); ++i) {
    if (!lines[i].empty()) entries.push_back(decodedPlainly(lines[i]));
  }
  return entries;
}

// A file in a directory of its own, removed when the process ends.
const std::string& historyPath() {
  static char dir[] = "/tmp/nusk-history-fuzz-XXXXXX";  // outlives every destructor
  static const std::string path = [] {
    if (!::mkdtemp(dir)) fail("no temporary directory");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    return std::string(dir) + "/history";
  }();
  return path;
}

void checkRoundTrip(const std::string& entry) {
  const std::string line = nusk::encodeHistoryEntry(entry);
  if (line.find('\n') != std::string::npos) fail("an encoded entry that is more than one line");
  if (nusk::decodeHistoryEntry(line) != entry) fail("an entry that does not decode back from its line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 1 + data[0] % 8;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& path = historyPath();
  if (!nusk::writeFile(path, content, 0600)) fail("cannot write the history file");

  const std::vector<std::string> lines = linesOf(content);
  for (const std::string& line : lines) {
    if (nusk::decodeHistoryEntry(line) != decodedPlainly(line)) fail("a line decoded otherwise than the format says");
  }
  const std::vector<std::string> expected = entriesOf(lines, limit);
  nusk::HistoryFile history(path, limit);
  nusk::Result<std::vector<std::string>> loaded = history.load();
  if (!loaded) fail(loaded.error().message.c_str());
  if (*loaded != expected) fail("loaded entries other than the newest lines decoded");
  for (const std::string& entry : *loaded) checkRoundTrip(entry);
  checkRoundTrip(content);

  // Not added: empty, starting with a space, or the same as the newest entry.
  const std::string& entry = content;
  const bool adds = !entry.empty() && entry.front() != ' ' && (expected.empty() || expected.back() != entry);
  if (nusk::Status added = history.add(entry); !added) fail(added.error().message.c_str());
  std::vector<std::string> after = lines;
  if (adds) after.push_back(nusk::encodeHistoryEntry(entry));
  nusk::HistoryFile reread(path, limit);
  loaded = reread.load();
  if (!loaded) fail(loaded.error().message.c_str());
  if (*loaded != entriesOf(after, limit)) fail("an added entry not loaded back after the others");
  return 0;
}
