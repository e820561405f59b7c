// Test support: a temporary directory for one test, and whole-file helpers.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/scoped_env.h"

namespace nusk::testing {

inline std::string readFile(const std::filesystem::path& file) {
  std::ostringstream s;
  s << std::ifstream(file, std::ios::binary).rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// A new directory under the temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// For its lifetime: the working directory is `dir`, and HOME is `home`.
class InDirectory {
 public:
  InDirectory(const std::filesystem::path& dir, const std::filesystem::path& home)
      : oldCwd_(std::filesystem::current_path()), home_{{"HOME", home.string()}} {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(oldCwd_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path oldCwd_;
  ScopedEnv home_;
};

}  // namespace nusk::testing
