#include "sys/temporary_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sys/io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <optional>

namespace nusk {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryFile, IsPrivateInAFolderOfItsOwnAndGoneWithItsLastOwner) {
  const testing::TempDir dir("nusk-tmpfile-");
  std::optional<testing::ScopedEnv> tmpdir(std::in_place);
  tmpdir->set("TMPDIR", dir.path().string());
  std::string path;
  std::string folder;
  {
    Result<TemporaryFile> made = TemporaryFile::create("nusk-x-", ".py");
    Result<TemporaryFile> other = TemporaryFile::create("nusk-x-", ".py");
    tmpdir.reset();
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_TRUE(other.ok()) << other.error().message;
    TemporaryFile moved = std::move(made.value());
    path = moved.path();
    folder = fs::path(path).parent_path().string();
    EXPECT_EQ(fs::path(folder).parent_path(), dir.path()) << path;
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with("nusk-")) << path;
    EXPECT_NE(fs::path(other->path()).parent_path().string(), folder) << "each file has a folder of its own";
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("nusk-x-")) << path;
    EXPECT_TRUE(path.ends_with(".py")) << path;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(writeFile(path, "text", 0644).ok());
    EXPECT_EQ(testing::readFile(path), "text");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";
    // What an editor leaves beside the file (a backup) goes with the folder.
    testing::writeFile(path + "~", "backup");
  }
  EXPECT_FALSE(pathExists(path));
  EXPECT_FALSE(pathExists(folder));
  EXPECT_TRUE(fs::is_empty(dir.path()));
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
