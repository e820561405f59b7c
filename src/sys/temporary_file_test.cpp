#include "sys/temporary_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sys/io.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

TEST(TemporaryFile, IsPrivateAndGoneWithItsLastOwner) {
  const testing::TempDir dir("nusk-tmpfile-");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::string path;
  {
    Result<TemporaryFile> made = TemporaryFile::create("nusk-x-", ".py");
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(made.ok()) << made.error().message;
    TemporaryFile moved = std::move(made.value());
    path = moved.path();
    EXPECT_TRUE(path.starts_with(dir.file("nusk-x-"))) << path;
    EXPECT_TRUE(path.ends_with(".py")) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(writeFile(path, "text", 0644).ok());
    EXPECT_EQ(testing::readFile(path), "text");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";
  }
  EXPECT_FALSE(pathExists(path));
}

TEST(WriteFile, ErrorsNameTheStepAndThePath) {
  const testing::TempDir dir("nusk-writefile-");
  const std::string missing = dir.file("no/such.txt");
  Status failed = writeFile(missing, "x", 0644);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "open " + missing + ": no such file or directory");
  Status full = writeFile("/dev/full", "x", 0644);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace nusk
