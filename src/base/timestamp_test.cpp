#include "base/timestamp.h"

#include <gtest/gtest.h>

#include "testing/timestamps.h"

namespace nusk {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using testing::at;

const sys_time<nanoseconds> kUtc = sys_days{2025y / 3 / 4} + 13h + 3min + 7s;

TEST(FormatRFC3339, WritesTheTimeInItsOwnOffset) {
  const struct {
    Timestamp t;
    std::string_view want;
  } cases[] = {
      {at(kUtc, -5 * 3600), "2025-03-04T08:03:07-05:00"},
      {at(kUtc, 0), "2025-03-04T13:03:07Z"},
      {at(kUtc, 5 * 3600 + 30 * 60), "2025-03-04T18:33:07+05:30"},
      {at(kUtc, 11 * 3600), "2025-03-05T00:03:07+11:00"},  // the offset moves the date
      {at(kUtc, -30 * 60), "2025-03-04T12:33:07-00:30"},
      {at(kUtc + 250ms, 0), "2025-03-04T13:03:07.25Z"},
      {at(kUtc + 1ns, 3600), "2025-03-04T14:03:07.000000001+01:00"},
      {at(kUtc + 123456789ns, 0), "2025-03-04T13:03:07.123456789Z"},
      {at(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, 0), "1969-12-31T23:59:59.5Z"},
      {Timestamp{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatRFC3339(c.t), c.want);
  }
}

TEST(ParseRFC3339, KeepsTheInstantAndTheOffset) {
  const struct {
    std::string_view text;
    sys_time<nanoseconds> utc;
    int offset;
    std::string_view formatted;
  } cases[] = {
      {"2025-03-04T08:03:07-05:00", kUtc, -18000, "2025-03-04T08:03:07-05:00"},
      {"2025-03-04T13:03:07Z", kUtc, 0, "2025-03-04T13:03:07Z"},
      {"2025-03-04t13:03:07z", kUtc, 0, "2025-03-04T13:03:07Z"},
      {"2025-03-04T13:03:07-00:00", kUtc, 0, "2025-03-04T13:03:07Z"},
      {"2025-03-05T00:03:07.500+11:00", kUtc + 500ms, 39600, "2025-03-05T00:03:07.5+11:00"},
      {"2025-03-04T13:03:07.000000000Z", kUtc, 0, "2025-03-04T13:03:07Z"},
      {"2025-03-04T13:03:07.123456789Z", kUtc + 123456789ns, 0, "2025-03-04T13:03:07.123456789Z"},
      {"2024-02-29T00:00:00Z", sys_days{2024y / 2 / 29}, 0, "2024-02-29T00:00:00Z"},
      // Digits past the ninth of a fraction are dropped.
      {"2025-03-04T13:03:07.1234567891Z", kUtc + 123456789ns, 0, "2025-03-04T13:03:07.123456789Z"},
      {"2025-03-04T13:03:07.99999999999999999999999-05:00", kUtc + 5h + 999999999ns, -18000,
       "2025-03-04T13:03:07.999999999-05:00"},
      {"2025-03-04T13:03:07.0000000009Z", kUtc, 0, "2025-03-04T13:03:07Z"},
      // The ends of what the clock holds.
      {"1677-09-21T00:12:44Z", sys_time<nanoseconds>{nanoseconds{-9'223'372'036'000'000'000}}, 0,
       "1677-09-21T00:12:44Z"},
      {"2262-04-11T23:47:16.854775807Z", sys_time<nanoseconds>{nanoseconds{INT64_MAX}}, 0,
       "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Timestamp> t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->isZero);
    EXPECT_EQ(t->time, c.utc);
    EXPECT_EQ(t->utcOffsetSeconds, c.offset);
    EXPECT_EQ(formatRFC3339(*t), c.formatted);
  }
}

// A time that the clock cannot hold is kept as it was read, and its clock is the one it was
// written with.
TEST(ParseRFC3339, KeepsTimesOutsideTheClockAsTheyWereRead) {
  const struct {
    std::string_view text;
    int offset;
  } cases[] = {
      {"1500-01-01T00:00:00Z", 0},
      {"9999-12-31T23:59:59Z", 0},
      {"9999-12-31T23:59:59.999999999999-23:59", -(23 * 3600 + 59 * 60)},
      {"0000-01-01T00:00:00Z", 0},
      {"0000-02-29t07:08:09.5+05:30", 19800},
      {"0001-01-01T00:00:00+01:00", 3600},  // an hour before the zero time
      {"0001-01-01T00:00:00.000000001Z", 0},
      {"1600-01-01T00:00:00.1234567891Z", 0},
      {"1677-09-21T00:12:43.999999999Z", 0},  // a nanosecond before the clock's first
      {"2262-04-11T23:47:16.854775808Z", 0},  // and after its last
      {"2263-01-01T00:00:00-00:00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Timestamp> t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->isZero);
    EXPECT_EQ(t->verbatim, c.text);
    EXPECT_EQ(t->utcOffsetSeconds, c.offset);
    EXPECT_EQ(formatRFC3339(*t), c.text);
    EXPECT_EQ(timeOfDay(*t), c.text.substr(11, 8));
  }
  // Inside the clock nothing is kept verbatim.
  EXPECT_EQ(parseRFC3339("2025-03-04t13:03:07z")->verbatim, "");
}

TEST(ParseRFC3339, TheStartOfYearOneIsTheZeroTime) {
  const std::optional<Timestamp> t = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->isZero);
  EXPECT_EQ(timeOfDay(*t), "--------");
  EXPECT_EQ(formatRFC3339(*t), "0001-01-01T00:00:00Z");
}

TEST(ParseRFC3339, RejectsEverythingElse) {
  const std::string_view cases[] = {
      "",
      "2025-03-04",
      "2025-03-04T13:03:07",    // no zone
      "2025-03-04 13:03:07Z",   // space for T
      "2025-03-04T13:03Z",      // no seconds
      "2025-3-04T13:03:07Z",    // one-digit month
      "2025-02-29T00:00:00Z",   // not a leap year
      "2025-04-31T00:00:00Z",   //
      "2025-13-01T00:00:00Z",   //
      "2025-00-01T00:00:00Z",   //
      "2025-03-04T24:00:00Z",   //
      "2025-03-04T23:60:00Z",   //
      "2025-03-04T23:59:60Z",   // no leap seconds
      "2025-03-04T13:03:07.Z",  // a point without digits
      "2025-03-04T13:03:07,5Z",
      "2025-03-04T13:03:07+0500",
      "2025-03-04T13:03:07+05",
      "2025-03-04T13:03:07+24:00",
      "2025-03-04T13:03:07+05:60",
      "2025-03-04T13:03:07Z ",
      " 2025-03-04T13:03:07Z",
      "2025-03-04T13:03:07ZZ",
      "+2025-03-04T13:03:07Z",
      "10000-01-01T00:00:00Z",
      "-001-01-01T00:00:00Z",
      "0001-02-29T00:00:00Z",
      "2025-03-04T13:03:07.1234567891",
      "2025-03-04T13:03:07.1234567891.5Z",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseRFC3339(text).has_value());
  }
}

}  // namespace
}  // namespace nusk
