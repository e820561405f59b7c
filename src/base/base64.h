// Standard base64 (RFC 4648 alphabet, padded).
#pragma once

#include <string>
#include <string_view>

namespace nusk {

std::string base64Encode(std::string_view bytes);

}  // namespace nusk
