// Strings shown in double quotes inside messages, with everything unprintable escaped.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

// The string in double quotes: \" \\ \a \b \f \n \r \t \v, other control characters and
// invalid bytes as \xHH, other non-printable characters as \uHHHH; printable text unchanged.
std::string quote(std::string_view s);

}  // namespace nusk
