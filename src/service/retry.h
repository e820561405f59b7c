// Trying a request again when the service turned it away before answering: which failures
// qualify, how long to wait (the answer's Retry-After, else 1 s then 3 s with jitter), and the
// notice shown while waiting. The decisions are pure functions; RetryLoop adds the clock, the
// random jitter and the cancellable wait.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/cancel.h"

namespace nusk {

inline constexpr int kDefaultRetries = 2;
inline constexpr int kMaxRetries = 10;
// A Retry-After asking for more than this is not waited for: the failure is reported at once.
inline constexpr std::chrono::seconds kLongestRetryAfter{30};

// Either kind is also retried when its connection timed out (data unacknowledged for 20 s) with
// none of the request's bytes acknowledged; one that timed out after some were is not.
enum class RequestKind {
  Chat,   // retried on 408, 429, 502, 503, 504, 524, 529 and a connection lost before the head
  Image,  // retried on 429 and 503 only: any other failure may come after the picture was made
};

// What a failed try came to.
struct FailedTry {
  long status = 0;                        // the answer's status; 0 when no answer head arrived
  bool droppedBeforeHead = false;         // the connection was reset or closed before the answer head
  std::optional<std::string> retryAfter;  // the answer's Retry-After header, when it had one
  // The connection timed out before the answer head with none of the request's bytes acknowledged
  // by the other end: the service cannot have the request.
  bool neverAcknowledged = false;
};

// Whether a failure of this kind may be tried again at all (a 200 answer never).
bool isRetriable(RequestKind kind, const FailedTry& failed);

// The moment an HTTP date names: the preferred form "Sun, 06 Nov 1994 08:49:37 GMT" and the two
// obsolete ones, "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". In seconds,
// so that every year of four digits is a moment (the clock's own nanoseconds end in 2262).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// The wait a Retry-After value asks for: whole seconds, or an HTTP date (a date already past asks
// for none). Nothing for a value of neither form.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The wait before the try after try number `failedTry` (1 for the first), or nothing when no
// further try is made: the failure is not retriable, `retries` further tries have been made
// already, or Retry-After asks for more than kLongestRetryAfter. Without a usable Retry-After the
// wait is 1 s before the second try and 3 s before each later one, scaled by 1 + 0.2 * `jitter`
// (`jitter` from -1 to 1).
std::optional<std::chrono::milliseconds> retryWait(RequestKind kind, const FailedTry& failed, int failedTry,
                                                   int retries, double jitter,
                                                   std::chrono::system_clock::time_point now);

// "CAUSE: retrying in Ns (try K of M)", the wait rounded to the nearest second, and at
// least 1 unless it is zero.
std::string retryNotice(std::string_view cause, std::chrono::milliseconds wait, int nextTry, int tries);

// The value of NUSK_RETRIES: a whole number from 0 to kMaxRetries, digits only.
std::optional<int> parseRetryCount(std::string_view text);

struct RetryOptions {
  int retries = kDefaultRetries;
  // Told the notice (retryNotice) just before each wait.
  std::function<void(const std::string& notice)> onRetry;
};

// The tries of one request.
class RetryLoop {
 public:
  RetryLoop(RequestKind kind, const RetryOptions& options) : kind_(kind), options_(options) {}

  // After the current try failed: when another is due, tells onRetry, waits, and returns true.
  // False when none is due, or when `cancel` ended the wait. `cause` opens the notice: "HTTP 503"
  // or the transport error.
  bool again(const FailedTry& failed, std::string_view cause, CancelToken& cancel);

 private:
  RequestKind kind_;
  const RetryOptions& options_;
  int tries_ = 1;
};

}  // namespace nusk
