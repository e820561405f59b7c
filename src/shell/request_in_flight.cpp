#include "shell/request_in_flight.h"

#include "shell/outcomes.h"
#include "shell/retry_notice.h"

namespace nusk {

RequestInFlight::RequestInFlight(Output& out, int spinnerFd) : out_(out), watch_(cancel_) {
  out_.write('\n');
  out_.flush();
  spinner_ = Spinner::start(spinnerFd);
}

RetryOptions RequestInFlight::retry(int retries) { return retryShownBetweenSpinners(out_, spinner_, retries); }

RequestInFlight::End RequestInFlight::finish(const Error* error, bool replyShown) {
  spinner_->Stop();
  if (replyShown) out_.write('\n');
  if (cancelled()) {
    out_.write("[cancelled]\n");
    return End::Cancelled;
  }
  if (error) {
    writeError(out_, error->message);
    // On a terminal only: scripts reading a pipe or a file see the error line alone.
    if (out_.isTerminal() && !error->hint.empty()) writeNote(out_, error->hint);
    out_.flush();
    return End::Failed;
  }
  return End::Answered;
}

}  // namespace nusk
