#include "service/endpoint.h"

#include <algorithm>
#include <cstdlib>

namespace nusk {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Where the authority of `url` begins (after "scheme://") and ends (at the path, query or
// fragment), or nothing for a text without "://".
bool findAuthority(std::string_view url, std::size_t& begin, std::size_t& end) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  begin = scheme + 3;
  end = std::min(url.find_first_of("/?#", begin), url.size());
  return true;
}

}  // namespace

std::string serviceBaseURL() {
  const char* env = std::getenv("NUSK_OPENROUTER_BASE_URL");
  std::string base = env && *env ? env : "https://openrouter.ai";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool sendsKeyUnencrypted(std::string_view base) {
  constexpr std::string_view kPlain = "http://";
  if (base.size() < kPlain.size() || !equalsIgnoringCase(base.substr(0, kPlain.size()), kPlain)) return false;
  std::size_t begin = 0, end = 0;
  if (!findAuthority(base, begin, end)) return false;
  std::string_view host = base.substr(begin, end - begin);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !(host == "127.0.0.1" || host == "[::1]" || equalsIgnoringCase(host, "localhost"));
}

std::string withoutUserInfo(std::string_view url) {
  std::size_t begin = 0, end = 0;
  if (!findAuthority(url, begin, end)) return std::string(url);
  const std::size_t at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, begin)) + "***" + std::string(url.substr(begin + at));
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
  if (apiKey.size() < kShortestMaskedKey) return text;
  for (std::size_t at = text.find(apiKey); at != std::string::npos; at = text.find(apiKey, at + 5)) {
    text.replace(at, apiKey.size(), "[key]");
  }
  return text;
}

}  // namespace nusk
