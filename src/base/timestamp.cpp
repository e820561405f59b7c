#include "base/timestamp.h"

#include <cstdio>
#include <ctime>

namespace nusk {

Timestamp Timestamp::now() {
  Timestamp t;
  t.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.time));
  std::tm local{};
  localtime_r(&seconds, &local);
  t.utcOffsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  t.isZero = false;
  return t;
}

std::string timeOfDay(const Timestamp& t) {
  if (t.isZero) return "--------";
  using namespace std::chrono;
  const auto localSeconds = floor<seconds>(t.time) + seconds(t.utcOffsetSeconds);
  const auto sinceMidnight = localSeconds - floor<days>(localSeconds);
  const hh_mm_ss<seconds> hms(sinceMidnight);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace nusk
