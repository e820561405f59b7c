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
  const std::string names[] = {"new.png", "dir/new.png", "missing/new.png", "file/new.png",  "dir",
                               "file",    "readonly",    "locked/new.png",  "locked/inside", "missing/deeper/x"};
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

// The start of a file reaches a regular file through the kernel and a pipe by hand, leaving the
// source's offset alone; a file that got shorter is an error, not a short copy.
TEST(CopyFileStart, CopiesTheFirstBytesIntoAFileOrAPipe) {
  testing::TempDir temp{"nusk-copy-"};
  const std::string from = temp.file("from");
  std::string content(200000, 'x');
  // The pattern repeats every 26 bytes, and 65536 leaves 16 when divided by 26, so a copy shifted
  // by a whole 64 KiB piece would show up too.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  testing::writeFile(from, content);
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source.isOpen());

  const std::string to = temp.file("to");
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(target.isOpen());
  // Moves the target's offset to 7, which shows that the copy goes on from there and does not
  // overwrite the start.
  ASSERT_TRUE(writeAll(target.get(), "before:"));
  ASSERT_TRUE(copyFileStart(source.get(), 150001, target.get(), from, to));
  EXPECT_EQ(testing::readFile(to), "before:" + content.substr(0, 150001));
  EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), 0);

  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // 1000 bytes fit into the pipe's buffer, so the copy finishes although nothing is reading yet.
  ASSERT_TRUE(copyFileStart(source.get(), 1000, writeEnd.get(), from, "pipe"));
  std::string piped(1000, '\0');
  ASSERT_EQ(::read(readEnd.get(), piped.data(), piped.size()), 1000);
  EXPECT_EQ(piped, content.substr(0, 1000));

  // One byte too many: all 200000 bytes are copied first, then the next attempt gets 0 with one
  // byte still due.
  Status tooLong = copyFileStart(source.get(), content.size() + 1, target.get(), from, to);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message, "read " + from + ": the file is shorter than when it was read");
}

}  // namespace
}  // namespace nusk

namespace nusk {
namespace {

// Lines longer than the limit are left out whatever the 64 KiB pieces of the read cut them into.
TEST(ReadWithoutLongLines, LeavesOutTheLinesOverTheLimitAndCountsThem) {
  testing::TempDir temp{"nusk-lines-"};
  const std::string big(200000, 'x');  // spans several pieces
  const struct {
    std::string content;
    std::size_t limit;
    std::string kept;
    std::size_t skipped;
    bool endsInLineFeed;
  } cases[] = {
      {"", 3, "", 0, true},
      {"abc\nde\n", 3, "abc\nde\n", 0, true},
      {"abcd\nde\n", 3, "de\n", 1, true},
      {"ab\nabcd", 3, "ab\n", 1, false},
      {"ab\nabc", 3, "ab\nabc", 0, false},
      {"\n\nabcd\n\n", 3, "\n\n\n", 1, true},
      {"a\n" + big + "\nb\n" + big + big + "\nc", 100, "a\nb\nc", 2, false},
      {big + "\n" + big.substr(0, 100) + "\n", 100, big.substr(0, 100) + "\n", 1, true},
      {big + "\n", big.size(), big + "\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20) + " limit " + std::to_string(c.limit));
    testing::writeFile(temp.file("f"), c.content);
    Result<ShortLines> read = readFileWithoutLongLines(temp.file("f"), c.limit);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->text, c.kept);
    EXPECT_EQ(read->skipped, c.skipped);
    EXPECT_EQ(read->bytes, c.content.size());
    EXPECT_EQ(read->endsInLineFeed, c.endsInLineFeed);
  }
  EXPECT_EQ(readFileWithoutLongLines(temp.file("missing"), 3).error().message,
            readWholeFile(temp.file("missing")).error().message);
}

// System errors read "WHAT PATH: REASON" (or "WHAT: REASON"), the reason in lower case unless it
// starts with an abbreviation.
TEST(SystemError, WhatThePathAndTheSystemsReason) {
  const struct {
    Error error;
    std::string want;
  } cases[] = {
      {systemError("open", "/a/b", ENOENT), "open /a/b: no such file or directory"},
      {systemError("waiting for", "vi", EACCES), "waiting for vi: permission denied"},
      {systemError("read standard input", EIO), "read standard input: input/output error"},
      {systemError("/etc/x.toml", EISDIR), "/etc/x.toml: is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, Error::Kind::Failed);
    EXPECT_EQ(c.error.message, c.want);
  }
}

}  // namespace
}  // namespace nusk
