#include "session/conversation_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/columns.h"
#include "base/utf8.h"
#include "session/kept_conversations.h"
#include "session/load_session.h"
#include "session/record_line.h"
#include "session/session_files.h"
#include "sys/io.h"
#include "term/output.h"

namespace nusk {
namespace {

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowered);
  return out;
}

struct Candidate {
  std::string path;
  std::string file;
  bool kept = false;
  std::int64_t written = 0;
};

void addFile(std::vector<Candidate>& files, const std::string& dir, const std::string& name, bool kept) {
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_size) > kSearchedFileBytes) return;
  files.push_back({path, name, kept, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
}

// The text of a record's content as a search reads it: a string as it is, other content as a
// rebuilt transcript shows it.
std::string recordText(std::optional<nlohmann::json>& content) {
  if (!content) return {};
  if (content->is_string()) return std::move(content->get_ref<std::string&>());
  return messageDisplayContent(MessageContent(std::in_place_type<JsonContent>, std::move(*content)));
}

// The first line of `text` that holds a word (of any letter case), or the first line.
std::string matchingLine(std::string_view text, const std::vector<std::string>& words) {
  const std::string lower = lowerAscii(text);
  std::size_t at = std::string::npos;
  for (const std::string& word : words) at = std::min(at, lower.find(lowerAscii(word)));
  if (at == std::string::npos) at = 0;
  const std::size_t begin = text.rfind('\n', at) == std::string_view::npos ? 0 : text.rfind('\n', at) + 1;
  const std::size_t end = text.find('\n', at);
  return std::string(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

std::string localTime(std::int64_t nanoseconds) {
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace

std::vector<std::string> searchWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool holdsAllWords(std::string_view text, const std::vector<std::string>& words) {
  const auto same = [](char a, char b) { return lowered(a) == lowered(b); };
  return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end();
  });
}

std::vector<SearchHit> searchConversations(const std::string& keptDir, const std::string& sessionDir,
                                           const std::vector<std::string>& words, std::size_t limit,
                                           const CancelToken& cancel) {
  std::vector<Candidate> files;
  if (!keptDir.empty()) {
    if (Result<std::vector<std::string>> entries = directoryEntries(keptDir)) {
      for (const std::string& name : *entries) {
        if (isKeptFileName(name)) addFile(files, keptDir, name, true);
      }
    }
  }
  for (const std::string& name : listSessionNames(sessionDir)) addFile(files, sessionDir, name + ".jsonl", false);
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.written != b.written ? a.written > b.written : a.path > b.path;
  });
  std::vector<SearchHit> hits;
  for (const Candidate& file : files) {
    if (hits.size() >= limit || cancel.isCancelled()) break;
    std::vector<std::string> found;  // this file's matching lines, oldest first
    CutLastLine cut;
    (void)readSessionRecordsEach(file.path, &cut, nullptr, [&](sessionRecord&& record) {
      if (record.Role == "system") return;
      const std::string text = recordText(record.Content);
      if (holdsAllWords(text, words)) found.push_back(matchingLine(text, words));
    });
    if (found.empty()) continue;
    std::string title = file.file;
    if (file.kept) {
      if (std::optional<ConversationData> data = readConversationData(keptDir, file.file);
          data && !data->title.empty()) {
        title = data->title;
      }
    }
    for (auto line = found.rbegin(); line != found.rend() && hits.size() < limit; ++line) {
      hits.push_back({file.path, file.kept, file.file, file.written, title, std::move(*line)});
    }
  }
  return hits;
}

std::string searchListing(const std::vector<SearchHit>& hits, const std::vector<std::string>& words, std::size_t width,
                          bool inert, bool bold) {
  auto oneCell = [](std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
    return text;
  };
  std::string cells;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    std::string title = oneCell(hits[i].title);
    std::string line = oneCell(hits[i].line);
    // Cut first, so that no bold is left open by the cut.
    std::size_t room = width > 40 ? width - 40 : 20;
    std::size_t chars = 0;
    std::size_t end = 0;
    while (end < line.size() && chars < room) {
      end += decodeUtf8(std::string_view(line).substr(end)).size;
      ++chars;
    }
    line.resize(end);
    if (inert) {
      title = inertControls(title);
      line = inertControls(line);
    }
    std::string shown;
    if (bold) {
      const std::string lower = lowerAscii(line);
      std::vector<bool> marked(line.size(), false);
      for (const std::string& word : words) {
        const std::string needle = lowerAscii(word);
        for (std::size_t at = lower.find(needle); !needle.empty() && at != std::string::npos;
             at = lower.find(needle, at + needle.size())) {
          std::fill(marked.begin() + static_cast<std::ptrdiff_t>(at),
                    marked.begin() + static_cast<std::ptrdiff_t>(at + needle.size()), true);
        }
      }
      for (std::size_t k = 0; k < line.size(); ++k) {
        if (marked[k] && (k == 0 || !marked[k - 1])) shown += "\x1b[1m";
        shown += line[k];
        if (marked[k] && (k + 1 == line.size() || !marked[k + 1])) shown += "\x1b[22m";
      }
    } else {
      shown = line;
    }
    cells.append(std::to_string(i + 1)).append("\t").append(localTime(hits[i].written)).append("\t");
    cells.append(title).append("\t").append(shown).append("\n");
  }
  return alignColumns(cells, 2);
}

}  // namespace nusk
