#include "shell/history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "sys/io.h"
#include "sys/private_files.h"
#include "sys/replace_file.h"

namespace nusk {
namespace {

// The lines of `content`; a last line without "\n" counts too.
std::vector<std::string_view> splitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    lines.push_back(content.substr(0, nl));
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return lines;
}

std::string parentDirectory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only a regular file holds a history: a FIFO or a device would stop the program at its read.
Status checkRegular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::failed("open " + path + ": not a regular file");
  return ok();
}

}  // namespace

std::string encodeHistoryEntry(std::string_view entry) {
  std::string line;
  line.reserve(entry.size());
  for (char c : entry) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  return line;
}

std::string decodeHistoryEntry(std::string_view line) {
  std::string entry;
  entry.reserve(line.size());
  // Whole stretches between backslashes at a time: most lines have none.
  std::size_t i = 0;
  while (true) {
    const std::size_t slash = line.find('\\', i);
    entry.append(line.substr(i, slash - i));
    if (slash == std::string_view::npos) return entry;
    if (slash + 1 < line.size() && (line[slash + 1] == 'n' || line[slash + 1] == '\\')) {
      entry += line[slash + 1] == 'n' ? '\n' : '\\';
      i = slash + 2;
    } else {
      entry += '\\';
      i = slash + 1;
    }
  }
}

std::string historyFilePath(const std::optional<std::string>& named) {
  if (named) return *named;
  const std::string dir = stateDirectory();
  return dir.empty() ? std::string() : dir + "/history";
}

HistoryPlace historyFilePlace(const std::optional<std::string>& named) {
  return named ? HistoryPlace::NamedByUser : HistoryPlace::StateFolder;
}

HistoryFile::HistoryFile(std::string path, std::size_t limit, HistoryPlace place)
    : path_(std::move(path)), limit_(limit), place_(place) {}

int HistoryFile::openFlags() const {
  // Opening never waits (a FIFO); in the state folder a link is never followed.
  return O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | (place_ == HistoryPlace::StateFolder ? O_NOFOLLOW : 0);
}

Error HistoryFile::fail(Error error) {
  failed_ = true;
  failure_ = error.message;
  return error;
}

Result<std::vector<std::string>> HistoryFile::load() {
  std::vector<std::string> entries;
  if (Status loaded = loadEach([&entries](std::string_view entry) { entries.emplace_back(entry); }); !loaded) {
    return loaded.error();
  }
  return entries;
}

Status HistoryFile::loadEach(const std::function<void(std::string_view)>& take) {
  if (Status read = readEntries(); !read) return read;
  takeEntries(take);
  return ok();
}

Status HistoryFile::open() {
  opened_.close();
  if (!isOn()) return ok();
  const std::string dir = parentDirectory(path_);
  if (!dir.empty()) {
    if (Status made = makePrivateDirectory(dir); !made) return fail(made.error());
  }
  // What a killed trim left behind: in the state folder any temporary file, in a folder the user
  // named only this file's.
  if (place_ == HistoryPlace::StateFolder) {
    if (Status safe = checkPrivateFolder(dir); !safe) return fail(safe.error());
    removeStaleTemporaries(dir);
  } else {
    removeStaleTemporaries(dir.empty() ? "." : dir, baseName(path_));
  }
  UniqueFd file(::open(path_.c_str(), openFlags(), 0600));
  if (!file.isOpen()) return fail(systemError("open", path_, errno));
  if (Status regular = checkRegular(file.get(), path_); !regular) return fail(regular.error());
  // The lock is tried now, so that a file system without locks is said now too, and given back:
  // held until the read, it would stall another nusk's additions for as long as this one is
  // stopped before it reads (a suspended process, a terminal that does not take output).
  if (Status locked = lockShared(file.get()); !locked) return locked;
  (void)::flock(file.get(), LOCK_UN);
  opened_ = std::move(file);
  return ok();
}

