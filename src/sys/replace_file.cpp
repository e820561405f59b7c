#include "sys/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "sys/io.h"

namespace nusk {
namespace {

Error failure(std::string_view op, const std::string& path, int errnum) {
  return Error::failed(std::string(op) + " " + path + ": " + systemErrorText(errnum));
}

// A hidden name in the directory of `path`: "DIR/.BASE." and six random characters.
std::string temporaryName(const std::string& path, std::mt19937_64& random) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t slash = path.rfind('/');
  const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(0, baseStart) + "." + path.substr(baseStart) + ".";
  for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name;
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  std::mt19937_64 random(std::random_device{}());
  std::string temporary;
  int fd = -1;
  // O_EXCL with a fresh random name, as mkstemp does, but created with `mode` so that the umask
  // (or the directory's default ACL) applies exactly as for any new file.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporaryName(path, random);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) return failure("open", path, errno);
  }
  if (fd < 0) return failure("open", path, EEXIST);

  auto abandon = [&](std::string_view op, int errnum) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return failure(op, path, errnum);
  };
  if (!writeAll(fd, bytes)) return abandon("write", errno);
  // Flushed before the rename, so that a crash cannot leave an empty file under the old name.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  return ok();
}

}  // namespace nusk
