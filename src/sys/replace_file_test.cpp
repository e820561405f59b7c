#include "sys/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/private_files.h"
#include "sys/unique_fd.h"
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

TEST(TemporaryNames, CarryTheMarkerAndTheBaseTheyAreFor) {
  const struct {
    std::string_view name;
    std::string_view base;
    bool isTemporary;
  } cases[] = {
      {".index.nusk-AbC123", "", true},
      {".index.nusk-AbC123", "index", true},
      {".s.jsonl.nusk-000000", "s.jsonl", true},
      {".index.nusk-AbC123", "history", false},
      {".s.txt.nusk-AbC123", "s", false},
      {".index.AbC123", "", false},      // not nusk's marker
      {".new-AbC123", "", false},        // not nusk's marker
      {"index.nusk-AbC123", "", false},  // not hidden
      {".nusk-AbC123", "", false},       // for no file
      {".index.nusk-AbC12", "", false},
      {".index.nusk-AbC1234", "", false},
      {".index.nusk-AbC.23", "", false},
      {".index.nusk-AbC123~", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " for " + std::string(c.base));
    EXPECT_EQ(isTemporaryName(c.name, c.base), c.isTemporary);
  }
}

TEST_F(ReplaceFile, TheNewFileIsMarkedAndLockedUntilItIsInPlace) {
  const std::string path = (dir_ / "a.txt").string();
  testing::writeFile(path, "old");
  {
    Result<PreparedFile> prepared = prepareReplacement(path, "new", 0600);
    ASSERT_TRUE(prepared) << prepared.error().message;
    const std::vector<std::string> names = entries();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(isTemporaryName(names[0], "a.txt")) << names[0];
    EXPECT_TRUE(isLockedElsewhere((dir_ / names[0]).string()));
    removeStaleTemporaries(dir_.string());  // one being written stays
    EXPECT_EQ(entries(), names);
    EXPECT_EQ(read(path), "old");
    ASSERT_TRUE(prepared->commit());
    EXPECT_EQ(read(path), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"a.txt"});
  }
  {
    Result<PreparedFile> abandoned = prepareReplacement(path, "never", 0600);
    ASSERT_TRUE(abandoned);
  }
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.txt"});
}

// A file only its lock holder writes to is replaced without a moment unlocked: the new one is
// in place still locked, and appends go to its end.
TEST_F(ReplaceFile, ACommitThatKeepsTheLockHandsBackTheNewFileLockedForAppending) {
  const std::string path = (dir_ / "a.jsonl").string();
  testing::writeFile(path, "old line\n");
  Result<PreparedFile> prepared = prepareReplacement(path, "new\n", 0600);
  ASSERT_TRUE(prepared) << prepared.error().message;
  Result<UniqueFd> held = prepared->commitHeld();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(entries(), std::vector<std::string>{"a.jsonl"});
  EXPECT_TRUE(isLockedElsewhere(path));
  ASSERT_TRUE(appendDurably(held->get(), "more\n", path));
  EXPECT_EQ(read(path), "new\nmore\n");
  held->close();
  EXPECT_FALSE(isLockedElsewhere(path));
}

TEST_F(ReplaceFile, StaleTemporariesAreRemovedAndNothingElse) {
  auto make = [&](const std::string& name) { testing::writeFile(dir_ / name, "x"); };
  const std::vector<std::string> stale = {".index.nusk-AbC123", ".history.nusk-Qwe456", ".s.txt.nusk-zzzzzz"};
  const std::vector<std::string> others = {".index.AbC123", ".new-AbC123", "notes.txt", ".s.txt.nusk-short",
                                           "s.txt.nusk-AbC123"};
  for (const std::string& name : stale) make(name);
  for (const std::string& name : others) make(name);
  make(".index.nusk-Held99");
  UniqueFd held(::open((dir_ / ".index.nusk-Held99").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  testing::writeFile(dir_ / "target", "y");
  fs::create_symlink(dir_ / "target", dir_ / ".link.nusk-Link12");
  fs::create_directory(dir_ / ".dir.nusk-Dir123");

  removeStaleTemporaries(dir_.string(), "s.txt");  // a user's folder: only that name's
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {".index.nusk-AbC123", ".history.nusk-Qwe456", ".index.nusk-Held99", "target",
                                   ".link.nusk-Link12", ".dir.nusk-Dir123"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);

  removeStaleTemporaries(dir_.string());  // nusk's own folder: all that no process holds
  std::erase_if(expected,
                [](const std::string& name) { return name == ".index.nusk-AbC123" || name == ".history.nusk-Qwe456"; });
  EXPECT_EQ(entries(), expected);
}

TEST(PrivateFolder, IsTheUsersAloneInAParentOthersCannotSwapItIn) {
  const testing::TempDir temp("nusk-folder-");
  const std::string parent = temp.file("parent");
  const std::string dir = parent + "/nusk";
  fs::create_directories(dir);
  const struct {
    mode_t dirMode;
    mode_t parentMode;
    std::string error;  // empty: accepted
  } cases[] = {
      {0700, 0755, ""},
      {0755, 0775, ""},
      {0700, 01777, ""},  // as /tmp
      {0770, 0755, "unsafe folder " + dir + ": writable by group or others"},
      {0702, 0755, "unsafe folder " + dir + ": writable by group or others"},
      {0700, 0777, "unsafe folder " + dir + ": " + parent + " is writable by others and not sticky"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dirMode) + " in " + std::to_string(c.parentMode));
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
    const Status checked = checkPrivateFolder(dir);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  const Status missing = checkPrivateFolder(parent + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "stat " + parent + "/none: no such file or directory");
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  ASSERT_EQ(::chown(dir.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
  const Status foreign = checkPrivateFolder(dir);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "unsafe folder " + dir + ": owned by another user");
}

}  // namespace
}  // namespace nusk
