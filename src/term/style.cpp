#include "term/style.h"

#include <cstdlib>

namespace nusk {

bool isStylingOn() {
  static const bool on = [] {
    const char* noColor = std::getenv("NO_COLOR");
    return !(noColor && *noColor);
  }();
  return on;
}

std::string dim(std::string_view text) {
  if (!isStylingOn()) return std::string(text);
  std::string out;
  out.reserve(text.size() + kDimOn.size() + kDimOff.size());
  out.append(kDimOn).append(text).append(kDimOff);
  return out;
}

}  // namespace nusk
