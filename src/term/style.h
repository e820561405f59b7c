// Styling of the program's own notes.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

inline constexpr std::string_view kDimOn = "\x1b[2m";
inline constexpr std::string_view kDimOff = "\x1b[0m";

inline std::string dim(std::string_view text) {
  std::string out;
  out.reserve(text.size() + kDimOn.size() + kDimOff.size());
  out.append(kDimOn).append(text).append(kDimOff);
  return out;
}

}  // namespace nusk
