// The width that replies (and anything else wrapped like them) are wrapped at on a terminal: 100
// columns, or what the wrap_width setting (NUSK_WRAP_WIDTH) sets.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace nusk {

inline constexpr std::size_t wrapWidth = 100;

// A value of the wrap_width setting: a fixed width, or the terminal's own ("auto").
struct WrapWidthSetting {
  bool fromTerminal = false;
  std::size_t width = wrapWidth;  // when not fromTerminal
};

// "20".."1000" (decimal digits only) or "auto"; empty means unset (100). Anything else is an
// error naming the variable.
Result<WrapWidthSetting> parseWrapWidth(std::string_view value);

// The width of `setting` for one reply written to `fd`: asked once per reply, so that a terminal
// resized between replies is followed with "auto" (100 when the terminal does not tell its size).
std::size_t replyWrapWidth(const WrapWidthSetting& setting, int fd);

}  // namespace nusk
