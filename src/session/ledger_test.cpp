#include "session/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace nusk {
namespace {

TEST(Ledger, ACostReplacesItsReservationAndDamagedLinesAreSkipped) {
  std::vector<std::size_t> damaged;
  EXPECT_DOUBLE_EQ(ledgerTotal("reserve a 0.5\nreserve b 0.25\ncost a 0.125\n", &damaged), 0.375);
  EXPECT_TRUE(damaged.empty());
  EXPECT_DOUBLE_EQ(ledgerTotal("reserve a 1\nreserve a\nbogus b 2\ncost  3\ncost c -1\ncost d 1x\nreserve e 0.5\n"
                               "cost e 0.25",
                               &damaged),
                   1.5);
  // The last line lacks its "\n": it may have been cut off, so it does not count.
  EXPECT_EQ(damaged, (std::vector<std::size_t>{2, 3, 4, 5, 6, 8}));
}

TEST(Ledger, ReservesUnderTheLockInAPrivateFile) {
  testing::TempDir dir("nusk-ledger-");
  Ledger ledger(dir.file("spending"), "2027-01-03");
  Result<std::string> first = ledger.reserve([](double spent) -> std::optional<double> {
    EXPECT_EQ(spent, 0);
    return 0.75;
  });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->empty());
  Result<std::string> none = ledger.reserve([](double spent) -> std::optional<double> {
    EXPECT_DOUBLE_EQ(spent, 0.75);
    return std::nullopt;
  });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(ledger.settle(*first, 0.125));
  EXPECT_DOUBLE_EQ(*ledger.total(), 0.125);
  struct stat st {};
  ASSERT_EQ(::stat(ledger.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("spending").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::readFile(ledger.path()), "reserve " + *first + " 0.75\ncost " + *first + " 0.125\n");
}

TEST(Ledger, ADamagedLineIsToldOnceAndTheNextLineStandsAlone) {
  testing::TempDir dir("nusk-ledger-");
  std::filesystem::create_directory(dir.file("spending"));
  testing::writeFile(dir.file("spending/2027-01-03"), "reserve a 0.5\n\x01garbage\nreserve b 0.25");
  Ledger ledger(dir.file("spending"), "2027-01-03");
  EXPECT_DOUBLE_EQ(*ledger.total(), 0.5);
  const std::string path = dir.file("spending/2027-01-03");
  EXPECT_EQ(ledger.takeNotes(), (std::vector<std::string>{"[line 2 of " + path + " is damaged; it is left out]",
                                                          "[line 3 of " + path + " is damaged; it is left out]"}));
  Result<std::string> id = ledger.reserve([](double) -> std::optional<double> { return 1; });
  ASSERT_TRUE(id);
  EXPECT_TRUE(ledger.takeNotes().empty());
  EXPECT_EQ(testing::readFile(path), "reserve a 0.5\n\x01garbage\nreserve b 0.25\nreserve " + *id + " 1\n");
}

TEST(Ledger, DaysOlderThanTwoDaysArePruned) {
  testing::TempDir dir("nusk-ledger-");
  std::filesystem::create_directory(dir.file("spending"));
  for (const char* name : {"2000-01-01", "2999-01-01", "notes"}) testing::writeFile(dir.file("spending/") + name, "");
  Ledger ledger = [&] {
    const testing::ScopedEnv env{{"XDG_STATE_HOME", dir.path().string()}};
    return Ledger(dir.file("spending"), "2999-01-01");
  }();
  ASSERT_TRUE(ledger.reserve([](double) -> std::optional<double> { return std::nullopt; }));
  EXPECT_FALSE(std::filesystem::exists(dir.file("spending/2000-01-01")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("spending/2999-01-01")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("spending/notes")));
}

// Many processes race for a day limit that pays for three of them: exactly three pass.
TEST(Ledger, RacingProcessesCannotBothPass) {
  testing::TempDir dir("nusk-ledger-");
  const std::string folder = dir.file("spending");
  constexpr int kProcesses = 12;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Ledger ledger(folder, "2027-01-03");
      Result<std::string> id = ledger.reserve([](double spent) -> std::optional<double> {
        ::usleep(2000);  // widen the window between reading and writing
        if (spent + 1 > 3.5) return std::nullopt;
        return 1;
      });
      ::_exit(!id ? 2 : id->empty() ? 1 : 0);
    }
    children.push_back(pid);
  }
  int passed = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    passed += WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(passed, 3);
  EXPECT_DOUBLE_EQ(*Ledger(folder, "2027-01-03").total(), 3);
}

}  // namespace
}  // namespace nusk
