#include "sys/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "testing/temp_dir.h"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// The check must agree with what opening the file for writing says, for whoever runs the test,
// and must leave the file system as it found it.
TEST(CheckWritablePath, AgreesWithOpeningTheFileAndChangesNothing) {
  testing::TempDir temp("nusk-io-");
  fs::create_directory(temp.path() / "dir");
  fs::create_directory(temp.path() / "locked");
  testing::writeFile(temp.path() / "file", "kept");
  testing::writeFile(temp.path() / "readonly", "kept");
  fs::permissions(temp.path() / "readonly", fs::perms::owner_read);
  testing::writeFile(temp.path() / "locked" / "inside", "kept");
  fs::permissions(temp.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string names[] = {"new.png", "dir/new.png", "missing/new.png", "file/new.png", "dir",
                               "file", "readonly", "locked/new.png", "locked/inside", "missing/deeper/x"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = temp.file(name);
    const bool existed = fs::exists(path);
    const std::string before = existed && fs::is_regular_file(path) ? testing::readFile(path) : "";
    Status checked = checkWritablePath(path);
    EXPECT_EQ(fs::exists(path), existed);
    if (existed && fs::is_regular_file(path)) {
      EXPECT_EQ(testing::readFile(path), before);
    }

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int err = errno;
    if (fd >= 0) {
      ::close(fd);
      if (!existed) ::unlink(path.c_str());
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, "open " + path + ": " + systemErrorText(err));
    }
  }
  // Answers that hold whoever runs the test.
  EXPECT_EQ(checkWritablePath(temp.file("missing/new.png")).error().message,
            "open " + temp.file("missing/new.png") + ": no such file or directory");
  EXPECT_EQ(checkWritablePath(temp.file("file/new.png")).error().message,
            "open " + temp.file("file/new.png") + ": not a directory");
  EXPECT_EQ(checkWritablePath(temp.file("dir")).error().message, "open " + temp.file("dir") + ": is a directory");
  EXPECT_TRUE(checkWritablePath(temp.file("dir/new.png")).ok());
  fs::permissions(temp.path() / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace nusk
