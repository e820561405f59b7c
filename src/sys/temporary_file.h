// A temporary file, in a private folder of its own, removed with that folder when its owner goes
// away.
#pragma once

#include <string>

#include "base/result.h"

namespace nusk {

class TemporaryFile {
 public:
  // Creates a new folder "nusk-<random>" (mode 0700) in the temporary directory ($TMPDIR, else
  // /tmp) and in it a new empty file "<prefix><random><suffix>" (mode 0600). Nobody else can put
  // anything in its place, whatever a program does with the file (editors often write a new file
  // and rename it over the old one).
  static Result<TemporaryFile> create(const std::string& prefix, const std::string& suffix);

  // Removes the file, anything else put in its folder, and the folder.
  ~TemporaryFile();
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  TemporaryFile(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  void remove() noexcept;

  std::string dir_;  // empty once moved from
  std::string path_;
};

}  // namespace nusk
