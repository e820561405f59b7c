#include "sys/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StateDirectory, XdgStateHomeWhenAbsoluteElseHome) {
  const struct {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/state", "/home/u", "/x/state/nusk"},
      {"x/state", "/home/u", "/home/u/.local/state/nusk"},  // relative: ignored
      {"", "/home/u", "/home/u/.local/state/nusk"},
      {std::nullopt, "/home/u", "/home/u/.local/state/nusk"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
      {"/x", std::nullopt, "/x/nusk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testing::ScopedEnv env{{"XDG_STATE_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(stateDirectory(), c.want);
  }
}

TEST(MakePrivateDirectory, MakesEveryMissingFolderPrivateAndNamesTheOneItCouldNot) {
  const testing::TempDir temp("nusk-private-");
  const std::string deep = temp.file("a/b/c");
  ASSERT_TRUE(makePrivateDirectory(deep)) << "new";
  ASSERT_TRUE(makePrivateDirectory(deep)) << "again";
  for (const std::string& dir : {temp.file("a"), temp.file("a/b"), deep}) EXPECT_EQ(modeOf(dir), 0700u) << dir;

  ::chmod(temp.file("a").c_str(), 0755);
  ASSERT_TRUE(makePrivateDirectory(temp.file("a/b")));
  EXPECT_EQ(modeOf(temp.file("a")), 0755u) << "an existing folder is left as it is";

  testing::writeFile(temp.file("file"), "x");
  const struct {
    std::string dir, error;
  } failures[] = {
      {"", "no directory"},
      {temp.file("file"), "mkdir " + temp.file("file") + ": not a directory"},
      {temp.file("file/sub/deeper"), "mkdir " + temp.file("file") + ": not a directory"},
  };
  for (const auto& f : failures) {
    Status made = makePrivateDirectory(f.dir);
    ASSERT_FALSE(made) << f.dir;
    EXPECT_EQ(made.error().message, f.error);
  }
}

TEST(CheckPrivateFolder, RefusesFoldersOthersCouldWriteToOrSwapAway) {
  const testing::TempDir temp("nusk-private-");
  const std::string parent = temp.file("parent");
  const std::string dir = parent + "/dir";
  fs::create_directories(dir);
  testing::writeFile(temp.file("file"), "x");
  const struct {
    mode_t parentMode, dirMode;
    std::string error;  // "" when the folder may be used
  } cases[] = {
      {0755, 0700, ""},
      {0700, 0755, ""},
      {01777, 0700, ""},  // a sticky parent, as /tmp
      {0755, 0770, "unsafe folder " + dir + ": writable by group or others"},
      {0755, 0702, "unsafe folder " + dir + ": writable by group or others"},
      {0775, 0700, ""},  // the parent's group may write: only others count there
      {0757, 0700, "unsafe folder " + dir + ": " + parent + " is writable by others and not sticky"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.error));
    ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    Status checked = checkPrivateFolder(dir);
    EXPECT_EQ(checked ? "" : checked.error().message, c.error) << std::oct << c.parentMode << " " << c.dirMode;
  }
  ::chmod(parent.c_str(), 0700);
  if (::geteuid() == 0) {  // only root can give the folder away
    ASSERT_EQ(::chown(dir.c_str(), 1, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(checkPrivateFolder(dir).error().message, "unsafe folder " + dir + ": owned by another user");
    ASSERT_EQ(::chown(dir.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
  EXPECT_EQ(checkPrivateFolder(temp.file("none")).error().message,
            "stat " + temp.file("none") + ": no such file or directory");
  EXPECT_EQ(checkPrivateFolder(temp.file("file")).error().message, "stat " + temp.file("file") + ": not a directory");
}

TEST(IsLockedElsewhere, SeesALockHeldByAnotherDescriptor) {
  const testing::TempDir temp("nusk-private-");
  const std::string path = temp.file("held");
  testing::writeFile(path, "x");
  EXPECT_FALSE(isLockedElsewhere(path));
  EXPECT_FALSE(isLockedElsewhere(temp.file("none")));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(isLockedElsewhere(path));
  EXPECT_TRUE(isLockedElsewhere(path)) << "asking does not take the lock away";
  ::close(fd);
  EXPECT_FALSE(isLockedElsewhere(path));
}

TEST(CutToLine, CutsThenEndsWhatIsLeftWithALineFeed) {
  const testing::TempDir temp("nusk-private-");
  const std::string path = temp.file("f");
  const struct {
    std::string content;
    std::uint64_t size;
    std::string want;
  } cases[] = {
      {"one\ntwo", 4, "one\n"},
      {"one\ntwo", 6, "one\ntw\n"},
      {"one\ntwo", 7, "one\ntwo\n"},  // no cut, but the end of a line
      {"one\n", 4, "one\n"},
      {"one\ntwo\n", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + "@" + std::to_string(c.size));
    testing::writeFile(path, c.content);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cutToLine(fd, c.size, path));
    ::close(fd);
    EXPECT_EQ(testing::readFile(path), c.want);
  }
}

TEST(AppendDurably, AppendsOrSaysWhyNot) {
  const testing::TempDir temp("nusk-private-");
  const std::string path = temp.file("f");
  testing::writeFile(path, "one\n");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(appendDurably(fd, "two\n", path));
  EXPECT_TRUE(appendDurably(fd, "", path));
  ::close(fd);
  EXPECT_EQ(testing::readFile(path), "one\ntwo\n");

  const int full = ::open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Status failed = appendDurably(full, "x", "the-file");
  ::close(full);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write the-file: no space left on device");
}

}  // namespace
}  // namespace nusk
