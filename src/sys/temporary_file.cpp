#include "sys/temporary_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sys/io.h"
#include "sys/unique_fd.h"

namespace nusk {

Result<TemporaryFile> TemporaryFile::create(const std::string& prefix, const std::string& suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir && *dir) ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  path += prefix + "XXXXXX" + suffix;
  UniqueFd fd(::mkstemps(path.data(), static_cast<int>(suffix.size())));
  if (!fd.isOpen()) return Error::failed("creating a temporary file: " + systemErrorText(errno));
  return TemporaryFile(std::move(path));
}

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

}  // namespace nusk
