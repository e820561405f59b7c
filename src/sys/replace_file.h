// Replacing a file's content without ever leaving it half written, and the temporary files that
// takes: each has a name only nusk makes, ".BASE.nusk-" and six random characters, and is held
// under an exclusive `flock` from its creation until it is renamed or removed, so that one left
// by a crash (marked, and not locked) can be told from one being written and removed.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace nusk {

// The marker every temporary file of nusk carries: ".BASE" + kTemporaryMarker + six characters.
inline constexpr std::string_view kTemporaryMarker = ".nusk-";

// True for a name made for a temporary file of `base` (".BASE.nusk-XXXXXX"); with `base` empty,
// for the temporary files of any base.
bool isTemporaryName(std::string_view name, std::string_view base = {});

// Removes the temporary files of `dir` that no process holds: with `base` empty every one (a
// folder of nusk's own), else only those of `base` (a folder of the user's, where nothing else
// is touched). A file is removed only while this holds its lock, so one being written stays.
void removeStaleTemporaries(const std::string& dir, std::string_view base = {});

// A new file beside `path`, written and flushed but not yet in place: commit() renames it over
// `path`; until then `path` is untouched, and the file is removed when its owner goes away.
class PreparedFile {
 public:
  PreparedFile() = default;
  ~PreparedFile();
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  // Errors as replaceFile's ("rename PATH: ...").
  Status commit();
  // As commit(), and the new file stays open and locked (flock, exclusive) for its caller, its
  // offset at its end and appending: a file only its lock holder writes to changes hands with no
  // moment unlocked.
  Result<UniqueFd> commitHeld();
  // The error commit() would certainly give now (a folder holds the name: "rename PATH: is a
  // directory"), for a caller that must know before it puts another file in place.
  Status checkCommit() const;

 private:
  friend Result<PreparedFile> prepareReplacement(const std::string& path, std::string_view bytes, unsigned mode);
  void abandon();

  std::string path_;
  std::string temporary_;  // empty once committed or abandoned
  UniqueFd lock_;          // held until the temporary name is gone
};

// Writes `bytes` to a new file beside `path` (0644 unless given, less the umask), flushed to the
// disk; errors as replaceFile's.
Result<PreparedFile> prepareReplacement(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Writes `bytes` to a new file beside `path` and renames it over `path`, so a reader sees either
// the old content whole or the new content whole, and a failure leaves the old file as it was.
// The new file gets the permissions `mode` (0644 unless given) less the umask; the directory must
// exist. Errors name `path` ("open DIR/x.txt: no such file or directory"), never the temporary name.
Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Creates a new file for reading and writing, "DIR/.BASE.nusk-XXXXXX" from `pattern` "DIR/.BASE.nusk-" (mode
// `mode` less the umask, never through a link), locked (see above); the name is written back into
// `pattern`. A descriptor that is not open, with errno set, on failure.
UniqueFd createTemporary(std::string& pattern, unsigned mode);

}  // namespace nusk
