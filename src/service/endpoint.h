// Where the service is and the headers every request carries.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

// The service's base address: NUSK_OPENROUTER_BASE_URL when set and not empty (a trailing "/"
// removed), otherwise the public address.
std::string serviceBaseURL();

// True when `key` is not empty and holds no control byte (below 0x20, or 0x7f), so that it can go
// into a request header as it is.
bool isSendableKey(std::string_view key);

// "Authorization: Bearer KEY": the only place the service key goes.
std::string authorizationHeader(const std::string& apiKey);

// `text` with every occurrence of the service key replaced by "[key]": error texts carry what a
// server or a proxy sent back, which may echo the request.
std::string withoutKey(std::string text, const std::string& apiKey);

}  // namespace nusk
