// The RFC 3339 reader and writer. A time read and written reads back as the same time, offset and
// all, and writing is then stable; a time built from the input's first twelve bytes (as reading
// can give one: whole seconds that fit in nanoseconds, whole-minute offsets under a day), written,
// reads back as itself.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/timestamp.h"

namespace {

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool same(const nusk::Timestamp& a, const nusk::Timestamp& b) {
  return a.isZero == b.isZero && a.utcOffsetSeconds == b.utcOffsetSeconds && a.verbatim == b.verbatim &&
         (a.isZero || !a.verbatim.empty() || a.time == b.time);
}

void checkWrittenReadsBack(const nusk::Timestamp& t) {
  const std::string written = nusk::formatRFC3339(t);
  const std::optional<nusk::Timestamp> read = nusk::parseRFC3339(written);
  if (!read) fail("a written time that does not read", written);
  if (!same(*read, t)) fail("a written time that reads as another", written);
  if (nusk::formatRFC3339(*read) != written) fail("a time written otherwise the second time", written);
  const std::string clock = nusk::timeOfDay(t);
  if (clock.size() != 8 || (!t.isZero && clock != written.substr(11, 8)))
    fail("a time of day other than the written one", clock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<nusk::Timestamp> read = nusk::parseRFC3339(text)) checkWrittenReadsBack(*read);

  if (size < 12) return 0;
  std::int64_t nanos;
  std::int32_t offset;
  std::memcpy(&nanos, data, sizeof nanos);
  std::memcpy(&offset, data + 8, sizeof offset);
  // Whole seconds of the instant must fit in nanoseconds too, as they do for every time read.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 * 1'000'000'000;
  if (nanos < -kLimit || nanos >= kLimit) return 0;
  nusk::Timestamp t;
  t.isZero = false;
  t.time = std::chrono::sys_time<std::chrono::nanoseconds>{std::chrono::nanoseconds{nanos}};
  t.utcOffsetSeconds = (offset % (24 * 60)) * 60;
  checkWrittenReadsBack(t);
  return 0;
}
