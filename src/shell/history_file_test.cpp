#include "shell/history_file.h"

#include <gtest/gtest.h>

#include "sys/unique_fd.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

namespace nusk {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::string>;
using nusk::testing::readFile;
using nusk::testing::writeFile;

TEST(HistoryEntries, LineFeedsAndBackslashesAreEscapedInsideALine) {
  // Each row is checked in both directions. A typed backslash followed by "n" is the delicate
  // case: it is doubled in the file, so that it does not come back as a line feed.
  const struct {
    std::string entry;
    std::string line;
  } cases[] = {
      {"plain", "plain"},
      {"two\nlines", "two\\nlines"},
      {"a \\n in text", "a \\\\n in text"},
      {"ends with \\", "ends with \\\\"},
      {"\n\n", "\\n\\n"},
      {"tab\tand\r", "tab\tand\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeHistoryEntry(c.entry), c.line) << c.entry;
    EXPECT_EQ(decodeHistoryEntry(c.line), c.entry) << c.line;
  }
  // Written by hand: a lone backslash stays as it is.
  EXPECT_EQ(decodeHistoryEntry("C:\\dir\\x \\"), "C:\\dir\\x \\");
}

class History : public ::testing::Test {
 protected:
  testing::TempDir temp_{"nusk-history-"};
  // The directories are missing at first, so load has to make them.
  const std::string path_ = temp_.file("state/nusk/history");
};

TEST_F(History, KeepsTypedLinesExceptLeadingSpaceAndRepeats) {
  HistoryFile history(path_);
  ASSERT_TRUE(history.load());
  EXPECT_EQ(fs::status(temp_.file("state/nusk")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Only neighbours are compared: the second "second" is dropped, while the last "first" stays
  // because the pasted entry stands before it.
  for (const char* line : {"first", " secret", "second", "second", "pasted\nlines", "first"}) {
    ASSERT_TRUE(history.add(line)) << line;
  }
  EXPECT_EQ(readFile(path_), "first\nsecond\npasted\\nlines\nfirst\n");

  HistoryFile again(path_);
  Result<Entries> loaded = again.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Entries{"first", "second", "pasted\nlines", "first"}));
  ASSERT_TRUE(again.add("first"));  // equal to the last entry of the file
  EXPECT_EQ(readFile(path_), "first\nsecond\npasted\\nlines\nfirst\n");
}

TEST_F(History, HoldsTheNewestEntriesUpToTheLimit) {
  fs::create_directories(temp_.file("state/nusk"));
  writeFile(path_, "1\n2\n3\n4\n5\n6\n7");  // a last line cut off is still an entry
  HistoryFile history(path_, 4);
  Result<Entries> loaded = history.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Entries{"4", "5", "6", "7"}));
  // The unfinished "7" makes add read the file again: it counts 7 lines, writes a line feed before
  // "8", reaches 8 lines and cuts to the newest 4.
  ASSERT_TRUE(history.add("8"));
  EXPECT_EQ(readFile(path_), "5\n6\n7\n8\n");
  ASSERT_TRUE(history.add("9"));
  EXPECT_EQ(readFile(path_), "6\n7\n8\n9\n");
}

TEST_F(History, LinesOverTheLimitAreNeitherReadNorWritten) {
  fs::create_directories(temp_.file("state/nusk"));
  const std::string longest(kHistoryLineBytes, 'x');
  const std::string over = longest + "y";
  writeFile(path_, "a\n" + over + "\nb\n" + longest + "\n" + over + over + "\nc\n");
  HistoryFile history(path_, 4);
  Result<Entries> loaded = history.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Entries{"a", "b", longest, "c"}));

  // An entry that would make a line over the limit is not written: escapes count.
  ASSERT_TRUE(history.add(over));
  ASSERT_TRUE(history.add(std::string(kHistoryLineBytes / 2 + 1, '\n')));
  ASSERT_TRUE(history.add("d"));  // past the limit of 4: the file is cut, the long lines left out
  EXPECT_EQ(readFile(path_), "b\n" + longest + "\nc\nd\n");
}

TEST_F(History, TwoProcessesAtOnceLoseNoLines) {
  HistoryFile first(path_, 50);
  HistoryFile second(path_, 50);
  ASSERT_TRUE(first.load());
  ASSERT_TRUE(second.load());
  auto typeLines = [](HistoryFile& history, char who) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(history.add(std::string(1, who) + std::to_string(i)));
  };
  std::thread a(typeLines, std::ref(first), 'a');
  std::thread b(typeLines, std::ref(second), 'b');
  a.join();
  b.join();
  // The limit is above 50, so a count of 50 shows that the file itself was cut, not just the
  // loaded list.
  HistoryFile reader(path_, 100);
  Result<Entries> loaded = reader.load();
  ASSERT_TRUE(loaded);
  // 80 lines were added; the newest 50 stay, each whole, each process's in its own order.
  ASSERT_EQ(loaded->size(), 50u);
  // Starting at -1 lets number 0 pass as an increase.
  std::map<char, int> last{{'a', -1}, {'b', -1}};
  for (const std::string& entry : *loaded) {
    ASSERT_GE(entry.size(), 2u) << entry;
    const int n = std::stoi(entry.substr(1));
    EXPECT_GT(n, last[entry[0]]) << entry;
    last[entry[0]] = n;
  }
  // At most the other thread's 40 lines can follow a thread's last one, so both last lines are
  // among the newest 50.
  EXPECT_EQ(last['a'], 39);
  EXPECT_EQ(last['b'], 39);
}

