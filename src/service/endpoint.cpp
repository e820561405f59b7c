/*
 * Supplies the service address and authorization header, and checks and masks keys, keeping no
 * state between calls.
 */
#include "service/endpoint.h"

#include <cstdlib>

namespace nusk {

std::string serviceBaseURL() {
  const char* env = std::getenv("NUSK_OPENROUTER_BASE_URL");
  std::string base = env && *env ? env : "https://openrouter.ai";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool isSendableKey(std::string_view key) {
  if (key.empty()) return false;
  // Unsigned, so that bytes from 0x80 up don't turn negative and count as below 0x20.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string authorizationHeader(const std::string& apiKey) { return "Authorization: Bearer " + apiKey; }

std::string withoutKey(std::string text, const std::string& apiKey) {
  if (apiKey.empty()) return text;
  // Resuming past the five characters of "[key]" keeps an inserted mask from being searched again.
  for (std::size_t at = text.find(apiKey); at != std::string::npos; at = text.find(apiKey, at + 5)) {
    text.replace(at, apiKey.size(), "[key]");
  }
  return text;
}

}  // namespace nusk
