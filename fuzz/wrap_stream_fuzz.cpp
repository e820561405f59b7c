// The streaming wrap writer prints exactly what the line-at-a-time writer prints, however the text
// is split into pieces, and never later: after each piece it has printed at least as much.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "term/output.h"
#include "term/wrap_writer.h"
#include "testing/line_wrap_writer.h"

namespace {

// One writer printing into a string.
template <typename Writer>
struct Target {
  explicit Target(std::size_t width) : out(printed, true), writer(out, width) {}
  std::size_t printedSize() {
    out.flush();
    return printed.size();
  }
  std::string printed;
  nusk::Output out;
  Writer writer;
};

}  // namespace

// Input: the width, a byte that seeds the split points, then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  const std::size_t width = 1 + data[0] % 120;
  std::uint32_t state = 0x9E3779B9u ^ data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  Target<nusk::wrapWriter> streaming(width);
  Target<nusk::testing::lineWrapWriter> byLine(width);
  std::size_t at = 0;
  while (at < text.size()) {
    state = state * 1103515245u + 12345u;
    // Mostly short pieces, now and then a long one.
    const std::size_t step = (state >> 16) % 8 == 0 ? (state >> 8) % 512 : (state >> 16) % 7;
    const std::string_view piece = text.substr(at, step);
    at += piece.size();
    streaming.writer.WriteString(piece);
    byLine.writer.WriteString(piece);
    if (streaming.printedSize() < byLine.printedSize()) std::abort();
  }
  streaming.writer.Flush();
  byLine.writer.Flush();
  streaming.out.flush();
  byLine.out.flush();
  if (streaming.printed != byLine.printed) std::abort();
  return 0;
}
