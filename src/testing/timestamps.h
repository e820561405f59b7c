// Test support: a timestamp at a given instant, written in a given offset from UTC.
#pragma once

#include <chrono>

#include "base/timestamp.h"

namespace nusk::testing {

inline Timestamp at(std::chrono::sys_time<std::chrono::nanoseconds> utc, int offsetSeconds) {
  Timestamp t;
  t.time = utc;
  t.utcOffsetSeconds = offsetSeconds;
  t.isZero = false;
  return t;
}

}  // namespace nusk::testing
