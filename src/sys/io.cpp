#include "sys/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "sys/unique_fd.h"

namespace nusk {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string systemErrorText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error systemError(std::string_view what, std::string_view path, int errnum) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += systemErrorText(errnum);
  return Error::failed(std::move(text));
}

Error systemError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += systemErrorText(errnum);
  return Error::failed(std::move(text));
}

namespace {

// Opens a file to be read to its end. Only regular files qualify (a directory fails later in
// read() with the system's own text): a FIFO without a writer or an endless device must not
// stop the program, so the open itself does not block.
Result<UniqueFd> openForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.isOpen()) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Error::failed("read " + path + ": not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Status writeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.isOpen()) return systemError("open", path, errno);
  if (!writeAll(fd.get(), bytes)) return systemError("write", path, errno);
  if (fd.close() != 0) return systemError("close", path, errno);
  return ok();
}

Result<std::string> readToEnd(int fd, const std::string& pathForErrors, std::size_t headroom) {
  std::string content;
  // Room made once: text grown piece by piece would be copied several times into new memory.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) content.reserve(static_cast<std::size_t>(st.st_size - at) + headroom);
  }
  char buf[65536];
  while (true) {
    // Read straight into the string when its capacity allows, else through the stack buffer.
    std::size_t room = content.capacity() - content.size();
    ssize_t n;
    if (room >= sizeof buf) {
      std::size_t old = content.size();
      content.resize(content.capacity());
      n = ::read(fd, content.data() + old, room);
      content.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    } else {
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) content.append(buf, static_cast<std::size_t>(n));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", pathForErrors, errno);
    }
  }
  return content;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t headroom) {
  Result<UniqueFd> opened = openForReading(path);
  if (!opened) return opened.error();
  return readToEnd(opened->get(), path, headroom);
}

Status readInPieces(int fd, const std::string& pathForErrors, const std::function<bool(std::string_view)>& onPiece) {
  constexpr std::size_t kPieceBytes = 65536;
  const auto buf = std::make_unique<char[]>(kPieceBytes);
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kPieceBytes);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", pathForErrors, errno);
    }
    if (!onPiece(std::string_view(buf.get(), static_cast<std::size_t>(n)))) break;
  }
  return ok();
}

Status readFileInPieces(const std::string& path, const std::function<bool(std::string_view)>& onPiece,
                        UniqueFd* keepOpen) {
  Result<UniqueFd> opened = openForReading(path);
  if (!opened) return opened.error();
  if (Status read = readInPieces(opened->get(), path, onPiece); !read) return read;
  if (keepOpen) *keepOpen = std::move(*opened);
  return ok();
}

Result<FileStamp> fileStamp(int fd, const std::string& pathForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("stat", pathForErrors, errno);
  return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   st.st_mtim.tv_nsec};
}

Result<std::size_t> readAt(int fd, std::uint64_t offset, char* buffer, std::size_t size,
                           const std::string& pathForErrors) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", pathForErrors, errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<ShortLines> readWithoutLongLines(int fd, const std::string& pathForErrors, std::size_t maxLine) {
  ShortLines lines;
  std::string& text = lines.text;
  // Room for the whole file up to a bound: a file of one huge line must not be given room for it.
  constexpr std::size_t kMostRoom = 64u << 20;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) text.reserve(std::min(static_cast<std::size_t>(st.st_size - at), kMostRoom));
  }
  std::size_t lineStart = 0;  // where the line being read starts in `text`
  bool skipping = false;      // inside a line that is too long: its bytes are dropped
  char last = '\n';
  Status read = readInPieces(fd, pathForErrors, [&](std::string_view piece) {
    lines.bytes += piece.size();
    last = piece.back();
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      if (skipping) {
        if (nl == std::string_view::npos) return true;
        skipping = false;
        piece.remove_prefix(nl + 1);
        continue;
      }
      const std::size_t take = nl == std::string_view::npos ? piece.size() : nl;
      if (text.size() - lineStart + take > maxLine) {
        text.resize(lineStart);
        ++lines.skipped;
        skipping = true;
        continue;  // the rest of this piece is looked at as part of the long line
      }
      if (nl == std::string_view::npos) {
        text.append(piece);
        return true;
      }
      text.append(piece.substr(0, nl + 1));
      lineStart = text.size();
      piece.remove_prefix(nl + 1);
    }
    return true;
  });
  if (!read) return read.error();
  lines.endsInLineFeed = last == '\n';
  return lines;
}

Result<ShortLines> readFileWithoutLongLines(const std::string& path, std::size_t maxLine) {
  Result<UniqueFd> opened = openForReading(path);
  if (!opened) return opened.error();
  return readWithoutLongLines(opened->get(), path, maxLine);
}

Status copyFileStart(int from, std::uint64_t length, int to, const std::string& fromPath, const std::string& toPath) {
  auto readFailed = [&](int errnum) { return systemError("read", fromPath, errnum); };
  auto writeFailed = [&](int errnum) { return systemError("write", toPath, errnum); };
  auto shorter = [&] { return Error::failed("read " + fromPath + ": the file is shorter than when it was read"); };
  off_t at = 0;
  bool kernelCopies = true;
  while (static_cast<std::uint64_t>(at) < length) {
    const std::uint64_t left = length - static_cast<std::uint64_t>(at);
    if (kernelCopies) {
      const ssize_t n = ::copy_file_range(from, &at, to, nullptr,
                                          static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
      if (n > 0) continue;
      if (n == 0) return shorter();
      if (errno == EINTR) continue;
      // Not between these two files (other file systems on older kernels, special files): by hand.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        return errno == EIO || errno == EISDIR ? readFailed(errno) : writeFailed(errno);
      }
      kernelCopies = false;
    }
    char buf[65536];
    const ssize_t n = ::pread(from, buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return readFailed(errno);
    if (n == 0) return shorter();
    if (!writeAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) return writeFailed(errno);
    at += n;
  }
  return ok();
}

Result<std::vector<std::string>> directoryEntries(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return systemError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(handle);
  if (err != 0) return systemError("read", dir, err);
  return names;
}

Result<std::string> readStandardInput() {
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read standard input", errno);
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
}

bool isCharDevice(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<bool> isDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::failed(systemErrorText(errno));
  return S_ISDIR(st.st_mode);
}

Status checkWritablePath(const std::string& path) {
  auto refused = [&path](int err) { return systemError("open", path, err); };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return refused(EISDIR);
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return refused(errno);
    return ok();
  }
  if (errno != ENOENT) return refused(errno);
  // A new file: its folder must exist and let a file be made in it.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(dir.c_str(), &st) != 0) return refused(errno);
  if (!S_ISDIR(st.st_mode)) return refused(ENOTDIR);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
  return ok();
}

}  // namespace nusk
