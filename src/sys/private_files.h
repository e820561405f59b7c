// Files the program keeps for the user beside the work it does: the state directory, files held
// under an exclusive lock, durable appends. The files are private (0600 in 0700 directories).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace nusk {

// The program's folder of one XDG kind: "$VARIABLE/nusk" when `variable` holds an absolute path
// (a relative one is ignored, as the XDG rules say), else "$HOME/UNDERHOME/nusk"; empty when
// neither gives one. `lookup` reads the environment. Nothing is created.
using EnvironmentLookup = std::function<const char*(const char*)>;
std::string userFolder(const char* variable, std::string_view underHome, const EnvironmentLookup& lookup);
std::string userFolder(const char* variable, std::string_view underHome);

// The program's state directory: userFolder("XDG_STATE_HOME", ".local/state").
std::string stateDirectory();

// Creates `dir` and any missing parent with mode 0700 (less the umask); an existing directory is
// left as it is. Errors name the directory that could not be made ("mkdir DIR: permission denied").
Status makePrivateDirectory(const std::string& dir);

// Whether the existing folder `dir` may hold the user's files, as ssh judges ~/.ssh: owned by the
// user, writable by nobody else, in a parent that others cannot write to unless it is sticky.
// The error says why not ("unsafe folder DIR: writable by group or others", "unsafe folder DIR:
// owned by another user", "unsafe folder DIR: PARENT is writable by others and not sticky").
Status checkPrivateFolder(const std::string& dir);

enum class LockWait { Wait, DontWait };

// An exclusive `flock` on an open file, held until the Lock (or the descriptor taken from it)
// goes. A Lock that is not held owns no descriptor: another one held the file.
class Lock {
 public:
  Lock() = default;
  explicit Lock(UniqueFd file) : file_(std::move(file)) {}

  bool held() const { return file_.isOpen(); }
  int fd() const { return file_.get(); }
  // The locked descriptor, for a holder that keeps the file open past this Lock.
  UniqueFd release() { return std::move(file_); }

 private:
  UniqueFd file_;
};

// Opens `path` (open(2) `flags`; new files get `mode`) and takes an exclusive `flock` on it. With
// DontWait, a Lock that is not held when another descriptor holds the lock. With Wait, the lock is
// taken on the file that is at `path` once it is granted: a file replaced while this waited is
// opened again.
Result<Lock> lockFile(const std::string& path, int flags, mode_t mode, LockWait wait);

// True when another descriptor holds a lock on the file at `path` (taken and given back at once).
bool isLockedElsewhere(const std::string& path);

// What a new file holds: the first `copyLength` bytes of the file of `copyFrom` (nothing when it is
// negative), then `bytes`.
struct NewFileContent {
  int copyFrom = -1;
  std::uint64_t copyLength = 0;
  std::string_view bytes;
  std::string copyFromPath;  // for errors

  static NewFileContent of(std::string_view bytes) { return {-1, 0, bytes, {}}; }
};

// Writes `content` to a new locked file (0600, a temporary file "DIR/.new.nusk-XXXXXX" until
// then) in the existing directory `dir`, flushes it, and only then gives it a name: the first of
// nameFor(1), nameFor(2)... that is not taken, so the file never shows under its name
// incomplete. The file stays open for appending and locked.
struct CreatedFile {
  UniqueFd file;
  std::string name;
};
Result<CreatedFile> writeUnderFreeName(const std::string& dir, const std::function<std::string(int)>& nameFor,
                                       const NewFileContent& content);

// Cuts the file of `fd` to `size` bytes, then ends it with "\n" unless it is empty or already
// ends so, so that what is appended next starts a line of its own.
Status cutToLine(int fd, std::uint64_t size, const std::string& pathForErrors);

// Appends `bytes` to the file of `fd` (opened with O_APPEND) in one write and flushes the file to
// the disk. When that fails the file is cut back to the size it had, so that no part of `bytes`
// stays.
Status appendDurably(int fd, std::string_view bytes, const std::string& pathForErrors);

}  // namespace nusk
