// Retry-After values. The input is eight bytes of "now" (seconds from 1970 to 2200) and the value.
// A wait read is never negative; delta seconds read as written; a date reads as the time from now
// to it. Then a date made of the same bytes, written in each of the three HTTP date forms, reads
// back as that date, and as the wait to it in milliseconds (none when it is past), for every year of
// four digits: years past 2262, where the clock's nanoseconds end, ask for no retry.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "service/retry.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void checkValue(std::string_view value, system_clock::time_point now) {
  const std::optional<milliseconds> wait = nusk::parseRetryAfter(value, now);
  if (wait && *wait < milliseconds(0)) fail("a negative wait");
  std::size_t first = value.find_first_not_of(" \t");
  std::size_t last = value.find_last_not_of(" \t");
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : value.substr(first, last - first + 1);
  if (!trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string_view::npos && trimmed.size() <= 6) {
    if (!wait || *wait != milliseconds(std::stol(std::string(trimmed)) * 1000)) fail("delta seconds read otherwise");
  }
  nusk::FailedTry failed{429, false, std::string(value)};
  const std::optional<milliseconds> retry = nusk::retryWait(nusk::RequestKind::Chat, failed, 1, 2, 0, now);
  if (wait && *wait <= nusk::kLongestRetryAfter) {
    if (!retry || *retry != *wait) fail("a short Retry-After not waited for");
    (void)nusk::retryNotice("HTTP 429", *retry, 2, 3);
  } else if (wait && retry) {
    fail("a retry after a wait longer than the longest made");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, data, sizeof bits);
  const auto now = system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(bits % 7258118400)));
  const std::string_view value(reinterpret_cast<const char*>(data) + 8, size - 8);
  checkValue(value, now);

  // A date of year 0 to 9999 from the same bytes.
  using namespace std::chrono;
  const std::int64_t dayNumber = static_cast<std::int64_t>(bits >> 20) % 3652425 - 719528;  // days from 1970
  const sys_days day{days(dayNumber)};
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(seconds(static_cast<std::int64_t>(bits % 86400)));
  const int y = static_cast<int>(date.year());
  const unsigned m = static_cast<unsigned>(date.month());
  const unsigned d = static_cast<unsigned>(date.day());
  const unsigned wd = weekday(day).c_encoding();
  const int hh = static_cast<int>(clock.hours().count()), mm = static_cast<int>(clock.minutes().count()),
            ss = static_cast<int>(clock.seconds().count());
  char forms[3][64];
  std::snprintf(forms[0], sizeof forms[0], "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd], d, kMonths[m - 1], y, hh,
                mm, ss);
  std::snprintf(forms[1], sizeof forms[1], "%s, %02u-%s-%02d %02d:%02d:%02d GMT", kLongDays[wd], d, kMonths[m - 1],
                y % 100, hh, mm, ss);
  std::snprintf(forms[2], sizeof forms[2], "%s %s %2u %02d:%02d:%02d %04d", kDays[wd], kMonths[m - 1], d, hh, mm, ss,
                y);
  const sys_seconds instant = day + clock.to_duration();
  const bool twoDigitYear = y >= 1970 && y < 2070;
  // The wait is counted in milliseconds, which hold every four-digit year (the clock's nanoseconds
  // end in 2262).
  const auto nowMs = floor<milliseconds>(now);
  const auto instantMs = time_point_cast<milliseconds>(instant);
  for (int form = 0; form < 3; ++form) {
    if (form == 1 && !twoDigitYear) continue;
    const std::optional<sys_seconds> read = nusk::parseHttpDate(forms[form]);
    if (!read) fail("a well-formed HTTP date not read");
    if (*read != instant) fail("an HTTP date read as another time");
    const std::optional<milliseconds> wait = nusk::parseRetryAfter(forms[form], now);
    if (!wait) fail("an HTTP date not read as a wait");
    if (instantMs <= nowMs && *wait != milliseconds(0)) fail("a date already past read as a wait");
    if (instantMs > nowMs && *wait != instantMs - nowMs) fail("a date read as a wait other than the time to it");
    checkValue(forms[form], now);
  }
  return 0;
}
