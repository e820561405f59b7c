#include "term/cell_width.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(CellWidth, CountsClustersByTheirCells) {
  const struct {
    std::string_view text;
    std::size_t cells;
  } cases[] = {
      {"abc", 3},
      {"\xe4\xb8\xad\xe6\x96\x87", 4},                                                  // 中文: wide
      {"e\xcc\x81", 1},                                                                 // e + combining acute
      {"\xf0\x9f\x98\x80", 2},                                                          // 😀
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},  // family, joined by ZWJ
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},                                                  // ❤ with VS16
      {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 2},                                          // a flag: two indicators
      {"\xef\xbd\x81", 2},                                                              // fullwidth a
      {"\x1b", 2},                                                                      // shown as "^["
      {"\xc2\x9b", 4},                                                                  // shown as "M-^["
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(textCells(c.text), c.cells);
  }
}

}  // namespace
}  // namespace nusk
