// One request to the service while the interactive mode waits for it: Ctrl-C cancels it, keys
// typed meanwhile are not echoed, a spinner turns until the first text, a stopwatch times it, and
// its end is shown one way for every kind of request.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/result.h"
#include "base/timestamp.h"
#include "service/retry.h"
#include "sys/cancel.h"
#include "sys/interrupt.h"
#include "sys/terminal_mode.h"
#include "term/output.h"
#include "term/spinner.h"

namespace nusk {

class RequestInFlight {
 public:
  // Watches for Ctrl-C and quiets standard input, ends the line on `out` ("\n", flushed) and
  // starts the spinner on `spinnerFd` (standard output but in tests).
  explicit RequestInFlight(Output& out, int spinnerFd = STDOUT_FILENO);
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

  CancelToken& cancel() { return cancel_; }
  bool cancelled() const { return cancel_.isCancelled(); }

  // Ends the spinner that turns now (the first text arrived, or the request is over).
  void stopSpinner() { spinner_->Stop(); }

  // Retry options for `retries` further tries, whose notices stand between spinners on `out`.
  RetryOptions retry(int retries);

  // Runs `request(cancel())` and times it: started() is the wall clock when it began, elapsed()
  // how long it ran on the steady clock.
  template <class Request>
  auto timed(Request&& request) {
    started_ = Timestamp::now();
    const auto clockStart = std::chrono::steady_clock::now();
    auto result = request(cancel_);
    elapsed_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - clockStart);
    return result;
  }
  Timestamp started() const { return started_; }
  std::chrono::nanoseconds elapsed() const { return elapsed_; }

  enum class End { Answered, Cancelled, Failed };
  // Shows how the request ended, after the spinner is stopped: the open line of a reply that was
  // shown ended with "\n" when `replyShown`, then "[cancelled]" when Ctrl-C cancelled it, else
  // the error line of `error` (flushed) when it failed; nothing when it was answered.
  End finish(const Error* error, bool replyShown = false);

 private:
  Output& out_;
  CancelToken cancel_;
  InterruptWatch watch_;
  QuietInput quiet_;
  std::unique_ptr<Spinner> spinner_;
  Timestamp started_{};
  std::chrono::nanoseconds elapsed_{0};
};

}  // namespace nusk
