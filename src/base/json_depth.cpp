#include "base/json_depth.h"

#include <cstring>

namespace nusk {

bool jsonDepthWithin(std::string_view text, std::size_t maxDepth) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p++;
    if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == '"') {
      // To the closing quote: a backslash takes the byte after it along, so \" does not close.
      while (true) {
        const void* stop = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!stop) return true;
        const char* quote = static_cast<const char*>(stop);
        std::size_t slashes = 0;
        while (quote - slashes > p && quote[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\') ++slashes;
        p = quote + 1;
        if (slashes % 2 == 0) break;
      }
    }
  }
  return true;
}

}  // namespace nusk
