#include "sys/interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace nusk {
namespace {

TEST(InterruptWatch, CtrlCCancelsOnlyWhileWatched) {
  ASSERT_TRUE(catchInterrupts());
  {
    CancelToken token;
    InterruptWatch watch(token);
    std::raise(SIGINT);  // the process survives: the handler only records it
    for (int i = 0; i < 500 && !token.isCancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(token.isCancelled());
  }
  // An interrupt between requests is forgotten when the next watch starts.
  std::raise(SIGINT);
  CancelToken next;
  {
    InterruptWatch watch(next);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(next.isCancelled());
  drainInterrupts();
}

}  // namespace
}  // namespace nusk
