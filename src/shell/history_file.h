// The line history kept in a file between runs: one entry per line, newest last. Inside an entry
// a line feed is written as "\n" (backslash, n) and a backslash as "\\", so that an entry of
// several lines (a paste) stays one entry. Several processes may add to one file at once: each
// addition happens under an exclusive lock on the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace nusk {

// How many entries the line history holds, in memory and in its file.
inline constexpr std::size_t kHistoryEntries = 10000;
// The longest line of the file: a longer line is left out when the file is read, and an entry that
// would make one is not written. Far more than anyone types or pastes at a prompt.
inline constexpr std::size_t kHistoryLineBytes = 1u << 20;

// An entry as one line of the file (without its "\n"), and back. Decoding is lenient: a backslash
// before anything but "n" or "\" stays as it is.
std::string encodeHistoryEntry(std::string_view entry);
std::string decodeHistoryEntry(std::string_view line);

// The file the line history is kept in: `named` when the histfile setting names one (empty:
// none), else "history" in the state directory.
std::string historyFilePath(const std::optional<std::string>& named);

// Where the history file is: in nusk's state folder, which is checked (checkPrivateFolder) and
// where no link is followed, or at a path the user named, which may be a link to the file.
// Either way only a regular file (or a missing one, then made) is used.
enum class HistoryPlace { StateFolder, NamedByUser };

// NamedByUser when the histfile setting names a file.
HistoryPlace historyFilePlace(const std::optional<std::string>& named);

class HistoryFile {
 public:
  // `path` empty: no file, nothing is read or written.
  explicit HistoryFile(std::string path, std::size_t limit = kHistoryEntries,
                       HistoryPlace place = HistoryPlace::NamedByUser);

  // True while there is a file and it has not failed.
  bool isOn() const { return !path_.empty() && !failed_; }
  const std::string& path() const { return path_; }
  // The error that turned the file off, empty while it is on.
  const std::string& failure() const { return failure_; }

  // The newest `limit` entries, oldest first; the file (and its directory) is made when missing.
  // On an error the file is not used again and the error is returned.
  Result<std::vector<std::string>> load();
  // The same entries handed one by one to `take`, without a copy of each; the views last only
  // for the call.
  Status loadEach(const std::function<void(std::string_view)>& take);
  // loadEach in steps: the file is opened (the errors a user can cause found) first, read under a
  // shared lock next (opened then if it was not), and its entries are handed out later, their
  // text let go then.
  Status open();
  Status readEntries();
  void takeEntries(const std::function<void(std::string_view)>& take);

  // Adds an entry typed at the prompt, unless it starts with a space or equals the previous entry
  // (the last one added or loaded), or is longer than kHistoryLineBytes once encoded. The file is
  // cut to the newest `limit` entries when it holds more. On an error the file is not used again
  // and the error is returned.
  Status add(std::string_view entry);

 private:
  Error fail(Error error);
  Status lockShared(int fd);
  int openFlags() const;

  std::string path_;
  std::size_t limit_;
  HistoryPlace place_;
  bool failed_ = false;
  std::string failure_;
  std::string previous_;
  // The size of the file and its line count when this process last read or wrote it; another
  // process's additions show as a different size.
  off_t knownSize_ = -1;
  std::size_t knownLines_ = 0;
  // The file opened by open, until readEntries reads it.
  UniqueFd opened_;
  // What readEntries read, until takeEntries hands it out.
  std::string content_;
  std::vector<std::string_view> lines_;
};

}  // namespace nusk
