#include "service/retry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nusk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(int year, unsigned month, unsigned day, int h, int m, int s) {
  return system_clock::time_point(std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(h) +
                                  std::chrono::minutes(m) + seconds(s));
}

TEST(Retry, WhichFailuresAreTriedAgain) {
  const struct {
    RequestKind kind;
    long status;
    bool dropped;
    bool retried;
  } cases[] = {
      {RequestKind::Chat, 408, false, true},   {RequestKind::Chat, 429, false, true},
      {RequestKind::Chat, 502, false, true},   {RequestKind::Chat, 503, false, true},
      {RequestKind::Chat, 504, false, true},   {RequestKind::Chat, 524, false, true},
      {RequestKind::Chat, 529, false, true},   {RequestKind::Chat, 0, true, true},
      {RequestKind::Chat, 0, false, false},    {RequestKind::Chat, 200, false, false},
      {RequestKind::Chat, 400, false, false},  {RequestKind::Chat, 401, false, false},
      {RequestKind::Chat, 402, false, false},  {RequestKind::Chat, 500, false, false},
      {RequestKind::Chat, 501, false, false},  {RequestKind::Chat, 520, false, false},
      {RequestKind::Image, 429, false, true},  {RequestKind::Image, 503, false, true},
      {RequestKind::Image, 0, true, false},    {RequestKind::Image, 502, false, false},
      {RequestKind::Image, 504, false, false}, {RequestKind::Image, 408, false, false},
      {RequestKind::Image, 200, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.kind == RequestKind::Chat ? " chat" : " image") +
                 (c.dropped ? " dropped" : ""));
    EXPECT_EQ(isRetriable(c.kind, FailedTry{c.status, c.dropped, std::nullopt}), c.retried);
  }
  // A connection that timed out before the head: tried again, whatever the kind, only when none of
  // the request was acknowledged (a timeout after part of it was is neither of these).
  for (RequestKind kind : {RequestKind::Chat, RequestKind::Image}) {
    SCOPED_TRACE(kind == RequestKind::Chat ? "chat" : "image");
    EXPECT_TRUE(isRetriable(kind, FailedTry{0, false, std::nullopt, true}));
    EXPECT_EQ(retryWait(kind, FailedTry{0, false, std::nullopt, true}, 1, 2, 0, system_clock::now()),
              milliseconds(1000));
  }
}

TEST(Retry, ReadsTheThreeFormsOfHttpDates) {
  const system_clock::time_point expected = at(1994, 11, 6, 8, 49, 37);
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    std::optional<system_clock::time_point> parsed = parseHttpDate(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, expected);
  }
  EXPECT_EQ(parseHttpDate("Wed, 16 Dec 2026 11:50:16 GMT"), at(2026, 12, 16, 11, 50, 16));
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), at(1970, 1, 1, 0, 0, 0));
  EXPECT_EQ(parseHttpDate("Tuesday, 01-Jan-69 00:00:00 GMT"), at(2069, 1, 1, 0, 0, 0));
  for (std::string_view text :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ",
        "Sun, 06 Now 1994 08:49:37 GMT", "06 Nov 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 94",
        "Sunday, 06-Nov-1994 08:49:37 GMT", "S, 06 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseHttpDate(text));
  }
}