Status HistoryFile::lockShared(int fd) {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return fail(systemError("lock", path_, errno));
  }
  return ok();
}

Status HistoryFile::readEntries() {
  content_.clear();
  lines_.clear();
  if (!isOn()) return ok();
  if (!opened_.isOpen()) {
    if (Status opened = open(); !opened) return opened;
  }
  const UniqueFd file = std::move(opened_);  // closed, and so unlocked, once read
  if (Status locked = lockShared(file.get()); !locked) return locked;
  Result<ShortLines> content = readWithoutLongLines(file.get(), path_, kHistoryLineBytes);
  if (!content) return fail(content.error());
  content_ = std::move(content->text);
  lines_ = splitLines(content_);
  // A last line without its "\n" (a crash while it was written) is ended before the next entry.
  knownSize_ = content->endsInLineFeed ? static_cast<off_t>(content->bytes) : -1;
  knownLines_ = lines_.size() + content->skipped;
  lines_.erase(lines_.begin(),
               lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - std::min(lines_.size(), limit_)));
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->empty()) continue;
    previous_ = decodeHistoryEntry(*it);  // the entry an equal next one is not added after
    break;
  }
  return ok();
}

void HistoryFile::takeEntries(const std::function<void(std::string_view)>& take) {
  std::string decoded;  // an entry with an escape in its line; the others are their lines
  for (std::string_view line : lines_) {
    if (line.empty()) continue;
    if (line.find('\\') == std::string_view::npos) {
      take(line);
    } else {
      decoded = decodeHistoryEntry(line);
      take(decoded);
    }
  }
  lines_ = {};
  content_ = {};
}

Status HistoryFile::add(std::string_view entry) {
  if (!isOn() || entry.empty() || entry.front() == ' ' || entry == previous_) return ok();
  std::string encoded = encodeHistoryEntry(entry);
  if (encoded.size() > kHistoryLineBytes) return ok();
  previous_ = std::string(entry);
  Result<Lock> locked = lockFile(path_, openFlags() | O_APPEND, 0600, LockWait::Wait);
  if (!locked) return fail(locked.error());
  const int fd = locked->fd();
  if (Status regular = checkRegular(fd, path_); !regular) return fail(regular.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError("stat", path_, errno));

  std::string line;
  if (st.st_size != knownSize_) {
    // Another process wrote to the file (or this is the first addition): count its lines again,
    // and end a last line that lacks its "\n".
    // Counted piece by piece, so that a huge line is never held.
    std::size_t lineFeeds = 0;
    char last = '\n';
    Status counted = readInPieces(fd, path_, [&](std::string_view piece) {
      lineFeeds += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
      last = piece.back();
      return true;
    });
    if (!counted) return fail(counted.error());
    knownLines_ = lineFeeds + (last != '\n');
    if (last != '\n') line += '\n';
  }
  line += encoded;
  line += '\n';
  if (!writeAll(fd, line)) return fail(systemError("write", path_, errno));
  knownSize_ = st.st_size + static_cast<off_t>(line.size());
  ++knownLines_;
  if (knownLines_ <= limit_) return ok();

  // Cut to the newest entries: a new file replaces the old one while this holds the old one's
  // lock; a process waiting for that lock then opens the new file (see lockFile).
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(systemError("seek", path_, errno));
  // Lines too long to read back are left out of the new file.
  Result<ShortLines> content = readWithoutLongLines(fd, path_, kHistoryLineBytes);
  if (!content) return fail(content.error());
  const std::vector<std::string_view> lines = splitLines(content->text);
  std::string kept;
  for (std::size_t i = lines.size() - std::min(lines.size(), limit_); i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept += '\n';
  }
  if (Status replaced = replaceFile(path_, kept, 0600); !replaced) return fail(replaced.error());
  knownSize_ = static_cast<off_t>(kept.size());
  knownLines_ = std::min(lines.size(), limit_);
  return ok();
}

}  // namespace nusk
