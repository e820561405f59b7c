// A point in time together with the UTC offset it was taken or read in, as session records
// keep it. The default value is the zero time ("no time").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nusk {

struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  std::int32_t utcOffsetSeconds = 0;
  bool isZero = true;

  // The current time in the local time zone.
  static Timestamp now();
};

// "HH:MM:SS" on a 24-hour clock in the timestamp's own offset; "--------" for the zero time.
std::string timeOfDay(const Timestamp& t);

}  // namespace nusk
