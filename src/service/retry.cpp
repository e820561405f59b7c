#include "service/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "base/utf8.h"

namespace nusk {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Reads the pieces of a date left to right; any mismatch leaves it failed.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  bool atEnd() const { return pos_ == text_.size(); }

  void literal(std::string_view word) {
    if (failed_ || text_.substr(pos_, word.size()) != word) {
      failed_ = true;
      return;
    }
    pos_ += word.size();
  }

  // Exactly `count` digits; with `leadingSpace` the first may be a space instead.
  int digits(int count, bool leadingSpace = false) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = pos_ < text_.size() ? text_[pos_] : '\0';
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
      } else if (!(i == 0 && leadingSpace && c == ' ')) {
        failed_ = true;
        return 0;
      }
      ++pos_;
    }
    return value;
  }

  // A day name: letters up to the next character that is not one.
  void dayName() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           ((text_[pos_] >= 'A' && text_[pos_] <= 'Z') || (text_[pos_] >= 'a' && text_[pos_] <= 'z'))) {
      ++pos_;
    }
    if (pos_ - start < 3) failed_ = true;
  }

  // "Jan" .. "Dec" as 1 .. 12.
  unsigned month() {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < kMonths.size(); ++i) {
      if (text_.substr(pos_, 3) == kMonths[i]) {
        pos_ += 3;
        return i + 1;
      }
    }
    failed_ = true;
    return 0;
  }

  // "HH:MM:SS".
  std::chrono::seconds timeOfDay() {
    const int h = digits(2);
    literal(":");
    const int m = digits(2);
    literal(":");
    const int s = digits(2);
    if (h > 23 || m > 59 || s > 60) failed_ = true;
    return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

std::optional<std::chrono::sys_seconds> dateOf(int year, unsigned month, int day, std::chrono::seconds time) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + time;
}

std::mt19937& jitterSource() {
  static std::mt19937 source{std::random_device{}()};
  return source;
}

}  // namespace

bool isRetriable(RequestKind kind, const FailedTry& failed) {
  // The service cannot have a request of which nothing reached the other end, whatever its kind.
  if (failed.status == 0 && failed.neverAcknowledged) return true;
  if (kind == RequestKind::Image) return failed.status == 429 || failed.status == 503;
  if (failed.status == 0) return failed.droppedBeforeHead;
  switch (failed.status) {
    case 408:
    case 429:
    case 502:
    case 503:
    case 504:
    case 524:
    case 529: return true;
    default: return false;
  }
}

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
  DateReader r(text);
  r.dayName();
  if (r.peek(',')) {
    r.literal(", ");
    const int day = r.digits(2);
    if (r.peek('-')) {  // "Sunday, 06-Nov-94 08:49:37 GMT"
      r.literal("-");
      const unsigned month = r.month();
      r.literal("-");
      const int yy = r.digits(2);
      r.literal(" ");
      const std::chrono::seconds time = r.timeOfDay();
      r.literal(" GMT");
      if (r.failed() || !r.atEnd()) return std::nullopt;
      return dateOf(yy < 70 ? 2000 + yy : 1900 + yy, month, day, time);
    }
    r.literal(" ");  // "Sun, 06 Nov 1994 08:49:37 GMT"
    const unsigned month = r.month();
    r.literal(" ");
    const int year = r.digits(4);
    r.literal(" ");
    const std::chrono::seconds time = r.timeOfDay();
    r.literal(" GMT");
    if (r.failed() || !r.atEnd()) return std::nullopt;
    return dateOf(year, month, day, time);
  }
  r.literal(" ");  // "Sun Nov  6 08:49:37 1994"
  const unsigned month = r.month();
  r.literal(" ");
  const int day = r.digits(2, true);
  r.literal(" ");
  const std::chrono::seconds time = r.timeOfDay();
  r.literal(" ");
  const int year = r.digits(4);
  if (r.failed() || !r.atEnd()) return std::nullopt;
  return dateOf(year, month, day, time);
}

std::optional<milliseconds> parseRetryAfter(std::string_view value, system_clock::time_point now) {
  value = trimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Past a day the exact number no longer matters: it is far beyond any wait that is made.
    if (value.size() > 6) return std::chrono::duration_cast<milliseconds>(std::chrono::hours(24));
    long seconds = 0;
    for (char c : value) seconds = seconds * 10 + (c - '0');
    return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(seconds));
  }
  const std::optional<std::chrono::sys_seconds> date = parseHttpDate(value);
  if (!date) return std::nullopt;
  // In milliseconds, not in the clock's nanoseconds, which end in the year 2262: any date of four
  // digits fits. The date is a whole second, so rounding the clock down rounds the wait up.
  const auto dateMs = std::chrono::time_point_cast<milliseconds>(*date);
  const auto nowMs = std::chrono::floor<milliseconds>(now);
  if (dateMs <= nowMs) return milliseconds(0);
  return dateMs - nowMs;
}

std::optional<milliseconds> retryWait(RequestKind kind, const FailedTry& failed, int failedTry, int retries,
                                      double jitter, system_clock::time_point now) {
  if (!isRetriable(kind, failed) || failedTry > retries) return std::nullopt;
  if (failed.retryAfter) {
    if (std::optional<milliseconds> asked = parseRetryAfter(*failed.retryAfter, now)) {
      if (*asked > kLongestRetryAfter) return std::nullopt;
      return *asked;
    }
  }
  const double base = failedTry == 1 ? 1000.0 : 3000.0;
  const double scaled = base * (1.0 + 0.2 * std::clamp(jitter, -1.0, 1.0));
  return milliseconds(std::llround(scaled));
}

std::string retryNotice(std::string_view cause, milliseconds wait, int nextTry, int tries) {
  // To the nearest second, halves up: a retry after 1.13 s is said as 1s. A wait that is not zero
  // is never said as "0s".
  const long long seconds = wait.count() <= 0 ? 0 : std::max<long long>(1, (wait.count() + 500) / 1000);
  std::string notice(cause);
  notice += ": retrying in " + std::to_string(seconds) + "s (try " + std::to_string(nextTry) + " of " +
            std::to_string(tries) + ")";
  return notice;
}

std::optional<int> parseRetryCount(std::string_view text) {
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value > kMaxRetries) return std::nullopt;
  return value;
}

bool RetryLoop::again(const FailedTry& failed, std::string_view cause, CancelToken& cancel) {
  if (cancel.isCancelled()) return false;
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  const std::optional<milliseconds> wait =
      retryWait(kind_, failed, tries_, options_.retries, spread(jitterSource()), system_clock::now());
  if (!wait) return false;
  ++tries_;
  if (options_.onRetry) options_.onRetry(retryNotice(cause, *wait, tries_, options_.retries + 1));
  return waitUnlessCancelled(cancel, *wait);
}

}  // namespace nusk
