#include "shell/retry_notice.h"

#include <unistd.h>

#include "term/style.h"

namespace nusk {

RetryOptions retryShownBetweenSpinners(Output& out, std::unique_ptr<Spinner>& spinner, int retries) {
  RetryOptions options;
  options.retries = retries;
  options.onRetry = [&out, &spinner](const std::string& notice) {
    spinner->Stop();
    out.write(dim(out.isTerminal() ? inertControls(notice) : notice));
    out.write('\n');
    out.flush();
    spinner = Spinner::start(STDOUT_FILENO);
  };
  return options;
}

}  // namespace nusk
