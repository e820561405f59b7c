#include "sys/terminal_identity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nusk {
namespace {

// A stat line as /proc shows it, with `comm` in its parentheses.
std::string statLine(const std::string& comm, const std::string& session, const std::string& tty,
                     const std::string& started) {
  return "4242 (" + comm + ") S 1 4242 " + session + " " + tty + " 4242 4194560 120 0 0 0 1 2 0 0 20 0 1 0 " + started +
         " 1000 200 18446744073709551615\n";
}

TEST(ProcessStat, FieldsCountFromTheLastParenthesis) {
  const struct {
    const char* name;
    std::string line;
    std::optional<ProcessStat> stat;
  } cases[] = {
      {"plain", statLine("bash", "4242", "34817", "987654"), ProcessStat{4242, 34817, 987654}},
      {"spaces and parentheses in the name", statLine("a) (b c) S 9 9 9 9", "77", "1025", "5"),
       ProcessStat{77, 1025, 5}},
      {"no terminal", statLine("cron", "1", "0", "12"), ProcessStat{1, 0, 12}},
      {"cut before the start time", "4242 (bash) S 1 4242 4242 34817 4242 4194560 120", std::nullopt},
      {"no parenthesis", "4242 bash S 1 4242 4242 34817", std::nullopt},
      {"a field that is no number", statLine("bash", "x", "34817", "1"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ProcessStat> got = parseProcessStat(c.line);
    ASSERT_EQ(got.has_value(), c.stat.has_value());
    if (!got) continue;
    EXPECT_EQ(got->session, c.stat->session);
    EXPECT_EQ(got->terminal, c.stat->terminal);
    EXPECT_EQ(got->started, c.stat->started);
  }
}

TEST(TerminalIdentity, NamesOfNoOpenTerminal) {
  for (const char* name : {"", "x", "1:2", "1:abc:3", "1:0:3", "1:-5:3", "34816:1:0"}) {
    EXPECT_FALSE(isTerminalOpen(name)) << name;
  }
}

// A child in a session of its own: no terminal at first; then a pseudo-terminal becomes its
// controlling terminal, named by the device number the kernel reports for it and by the child
// itself as the session leader. The name holds while the child lives, with its start time only,
// and no longer once it is gone.
TEST(TerminalIdentity, IsTheControllingTerminalAndItsSessionLeader) {
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(release[1]);
    std::string said;
    if (::setsid() < 0) ::_exit(2);
    said += thisTerminal() + "\n";
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(3);
    const int slave = ::open(::ptsname(master), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(4);
    struct stat st {};
    if (::fstat(slave, &st) != 0) ::_exit(5);
    // tty_nr's encoding of a device number.
    const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
    said += std::to_string((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12)) + "\n";
    const std::string identity = thisTerminal();
    said += identity + "\n" + (isTerminalOpen(identity) ? "open" : "closed") + "\n";
    if (::write(report[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(6);
    ::close(report[1]);
    char done;
    (void)::read(release[0], &done, 1);  // until the parent has looked
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);

  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = said.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(said.substr(start, nl - start));
  }
  std::string identity;
  if (lines.size() == 4) {
    EXPECT_EQ(lines[0], "");  // in a session without a terminal
    identity = lines[2];
    const std::string prefix = lines[1] + ":" + std::to_string(child) + ":";
    EXPECT_EQ(identity.substr(0, prefix.size()), prefix);
    EXPECT_GT(identity.size(), prefix.size());
    EXPECT_EQ(lines[3], "open");
    // The same device and leader process id with another start time: a process that took the id.
    const std::size_t colon = identity.rfind(':');
    const std::string later =
        identity.substr(0, colon + 1) + std::to_string(std::stoull(identity.substr(colon + 1)) + 1);
    EXPECT_FALSE(isTerminalOpen(later));
    EXPECT_TRUE(isTerminalOpen(identity));  // seen from another process
  } else {
    ADD_FAILURE() << "the child said: " << said;
  }
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (!identity.empty()) {
    EXPECT_FALSE(isTerminalOpen(identity));
  }
}

}  // namespace
}  // namespace nusk
