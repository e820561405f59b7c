// "/search WORDS": the messages of every kept conversation and of the sessions folder's record
// files that hold all the words, newest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/cancel.h"

namespace nusk {

// Files larger than this are left out of a search.
inline constexpr std::uint64_t kSearchedFileBytes = std::uint64_t{256} << 20;

struct SearchHit {
  std::string path;          // the file it is in
  bool kept = false;         // a kept conversation (else a session file)
  std::string file;          // its name in its folder
  std::int64_t written = 0;  // the file's last write, in nanoseconds since the epoch
  std::string title;         // the kept conversation's title, or the file's name
  std::string line;          // the first line of the message that holds a word
};

// The words of a search, split at white space.
std::vector<std::string> searchWords(std::string_view text);

// Whether `text` holds every one of `words`, letter case ignored (ASCII letters).
bool holdsAllWords(std::string_view text, const std::vector<std::string>& words);

// The messages of the kept files of `keptDir` and the record files "NAME.jsonl" of `sessionDir`
// that hold every word, newest first (files by last write, each file's later messages first), at
// most `limit`. A file whose first line is not a record, or larger than kSearchedFileBytes, is
// left out. Stops early, with what it found, once `cancel` is cancelled.
std::vector<SearchHit> searchConversations(const std::string& keptDir, const std::string& sessionDir,
                                           const std::vector<std::string>& words, std::size_t limit,
                                           const CancelToken& cancel);

// The lines "/search" prints: number, date of the file's last write ("YYYY-MM-DD HH:MM", local
// time), title or file name, and the matching line with each word bold (when `bold`), each cut to
// `width` characters; controls of the text made inert when `inert`.
std::string searchListing(const std::vector<SearchHit>& hits, const std::vector<std::string>& words, std::size_t width,
                          bool inert, bool bold);

}  // namespace nusk
