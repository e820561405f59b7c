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

}  // namespace nusk
