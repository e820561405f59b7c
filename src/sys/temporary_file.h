// A temporary file that is removed when its owner goes away.
#pragma once

#include <string>

#include "base/result.h"

namespace nusk {

class TemporaryFile {
 public:
  // Creates a new empty file "<prefix><random><suffix>" (mode 0600) in the temporary directory
  // ($TMPDIR, else /tmp).
  static Result<TemporaryFile> create(const std::string& prefix, const std::string& suffix);

  ~TemporaryFile();
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

}  // namespace nusk
