#include "base/columns.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(AlignColumns, PadsEachColumnToItsWidestCellPlusPadding) {
  EXPECT_EQ(alignColumns("A\tBB\tC\nccc\td\teee\n", 2), "A    BB  C\nccc  d   eee\n");
  // Widths count characters: "é" is one.
  EXPECT_EQ(alignColumns("\xc3\xa9\tx\nab\ty\n", 1), "\xc3\xa9  x\nab y\n");
}

TEST(AlignColumns, ALineWithoutThatColumnEndsTheBlock) {
  EXPECT_EQ(alignColumns("a\tb\nheading\nlonger\tc\n", 2), "a  b\nheading\nlonger  c\n");
}

}  // namespace
}  // namespace nusk
