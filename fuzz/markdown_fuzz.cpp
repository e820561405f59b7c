// The Markdown renderer over any input: the same bytes however the input is cut, never a sequence
// that moves the cursor, erases, scrolls or queries, no word of the input lost, and no line but
// code wider than the width.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "term/markdown_writer.h"
#include "term/output.h"
#include "testing/markdown_oracle.h"

namespace {

std::string rendered(std::string_view text, std::size_t step, std::size_t width, nusk::MarkdownLook look) {
  std::string result;
  {
    nusk::Output out(result, true);
    nusk::markdownWriter w(out, width, look);
    for (std::size_t i = 0; i < text.size(); i += step) w.WriteString(text.substr(i, step));
    w.Flush();
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 16384) return 0;
  const std::size_t width = 20 + data[0] % 100;
  const std::size_t step = 1 + data[1] % 13;
  const nusk::MarkdownLook look{(data[1] & 0x40) != 0, (data[1] & 0x80) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string whole = rendered(text, text.size() + 1, width, look);
  if (rendered(text, step, width, look) != whole) std::abort();
  if (!nusk::testing::redrawSequence(whole).empty()) std::abort();
  if (!nusk::testing::lostWords(text, whole).empty()) std::abort();
  if (!nusk::testing::overWideLine(text, whole, width).empty()) std::abort();
  return 0;
}
