#include "sys/replace_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nusk {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const fs::path& path) { return testing::readFile(path); }

  testing::TempDir temp_{"nusk-replace-"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(ReplaceFile, ReplacesTheContentWithPermissionsFromTheUmask) {
  const std::string path = (dir_ / "a.txt").string();
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const mode_t old = ::umask(027);
  const Status first = replaceFile(path, "first\n");
  const mode_t firstMode = mode();
  ::chmod(path.c_str(), 0600);
  ::umask(022);
  const Status second = replaceFile(path, std::string(100000, 'x'));
  ::umask(old);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(firstMode, 0640u);
  EXPECT_EQ(mode(), 0644u);
  EXPECT_EQ(read(path), std::string(100000, 'x'));
  EXPECT_EQ(entries(), std::vector<std::string>{"a.txt"});
}

TEST_F(ReplaceFile, FailuresNameTheTargetAndLeaveNothingBehind) {
  fs::create_directory(dir_ / "taken");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir_ / "missing" / "a.txt").string(),
       "open " + (dir_ / "missing" / "a.txt").string() + ": no such file or directory"},
      {(dir_ / "taken").string(), "rename " + (dir_ / "taken").string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Status written = replaceFile(c.path, "content");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, c.error);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_empty(dir_ / "taken"));
}

}  // namespace
}  // namespace nusk
