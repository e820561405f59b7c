#include "sys/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/io.h"
#include "sys/replace_file.h"

namespace nusk {
namespace {

int flockRetrying(int fd, int operation) {
  while (true) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

std::string userFolder(const char* variable, std::string_view underHome, const EnvironmentLookup& lookup) {
  if (const char* xdg = lookup(variable); xdg && xdg[0] == '/') return std::string(xdg) + "/nusk";
  const char* home = lookup("HOME");
  if (home && *home) return std::string(home) + "/" + std::string(underHome) + "/nusk";
  return {};
}

std::string userFolder(const char* variable, std::string_view underHome) {
  return userFolder(variable, underHome, [](const char* name) { return std::getenv(name); });
}

std::string stateDirectory() { return userFolder("XDG_STATE_HOME", ".local/state"); }

Status makePrivateDirectory(const std::string& dir) {
  if (dir.empty()) return Error::failed("no directory");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return systemError("mkdir", dir, ENOTDIR);
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = makePrivateDirectory(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return systemError("mkdir", dir, errno);
  return ok();
}

Status checkPrivateFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return systemError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return systemError("stat", dir, ENOTDIR);
  if (st.st_uid != ::geteuid()) return Error::failed("unsafe folder " + dir + ": owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::failed("unsafe folder " + dir + ": writable by group or others");
  }
  const std::size_t slash = dir.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0) return systemError("stat", parent, errno);
  // Anyone could rename the folder away and put another in its place.
  if ((up.st_mode & S_IWOTH) != 0 && (up.st_mode & S_ISVTX) == 0) {
    return Error::failed("unsafe folder " + dir + ": " + parent + " is writable by others and not sticky");
  }
  return ok();
}

Result<Lock> lockFile(const std::string& path, int flags, mode_t mode, LockWait wait) {
  while (true) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return systemError("open", path, errno);
    UniqueFd file(fd);
    if (flockRetrying(fd, LOCK_EX | (wait == LockWait::DontWait ? LOCK_NB : 0)) != 0) {
      if (errno == EWOULDBLOCK) return Lock();
      return systemError("lock", path, errno);
    }
    if (wait == LockWait::DontWait) return Lock(std::move(file));
    // The lock belongs to the file this opened; when another process replaced the file at `path`
    // meanwhile, that other file is the one to lock.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return systemError("stat", path, errno);
    if (::stat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return systemError("stat", path, errno);
    }
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return Lock(std::move(file));
  }
}

bool isLockedElsewhere(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.isOpen()) return false;
  return flockRetrying(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Result<CreatedFile> writeUnderFreeName(const std::string& dir, const std::function<std::string(int)>& nameFor,
                                       const NewFileContent& content) {
  std::string temporary = dir + "/.new" + std::string(kTemporaryMarker);
  // Not opened for appending yet: the kernel copies only into a file that is not. Locked from
  // the start, as every temporary file.
  UniqueFd file = createTemporary(temporary, 0600);
  if (!file.isOpen()) return systemError("create a file in", dir, errno);
  const int fd = file.get();
  auto abandon = [&](std::string_view op, const std::string& target, int errnum) {
    ::unlink(temporary.c_str());
    return systemError(op, target, errnum);
  };
  if (content.copyFrom >= 0) {
    if (Status copied = copyFileStart(content.copyFrom, content.copyLength, fd, content.copyFromPath, temporary);
        !copied) {
      ::unlink(temporary.c_str());
      return copied.error();
    }
  }
  if (!writeAll(fd, content.bytes)) return abandon("write", temporary, errno);
  if (::fsync(fd) != 0) return abandon("write", temporary, errno);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND) != 0) return abandon("write", temporary, errno);
  for (int attempt = 1;; ++attempt) {
    const std::string name = nameFor(attempt);
    std::string path = dir;
    path += '/';
    path += name;
    if (::link(temporary.c_str(), path.c_str()) == 0) {
      ::unlink(temporary.c_str());
      // The new name itself survives a crash once the directory is flushed.
      if (const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.isOpen()) {
        (void)::fsync(folder.get());
      }
      return CreatedFile{std::move(file), name};
    }
    if (errno != EEXIST || attempt >= 1000) return abandon("create", path, errno);
  }
}

Status cutToLine(int fd, std::uint64_t size, const std::string& pathForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("stat", pathForErrors, errno);
  if (static_cast<std::uint64_t>(st.st_size) != size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return systemError("truncate", pathForErrors, errno);
  }
  if (size == 0) return ok();
  char last = 0;
  const ssize_t n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
  if (n < 0) return systemError("read", pathForErrors, errno);
  if (n == 1 && last != '\n') return appendDurably(fd, "\n", pathForErrors);
  if (static_cast<std::uint64_t>(st.st_size) != size && ::fsync(fd) != 0) {
    return systemError("sync", pathForErrors, errno);
  }
  return ok();
}

Status appendDurably(int fd, std::string_view bytes, const std::string& pathForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("stat", pathForErrors, errno);
  if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
    const int err = errno;
    (void)!::ftruncate(fd, st.st_size);
    return systemError("write", pathForErrors, err);
  }
  return ok();
}

}  // namespace nusk
