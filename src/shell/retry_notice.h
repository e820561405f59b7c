// How the interactive mode shows a retry: the spinner stops, the notice stands dim on its own
// line, and a new spinner turns for the next try.
#pragma once

#include <memory>

#include "service/retry.h"
#include "term/output.h"
#include "term/spinner.h"

namespace nusk {

// Retry options for `retries` further tries whose notices go to `out` between spinners on
// standard output; `spinner` is replaced by the one started after each notice.
RetryOptions retryShownBetweenSpinners(Output& out, std::unique_ptr<Spinner>& spinner, int retries);

}  // namespace nusk
