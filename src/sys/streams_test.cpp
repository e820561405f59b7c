#include "sys/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace nusk {
namespace {

// Any other descriptor is looked at: a character device counts as a terminal, nothing else does.
TEST(IsTerminalOutput, TrueOnlyForCharacterDevices) {
  std::FILE* file = std::tmpfile();
  EXPECT_FALSE(isTerminalOutput(fileno(file)));
  std::fclose(file);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(isTerminalOutput(fds[1]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(isTerminalOutput(fds[1]));  // closed
  int null = open("/dev/null", O_WRONLY);
  EXPECT_TRUE(isTerminalOutput(null));  // a character device, as the test defines a terminal
  close(null);
}

}  // namespace
}  // namespace nusk