TEST_F(History, AFileThatCannotBeUsedIsTurnedOff) {
  fs::create_directories(path_);  // a directory where the file should be
  HistoryFile history(path_);
  Result<Entries> loaded = history.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "open " + path_ + ": is a directory");
  EXPECT_FALSE(history.isOn());
  EXPECT_EQ(history.failure(), loaded.error().message);
  EXPECT_TRUE(history.add("typed"));  // nothing more is tried

  // An empty path is off from the start, yet load and add still succeed.
  HistoryFile off("");
  EXPECT_FALSE(off.isOn());
  ASSERT_TRUE(off.load());
  EXPECT_TRUE(off.add("typed"));
}

// Only a regular file holds a history: anything else is one error and no file, never a wait (a
// FIFO would stop the first read until something writes to it).
TEST_F(History, ANamedPathMustEndAtARegularFile) {
  fs::create_directories(temp_.file("named"));
  const std::string fifo = temp_.file("named/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = temp_.file("named/dir");
  fs::create_directory(dir);
  const std::string device = "/dev/null";
  for (const std::string& named : {fifo, device}) {
    SCOPED_TRACE(named);
    HistoryFile history(named, kHistoryEntries, HistoryPlace::NamedByUser);
    Result<Entries> loaded = history.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "open " + named + ": not a regular file");
    EXPECT_FALSE(history.isOn());
    EXPECT_TRUE(history.add("typed"));  // nothing more is tried
  }
  // A link the user names is followed to its file.
  const std::string file = temp_.file("named/real");
  writeFile(file, "earlier\n");
  fs::create_symlink(file, temp_.file("named/link"));
  HistoryFile linked(temp_.file("named/link"), kHistoryEntries, HistoryPlace::NamedByUser);
  ASSERT_EQ(linked.load().value(), Entries{"earlier"});
  ASSERT_TRUE(linked.add("typed"));
  EXPECT_EQ(readFile(file), "earlier\ntyped\n");
}

// In the state folder nothing planted there is followed, and a folder others could change is
// refused.
TEST_F(History, InTheStateFolderNoLinkIsFollowedAndTheFolderIsChecked) {
  const std::string dir = temp_.file("state/nusk");
  fs::create_directories(dir);
  const std::string victim = temp_.file("bashrc");
  writeFile(victim, "mine\n");
  fs::create_symlink(victim, path_);
  HistoryFile planted(path_, kHistoryEntries, HistoryPlace::StateFolder);
  Result<Entries> loaded = planted.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "open " + path_ + ": too many levels of symbolic links");
  EXPECT_TRUE(planted.add("typed"));
  EXPECT_EQ(readFile(victim), "mine\n");
  fs::remove(path_);

  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  HistoryFile shared(path_, kHistoryEntries, HistoryPlace::StateFolder);
  loaded = shared.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "unsafe folder " + dir + ": writable by group or others");
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  HistoryFile safe(path_, kHistoryEntries, HistoryPlace::StateFolder);
  EXPECT_TRUE(safe.load());
}

// The temporary files of a trim killed before its rename: in the state folder every one no
// process holds goes; in a folder the user named, only this file's.
TEST_F(History, OpeningRemovesStaleTemporaries) {
  const std::string dir = temp_.file("state/nusk");
  fs::create_directories(dir);
  const std::vector<std::string> names = {".history.nusk-AbC123", ".index.nusk-XyZ789", ".history.nusk-Held12",
                                          ".history.AbC123", "notes"};
  for (const std::string& name : names) writeFile(dir + "/" + name, "x");
  UniqueFd held(::open((dir + "/.history.nusk-Held12").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto left = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  HistoryFile named(dir + "/typed", kHistoryEntries, HistoryPlace::NamedByUser);
  ASSERT_TRUE(named.open());
  EXPECT_EQ(left(), (std::vector<std::string>{".history.AbC123", ".history.nusk-AbC123", ".history.nusk-Held12",
                                              ".index.nusk-XyZ789", "notes", "typed"}));
  HistoryFile named2(path_, kHistoryEntries, HistoryPlace::NamedByUser);
  ASSERT_TRUE(named2.open());
  EXPECT_EQ(left(), (std::vector<std::string>{".history.AbC123", ".history.nusk-Held12", ".index.nusk-XyZ789",
                                              "history", "notes", "typed"}));
  HistoryFile own(path_, kHistoryEntries, HistoryPlace::StateFolder);
  ASSERT_TRUE(own.open());
  EXPECT_EQ(left(), (std::vector<std::string>{".history.AbC123", ".history.nusk-Held12", "history", "notes", "typed"}));
}

}  // namespace
}  // namespace nusk
