#include "term/markdown_text.h"

#include "term/markdown_writer.h"
#include "term/output.h"

namespace nusk {

std::string sgrOf(std::uint8_t bits) {
  std::string codes;
  const auto add = [&codes](const char* code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (bits & markdownWriter::kBold) add("1");
  if (bits & markdownWriter::kDim) add("2");
  if (bits & markdownWriter::kItalic) add("3");
  if (bits & markdownWriter::kUnderline) add("4");
  if (bits & markdownWriter::kStrike) add("9");
  if (bits & markdownWriter::kCode) add("36");
  return "\x1b[" + codes + "m";
}

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string inertCode(std::string_view text) {
  return hasUnsafeControls(text) ? inertControls(text) : std::string(text);
}

std::string shownInert(std::string_view text) {
  std::string out;
  for (char c : inertControls(text)) {
    if (c == '\r') {
      out += "^M";
    } else {
      out += c == '\t' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace nusk
