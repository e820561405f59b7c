#include "service/endpoint.h"

#include <cstdlib>

namespace nusk {

std::string serviceBaseURL() {
  const char* env = std::getenv("NUSK_OPENROUTER_BASE_URL");
  std::string base = env && *env ? env : "https://openrouter.ai";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string authorizationHeader(const std::string& apiKey) { return "Authorization: Bearer " + apiKey; }

std::string withoutKey(std::string text, const std::string& apiKey) {
  if (apiKey.empty()) return text;
  for (std::size_t at = text.find(apiKey); at != std::string::npos; at = text.find(apiKey, at + 5)) {
    text.replace(at, apiKey.size(), "[key]");
  }
  return text;
}

}  // namespace nusk
