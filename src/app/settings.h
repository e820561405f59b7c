// Settings taken from environment variables at start-up, each checked before anything is sent.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "service/retry.h"

namespace nusk {

struct Settings {
  int retries = kDefaultRetries;  // NUSK_RETRIES: further tries of a request turned away
  bool reasoning = true;          // NUSK_REASONING: show what a model streams while it thinks
};

// Reads the settings through `lookup` (a variable's value, or null when it is unset); an unset or
// empty variable keeps the default. The error is one line naming the variable and the fault. The
// service address is checked here too: plain http:// to a host that is not loopback is refused
// unless NUSK_ALLOW_HTTP is 1.
Result<Settings> readSettings(const std::function<const char*(const char*)>& lookup);

}  // namespace nusk