TEST(Retry, RetryAfterInSecondsOrAsADate) {
  const system_clock::time_point now = at(2026, 12, 16, 12, 0, 0);
  const struct {
    std::string_view value;
    std::optional<milliseconds> wait;
  } cases[] = {
      {"0", milliseconds(0)},
      {"1", milliseconds(1000)},
      {" 30 ", milliseconds(30000)},
      {"031", milliseconds(31000)},
      {"99999999999999999999", milliseconds(86400000)},
      {"Wed, 16 Dec 2026 12:00:07 GMT", milliseconds(7000)},
      {"Wed, 16 Dec 2026 11:59:00 GMT", milliseconds(0)},
      // Dates past what the clock's nanoseconds hold (the year 2262) and before (1677).
      {"Mon, 01 Jan 2263 00:00:00 GMT", milliseconds(7448760000000)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", milliseconds(251604878399000)},
      {"Mon, 01 Jan 0001 00:00:00 GMT", milliseconds(0)},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"1 s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, now), c.wait);
  }
}

TEST(Retry, WaitsBeforeEachFurtherTry) {
  const system_clock::time_point now = at(2026, 12, 16, 12, 0, 0);
  const FailedTry busy{503, false, std::nullopt};
  const FailedTry dropped{0, true, std::nullopt};
  const FailedTry refused{400, false, std::nullopt};
  auto after = [](std::string value) { return FailedTry{429, false, std::move(value)}; };
  const struct {
    const char* name;
    RequestKind kind;
    FailedTry failed;
    int failedTry;
    int retries;
    double jitter;
    std::optional<milliseconds> wait;
  } cases[] = {
      {"first default wait", RequestKind::Chat, busy, 1, 2, 0, milliseconds(1000)},
      {"second default wait", RequestKind::Chat, busy, 2, 2, 0, milliseconds(3000)},
      {"no tries left", RequestKind::Chat, busy, 3, 2, 0, std::nullopt},
      {"retries off", RequestKind::Chat, busy, 1, 0, 0, std::nullopt},
      {"later default waits", RequestKind::Chat, busy, 7, 10, 0, milliseconds(3000)},
      {"last of ten", RequestKind::Chat, busy, 10, 10, 0, milliseconds(3000)},
      {"past ten", RequestKind::Chat, busy, 11, 10, 0, std::nullopt},
      {"jitter down", RequestKind::Chat, busy, 1, 2, -1, milliseconds(800)},
      {"jitter up", RequestKind::Chat, busy, 2, 2, 1, milliseconds(3600)},
      {"jitter half", RequestKind::Chat, dropped, 1, 2, 0.5, milliseconds(1100)},
      {"jitter is bounded", RequestKind::Chat, busy, 1, 2, 7, milliseconds(1200)},
      {"not retriable", RequestKind::Chat, refused, 1, 2, 0, std::nullopt},
      {"dropped image", RequestKind::Image, dropped, 1, 2, 0, std::nullopt},
      {"Retry-After seconds", RequestKind::Chat, after("3"), 1, 2, 1, milliseconds(3000)},
      {"Retry-After zero", RequestKind::Image, after("0"), 2, 2, -1, milliseconds(0)},
      {"Retry-After at the cap", RequestKind::Chat, after("30"), 1, 2, 0, milliseconds(30000)},
      {"Retry-After past the cap", RequestKind::Chat, after("31"), 1, 2, 0, std::nullopt},
      {"Retry-After date", RequestKind::Chat, after("Wed, 16 Dec 2026 12:00:05 GMT"), 1, 2, 0, milliseconds(5000)},
      {"Retry-After date past the cap", RequestKind::Chat, after("Wed, 16 Dec 2026 12:01:00 GMT"), 1, 2, 0,
       std::nullopt},
      {"Retry-After date past the clock's end", RequestKind::Chat, after("Fri, 31 Dec 9999 23:59:59 GMT"), 1, 2, 0,
       std::nullopt},
      {"Retry-After date just past the clock's end", RequestKind::Chat, after("Sat, 12 Apr 2262 00:00:00 GMT"), 1, 2, 0,
       std::nullopt},
      {"Retry-After date before the clock's start", RequestKind::Chat, after("Sun Dec 31 23:59:59 1600"), 1, 2, 0,
       milliseconds(0)},
      {"Retry-After unreadable", RequestKind::Chat, after("later"), 2, 2, 0, milliseconds(3000)},
      {"Retry-After on a status not retried", RequestKind::Chat, FailedTry{500, false, "1"}, 1, 2, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryWait(c.kind, c.failed, c.failedTry, c.retries, c.jitter, now), c.wait);
  }
}

TEST(Retry, NoticeRoundsTheWaitToTheNearestSecond) {
  EXPECT_EQ(retryNotice("HTTP 429", milliseconds(3000), 2, 3), "HTTP 429: retrying in 3s (try 2 of 3)");
  // To the nearest second, halves up, never below 1s unless there is no wait at all.
  const struct {
    long long ms;
    std::string_view said;
  } waits[] = {{0, "0s"},    {1, "1s"},    {499, "1s"},  {801, "1s"},  {1001, "1s"},  {1130, "1s"},
               {1499, "1s"}, {1500, "2s"}, {2499, "2s"}, {2500, "3s"}, {29600, "30s"}};
  for (const auto& w : waits) {
    EXPECT_EQ(retryNotice("HTTP 503", milliseconds(w.ms), 2, 3),
              "HTTP 503: retrying in " + std::string(w.said) + " (try 2 of 3)")
        << w.ms;
  }
  EXPECT_EQ(retryNotice("Post \"http://h/x\": Empty reply from server", milliseconds(2900), 2, 3),
            "Post \"http://h/x\": Empty reply from server: retrying in 3s (try 2 of 3)");
}

TEST(Retry, CountFromZeroToTen) {
  const struct {
    std::string_view text;
    std::optional<int> count;
  } cases[] = {
      {"0", 0},
      {"2", 2},
      {"10", 10},
      {"07", 7},
      {"11", std::nullopt},
      {"100", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"two", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRetryCount(c.text), c.count);
  }
}

TEST(RetryLoop, TellsEachTryAndStopsWhenNoneIsLeft) {
  std::vector<std::string> notices;
  RetryOptions options{2, [&](const std::string& notice) { notices.push_back(notice); }};
  RetryLoop loop(RequestKind::Chat, options);
  CancelToken cancel;
  const FailedTry now{503, false, "0"};
  EXPECT_TRUE(loop.again(now, "HTTP 503", cancel));
  EXPECT_TRUE(loop.again(now, "HTTP 503", cancel));
  EXPECT_FALSE(loop.again(now, "HTTP 503", cancel));
  EXPECT_EQ(notices, (std::vector<std::string>{"HTTP 503: retrying in 0s (try 2 of 3)",
                                               "HTTP 503: retrying in 0s (try 3 of 3)"}));
}

TEST(RetryLoop, CancellingEndsTheWaitAtOnce) {
  std::vector<std::string> notices;
  RetryOptions options{2, [&](const std::string& notice) { notices.push_back(notice); }};
  RetryLoop loop(RequestKind::Chat, options);
  CancelToken cancel;
  const auto started = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel.cancel();
  });
  EXPECT_FALSE(loop.again(FailedTry{429, false, "20"}, "HTTP 429", cancel));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  EXPECT_EQ(notices, (std::vector<std::string>{"HTTP 429: retrying in 20s (try 2 of 3)"}));
  // Once cancelled, nothing more is tried or told.
  EXPECT_FALSE(loop.again(FailedTry{429, false, "0"}, "HTTP 429", cancel));
  EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
}  // namespace nusk
