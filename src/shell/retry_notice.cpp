/*
 * Builds retry options whose notice handler holds references to the caller's output and spinner,
 * so both must outlive the request that uses the options.
 */
#include "shell/retry_notice.h"

#include <unistd.h>

#include "shell/outcomes.h"

namespace nusk {

RetryOptions retryShownBetweenSpinners(Output& out, std::unique_ptr<Spinner>& spinner, int retries) {
  RetryOptions options;
  options.retries = retries;
  options.onRetry = [&out, &spinner](const std::string& notice) {
    spinner->Stop();
    writeNote(out, out.isTerminal() ? inertControls(notice) : notice);
    out.flush();
    spinner = Spinner::start(STDOUT_FILENO);
  };
  return options;
}

}  // namespace nusk
