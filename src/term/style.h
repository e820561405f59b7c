// Styling of the program's own notes: dim text, unless NO_COLOR asks for none.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

inline constexpr std::string_view kDimOn = "\x1b[2m";
inline constexpr std::string_view kDimOff = "\x1b[0m";

// False when the environment variable NO_COLOR is set and not empty (read once).
bool isStylingOn();

// `text` between the dim attribute and its reset; unchanged when styling is off.
std::string dim(std::string_view text);

}  // namespace nusk
