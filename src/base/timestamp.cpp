#include "base/timestamp.h"

#include <cstdio>
#include <ctime>

namespace nusk {
namespace {

using std::chrono::sys_seconds;

// The instant that stands for "no time" in the files: the start of year 1, UTC.
const sys_seconds kZeroInstant{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::now() {
  Timestamp t;
  t.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.time));
  std::tm local{};
  localtime_r(&seconds, &local);
  t.utcOffsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  t.isZero = false;
  return t;
}

std::string timeOfDay(const Timestamp& t) {
  if (t.isZero) return "--------";
  if (!t.verbatim.empty()) return t.verbatim.substr(11, 8);  // "YYYY-MM-DDThh:mm:ss..."
  using namespace std::chrono;
  const auto localSeconds = floor<seconds>(t.time) + seconds(t.utcOffsetSeconds);
  const auto sinceMidnight = localSeconds - floor<days>(localSeconds);
  const hh_mm_ss<seconds> hms(sinceMidnight);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string formatRFC3339(const Timestamp& t) {
  using namespace std::chrono;
  if (!t.isZero && !t.verbatim.empty()) return t.verbatim;
  sys_seconds instant = kZeroInstant;
  nanoseconds fraction{0};
  if (!t.isZero) {
    instant = floor<seconds>(t.time);
    fraction = t.time - instant;
  }
  const sys_seconds local = instant + seconds(t.utcOffsetSeconds);
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(local - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string text(buf, static_cast<std::size_t>(n));
  if (fraction.count() != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(fraction.count()));
    std::string digits = buf;
    digits.erase(digits.find_last_not_of('0') + 1);
    text += digits;
  }
  if (t.utcOffsetSeconds == 0) {
    text += 'Z';
  } else {
    // Whole minutes, truncated toward zero; the sign comes from the minutes.
    int minutes = t.utcOffsetSeconds / 60;
    char sign = '+';
    if (minutes < 0) {
      sign = '-';
      minutes = -minutes;
    }
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
    text += buf;
  }
  return text;
}

std::optional<Timestamp> parseRFC3339(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DDThh:mm:ss" is 19 bytes.
  int y, mo, d, h, mi, s;
  if (!readDigits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !readDigits(text, 5, 2, mo) ||
      text[7] != '-' || !readDigits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !readDigits(text, 11, 2, h) || text[13] != ':' || !readDigits(text, 14, 2, mi) || text[16] != ':' ||
      !readDigits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits <= 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!readDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !readDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const sys_seconds instant = sys_seconds{sys_days{date}} + hours{h} + minutes{mi} + seconds{s} - seconds{offset};
  Timestamp t;
  t.utcOffsetSeconds = offset;
  if (instant == kZeroInstant && nanos == 0) return t;
  t.isZero = false;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262 (and its whole seconds must fit too,
  // for the clock to be written); a time outside keeps its text.
  std::int64_t count;
  if (__builtin_mul_overflow(instant.time_since_epoch().count(), std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, nanos, &count)) {
    t.verbatim = text;
    return t;
  }
  t.time = sys_time<nanoseconds>{nanoseconds{count}};
  return t;
}

}  // namespace nusk
