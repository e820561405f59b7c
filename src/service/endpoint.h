// Where the service is and the headers every request carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nusk {

// The service's base address: NUSK_OPENROUTER_BASE_URL when set and not empty (a trailing "/"
// removed), otherwise the public address.
std::string serviceBaseURL();

// True when `base` is a plain http:// address (the scheme in any case) of a host other than
// 127.0.0.1, ::1 (written [::1]) and localhost, any port: the key would cross the network unencrypted.
bool sendsKeyUnencrypted(std::string_view base);

// `url` with the user-info part of its authority ("user:password@") shown as "***@", so that a
// password in the address never reaches the screen or a file; other addresses are unchanged.
std::string withoutUserInfo(std::string_view url);

// True when `key` is not empty and holds no control byte (below 0x20, or 0x7f), so that it can go
// into a request header as it is.
bool isSendableKey(std::string_view key);

// "Authorization: Bearer KEY": the only place the service key goes.
std::string authorizationHeader(const std::string& apiKey);

// Keys shorter than this are not masked: they cannot be real keys, and masking every "x" of an
// error text for the key "x" would make it unreadable.
inline constexpr std::size_t kShortestMaskedKey = 8;

// `text` with every occurrence of the service key replaced by "[key]": error texts carry what a
// server or a proxy sent back, which may echo the request. A key shorter than kShortestMaskedKey
// leaves the text as it is.
std::string withoutKey(std::string text, const std::string& apiKey);

}  // namespace nusk
