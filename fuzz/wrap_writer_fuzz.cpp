// The wrap writer never loses or invents a non-space character, however the text is split.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "term/output.h"
#include "term/wrap_writer.h"

namespace {

std::string written(std::string_view text, std::size_t step, std::size_t width) {
  std::string result;
  nusk::Output out(result, true);
  nusk::wrapWriter w(out, width);
  for (std::size_t i = 0; i < text.size(); i += step) w.WriteString(text.substr(i, step));
  w.Flush();
  out.flush();
  return result;
}

std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small inputs only: the pipe must hold the whole output.
  if (size < 2 || size > 16384) return 0;
  const std::size_t width = 1 + data[0] % 40;
  const std::size_t step = 1 + data[1] % 13;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string whole = written(text, text.size() + 1, width);
  if (written(text, step, width) != whole) std::abort();
  if (withoutBlanks(whole) != withoutBlanks(nusk::sanitizeUtf8(text))) std::abort();
  return 0;
}
