#include "app/settings.h"

#include <optional>

#include "base/quote.h"
#include "service/endpoint.h"

namespace nusk {

Result<Settings> readSettings(const std::function<const char*(const char*)>& lookup) {
  Settings settings;
  // A gateway on the user's own network may be meant; NUSK_ALLOW_HTTP=1 says so.
  if (const char* base = lookup("NUSK_OPENROUTER_BASE_URL"); base && *base && sendsKeyUnencrypted(base)) {
    const char* allow = lookup("NUSK_ALLOW_HTTP");
    if (!allow || std::string_view(allow) != "1") {
      return Error::failed(
          "NUSK_OPENROUTER_BASE_URL: http:// sends the key unencrypted; use https:// (plain http is allowed only for "
          "127.0.0.1, ::1 and localhost)");
    }
  }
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
