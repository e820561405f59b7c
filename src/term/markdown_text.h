// Escape sequences and inert text for rendered Markdown (markdownWriter), shared by its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nusk {

inline constexpr std::string_view kOsc8Close = "\x1b]8;;\x1b\\";
inline constexpr std::string_view kRuleChar = "\u2500";  // "─"

// The SGR sequence of markdownWriter's style bits.
std::string sgrOf(std::uint8_t bits);
// `s` `n` times.
std::string repeated(std::string_view s, std::size_t n);
// Code lines as the plain writer shows them: controls inert but tab and carriage return.
std::string inertCode(std::string_view text);
// Text laid out by cells: every control inert, a carriage return too ("^M", where it would move
// the cursor), and a tab one space.
std::string shownInert(std::string_view text);

}  // namespace nusk
