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
  if (const char* reasoning = lookup("NUSK_REASONING"); reasoning && *reasoning) {
    const std::string_view value = reasoning;
    if (value != "on" && value != "off") return Error::failed("NUSK_REASONING must be on or off, not " + quote(value));
    settings.reasoning = value == "on";
  }
  return settings;
}

}  // namespace nusk
