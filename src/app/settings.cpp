#include "app/settings.h"

#include <optional>

#include "base/quote.h"

namespace nusk {

Result<Settings> readSettings(const std::function<const char*(const char*)>& lookup) {
  Settings settings;
  if (const char* retries = lookup("NUSK_RETRIES"); retries && *retries) {
    std::optional<int> count = parseRetryCount(retries);
    if (!count) {
      return Error::failed("NUSK_RETRIES must be a whole number from 0 to " + std::to_string(kMaxRetries) +
                           ", not " + quote(retries));
    }
    settings.retries = *count;
  }
  return settings;
}

}  // namespace nusk
