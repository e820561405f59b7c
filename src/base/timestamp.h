// A point in time together with the UTC offset it was taken or read in, as session records
// keep it. The default value is the zero time ("no time").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nusk {

struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  std::int32_t utcOffsetSeconds = 0;
  bool isZero = true;
  // For a time read from text whose instant `time` cannot hold (before 1678 or after 2262): that
  // text, written back as it was read; `time` is then unused.
  std::string verbatim;

  // The current time in the local time zone.
  static Timestamp now();
};

// "HH:MM:SS" on a 24-hour clock in the timestamp's own offset (for a verbatim time, the clock it
// was written with); "--------" for the zero time.
std::string timeOfDay(const Timestamp& t);

// RFC 3339 in the timestamp's own offset: "2025-03-04T08:03:07.25-05:00". The fraction appears
// only when it is not zero, without trailing zeros; offset zero is written "Z". The zero time is
// the first instant of year 1, "0001-01-01T00:00:00Z". A verbatim time is its text.
std::string formatRFC3339(const Timestamp& t);

// Reads "YYYY-MM-DD" "T" "hh:mm:ss" (years 0000 to 9999), an optional "." with one or more digits
// (those past the ninth are dropped), then "Z" or "+hh:mm" / "-hh:mm" ("t" and "z" accepted too);
// the offset is kept. The first instant of year 1 gives the zero time. An instant that nanoseconds
// since 1970 in 64 bits cannot hold keeps the text in `verbatim`. Nothing else is accepted.
std::optional<Timestamp> parseRFC3339(std::string_view text);

}  // namespace nusk
