#include "term/wrap_width.h"

#include <charconv>
#include <string>

#include "sys/terminal_mode.h"
#include "term/output.h"

namespace nusk {
namespace {

constexpr std::size_t kNarrowest = 20;
constexpr std::size_t kWidest = 1000;

}  // namespace

Result<WrapWidthSetting> parseWrapWidth(std::string_view value) {
  if (value.empty()) return WrapWidthSetting{};
  if (value == "auto") return WrapWidthSetting{true, wrapWidth};
  std::size_t width = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, width);
  const bool digitsOnly = value.front() >= '0' && value.front() <= '9';
  if (!digitsOnly || ec != std::errc() || ptr != end || width < kNarrowest || width > kWidest) {
    return Error::failed("NUSK_WRAP_WIDTH must be a whole number from 20 to 1000 or \"auto\", not \"" +
                         inertControls(value) + "\"");
  }
  return WrapWidthSetting{false, width};
}

std::size_t replyWrapWidth(const WrapWidthSetting& setting, int fd) {
  if (!setting.fromTerminal) return setting.width;
  const int columns = terminalColumns(fd);
  return columns > 0 ? static_cast<std::size_t>(columns) : wrapWidth;
}

}  // namespace nusk
