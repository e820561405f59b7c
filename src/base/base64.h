// Standard base64 (RFC 4648 alphabet, padded).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nusk {

std::string base64Encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);
// Writes the encoding of `bytes` at `out`, (size + 2) / 3 * 4 bytes, and returns its end.
char* writeBase64(char* out, std::string_view bytes);

// Decodes standard base64 with "=" padding required; "\r" and "\n" are skipped. The error reads
// "illegal base64 data at input byte N", N the offset of the first bad byte.
Result<std::string> base64Decode(std::string_view text);

}  // namespace nusk
