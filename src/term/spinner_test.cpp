#include "term/spinner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace nusk {
namespace {

std::string readAll(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
  return text;
}

TEST(SpinnerFrame, TurnsThroughFourCharactersEachAfterABackspace) {
  std::string plain;
  std::string dim;
  for (std::size_t tick = 0; tick < 9; ++tick) {
    plain += spinnerFrame(tick, false);
    dim += spinnerFrame(tick, true);
  }
  EXPECT_EQ(plain, "|\b/\b-\b\\\b|\b/\b-\b\\\b|");
  const std::string on = "\x1b[2m";
  const std::string off = "\x1b[0m";
  EXPECT_EQ(dim, on + "|" + off + "\b" + on + "/" + off + "\b" + on + "-" + off + "\b" + on + "\\" + off + "\b" + on +
                     "|" + off + "\b" + on + "/" + off + "\b" + on + "-" + off + "\b" + on + "\\" + off + "\b" + on +
                     "|" + off);
  EXPECT_EQ(spinnerFrame(4001, false), "\b/");
}

TEST(Spinner, StoppedAtOnceWritesOneFrameAndErasesIt) {
  std::FILE* file = std::tmpfile();
  auto spinner = Spinner::start(fileno(file));
  spinner->Stop();
  spinner->Stop();  // a second stop writes nothing and does not block
  spinner.reset();
  EXPECT_EQ(readAll(file), "|\b \b");
  std::fclose(file);
}

TEST(Spinner, FramesTurnInOrderUntilStopped) {
  std::FILE* file = std::tmpfile();
  auto spinner = Spinner::start(fileno(file));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  spinner->Stop();
  const std::string out = readAll(file);
  std::fclose(file);
  // "|", then "\b" + the next frame per tick (how many depends on the machine's load), then "\b \b".
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.substr(0, 1), "|");
  EXPECT_EQ(out.substr(out.size() - 3), "\b \b");
  const std::string ticks = out.substr(1, out.size() - 4);
  ASSERT_EQ(ticks.size() % 2, 0u) << ticks;
  ASSERT_GE(ticks.size(), 2u) << "no frame in 350 ms";
  const std::string cycle = "/-\\|";
  for (std::size_t i = 0; i < ticks.size(); i += 2) {
    EXPECT_EQ(ticks[i], '\b');
    EXPECT_EQ(ticks[i + 1], cycle[(i / 2) % 4]);
  }
}

// The threads of this process by id (/proc/self/task).
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// How often a thread of this process has given up the processor to wait (voluntary_ctxt_switches).
long waitsOf(const std::string& id) {
  std::ifstream status("/proc/self/task/" + id + "/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Every piece of a streamed reply tells the indicator that text came: while nothing is shown,
// that must not wake the thread waiting out the quiet, which would cost a system call and a
// switch of threads for each event of the stream.
TEST(StallIndicator, TextWhileNothingIsShownLetsTheWaitingThreadSleep) {
  std::FILE* file = std::tmpfile();
  const std::set<std::string> before = threadIds();
  auto indicator = StallIndicator::start(fileno(file));
  std::string watcher;
  for (int tries = 0; tries < 200 && watcher.empty(); ++tries) {
    for (const std::string& id : threadIds()) {
      if (!before.contains(id)) watcher = id;
    }
    if (watcher.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(watcher.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // until it waits
  const long waits = waitsOf(watcher);
  ASSERT_GE(waits, 0);
  for (int piece = 0; piece < 200; ++piece) {
    indicator->textComing();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_LT(waitsOf(watcher) - waits, 10);
  indicator.reset();
  EXPECT_EQ(readAll(file), "");  // never shown, nothing to erase
  std::fclose(file);
}

}  // namespace
}  // namespace nusk
