#include "sys/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "sys/io.h"

namespace nusk {
namespace {

constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomChars = 6;

bool isRandomPart(std::string_view part) {
  if (part.size() != kRandomChars) return false;
  for (char c : part) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

int flockRetrying(int fd, int operation) {
  while (true) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// True when `path` names, without following a link, the file open as `fd`.
bool namesFile(const std::string& path, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

bool isTemporaryName(std::string_view name, std::string_view base) {
  if (name.size() < 1 + kTemporaryMarker.size() + kRandomChars + 1 || name[0] != '.') return false;
  if (!isRandomPart(name.substr(name.size() - kRandomChars))) return false;
  name.remove_suffix(kRandomChars);
  if (!name.ends_with(kTemporaryMarker)) return false;
  name.remove_suffix(kTemporaryMarker.size());
  name.remove_prefix(1);
  return base.empty() ? !name.empty() : name == base;
}

void removeStaleTemporaries(const std::string& dir, std::string_view base) {
  Result<std::vector<std::string>> entries = directoryEntries(dir.empty() ? "." : dir);
  if (!entries) return;
  for (const std::string& name : *entries) {
    if (!isTemporaryName(name, base)) continue;
    const std::string path = (dir.empty() ? "." : dir) + "/" + name;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.isOpen()) continue;  // gone meanwhile, or not a file this opens
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Its writer holds the lock until the name is gone; a name still there while this holds the
    // lock was left by a process that ended before it was done.
    if (flockRetrying(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (namesFile(path, file.get())) ::unlink(path.c_str());
  }
}

UniqueFd createTemporary(std::string& pattern, unsigned mode) {
  std::mt19937_64 random(std::random_device{}());
  const std::string start = pattern;
  // O_EXCL with a fresh random name, as mkstemp does, but created with `mode` so that the umask
  // (or the directory's default ACL) applies exactly as for any new file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    pattern = start;
    for (std::size_t i = 0; i < kRandomChars; ++i) pattern += kChars[random() % (sizeof kChars - 1)];
    UniqueFd file(
        ::open(pattern.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
    if (!file.isOpen()) {
      if (errno == EEXIST) continue;
      return file;
    }
    const int fd = file.get();
    // Locked at once; a sweep that came between the open and the lock took the name away (or
    // holds it now): that file is left to it, and another name is made.
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      file = UniqueFd();
      if (err == EWOULDBLOCK) continue;
      ::unlink(pattern.c_str());  // a file system without locks: said as it is
      errno = err;
      return file;
    }
    if (namesFile(pattern, fd)) return file;
  }
  errno = EEXIST;
  return UniqueFd();
}

PreparedFile::~PreparedFile() { abandon(); }

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})), lock_(std::move(other.lock_)) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void PreparedFile::abandon() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  lock_.close();
}

Status PreparedFile::commit() {
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    abandon();
    return systemError("rename", path_, err);
  }
  temporary_.clear();
  lock_.close();
  return ok();
}

Result<UniqueFd> PreparedFile::commitHeld() {
  const int flags = ::fcntl(lock_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(lock_.get(), F_SETFL, flags | O_APPEND) != 0) {
    const int err = errno;
    abandon();
    return systemError("open", path_, err);
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    abandon();
    return systemError("rename", path_, err);
  }
  temporary_.clear();
  return std::move(lock_);
}

Status PreparedFile::checkCommit() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return systemError("rename", path_, EISDIR);
  return ok();
}

Result<PreparedFile> prepareReplacement(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::size_t slash = path.rfind('/');
  const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  std::string temporary = path.substr(0, baseStart) + "." + path.substr(baseStart) + std::string(kTemporaryMarker);
  UniqueFd fd = createTemporary(temporary, mode);
  if (!fd.isOpen()) return systemError("open", path, errno);
  PreparedFile prepared;
  prepared.path_ = path;
  prepared.temporary_ = temporary;
  // A second descriptor keeps the lock from the close below until the rename.
  prepared.lock_ = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!prepared.lock_.isOpen()) return systemError("open", path, errno);

  if (!writeAll(fd.get(), bytes)) return systemError("write", path, errno);
  // Flushed before the rename, so that a crash cannot leave an empty file under the old name.
  if (::fsync(fd.get()) != 0) return systemError("sync", path, errno);
  if (fd.close() != 0) return systemError("close", path, errno);
  return prepared;
}

Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  Result<PreparedFile> prepared = prepareReplacement(path, bytes, mode);
  if (!prepared) return prepared.error();
  return prepared->commit();
}

}  // namespace nusk
