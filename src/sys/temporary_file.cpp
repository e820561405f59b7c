#include "sys/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "sys/io.h"
#include "sys/unique_fd.h"

namespace nusk {

Result<TemporaryFile> TemporaryFile::create(const std::string& prefix, const std::string& suffix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  if (dir.back() != '/') dir += '/';
  dir += "nusk-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return systemError("creating a temporary file", errno);
  std::string path = dir + "/" + prefix + "XXXXXX" + suffix;
  UniqueFd fd(::mkstemps(path.data(), static_cast<int>(suffix.size())));
  if (!fd.isOpen()) {
    const int err = errno;
    ::rmdir(dir.c_str());
    return systemError("creating a temporary file", err);
  }
  return TemporaryFile(std::move(dir), std::move(path));
}

void TemporaryFile::remove() noexcept {
  if (dir_.empty()) return;
  // The folder is this process's own: what an editor left in it (a backup, a swap file) goes too.
  // Nothing here allocates, so that a destructor cannot throw.
  if (DIR* folder = ::opendir(dir_.c_str())) {
    const int fd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::unlinkat(fd, entry->d_name, 0) != 0) ::unlinkat(fd, entry->d_name, AT_REMOVEDIR);
    }
    ::closedir(folder);
  }
  ::rmdir(dir_.c_str());
  dir_.clear();
  path_.clear();
}

TemporaryFile::~TemporaryFile() { remove(); }

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

}  // namespace nusk
