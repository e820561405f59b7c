// The index of kept conversations. Every summary read names a kept file under its own name; the
// line the writer makes of a summary reads back as that summary, and the lines of all of them as
// all of them; the "/resume" listing made of them is one line a conversation, none wider than
// asked, with no control character left when made inert.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "session/kept_conversations.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same(const nusk::KeptSummary& a, const nusk::KeptSummary& b) {
  return a.file == b.file && a.written == b.written && a.size == b.size && a.model == b.model &&
         a.messages == b.messages && a.firstPrompt == b.firstPrompt && a.terminal == b.terminal && a.title == b.title;
}

// Characters, counting the bytes that do not continue one (the text is valid UTF-8).
std::size_t charactersOf(std::string_view line) {
  std::size_t count = 0;
  for (char c : line) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t width = 20 + data[0];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::map<std::string, nusk::KeptSummary> index = nusk::decodeKeptIndex(content);

  std::string lines;
  std::vector<nusk::KeptSummary> listed;
  for (const auto& [name, summary] : index) {
    if (name != summary.file || !nusk::isKeptFileName(name)) fail("a summary under another name or of no kept file");
    const std::string line = nusk::keptIndexLine(summary);
    const std::map<std::string, nusk::KeptSummary> one = nusk::decodeKeptIndex(line);
    if (one.size() != 1 || !same(one.begin()->second, summary)) fail("a summary whose line reads otherwise");
    lines += line;
    listed.push_back(summary);
  }
  const std::map<std::string, nusk::KeptSummary> all = nusk::decodeKeptIndex(lines);
  if (all.size() != index.size()) fail("the written index holds another number of summaries");
  for (const auto& [name, summary] : all) {
    if (!same(summary, index.at(name))) fail("the written index reads otherwise");
  }

  const std::string listing = nusk::resumeListing(listed, width, true);
  std::size_t count = 0;
  std::string_view rest = listing;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) fail("a listing that does not end its last line");
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ++count;
    if (charactersOf(line) > width) fail("a listing line wider than asked");
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("a control character in an inert listing");
    }
  }
  if (count != listed.size()) fail("a listing with other than one line a conversation");
  return 0;
}
