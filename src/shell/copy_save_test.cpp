#include "shell/copy_save.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(CopiedLine, CountsLinesAndBytes) {
  const struct {
    std::string_view text;
    const char* line;
  } cases[] = {
      {"x", "sent code block 2 to the terminal's clipboard (1 line, 1 byte)\n"},
      {"ls -l", "sent code block 2 to the terminal's clipboard (1 line, 5 bytes)\n"},
      {"a\nb", "sent code block 2 to the terminal's clipboard (2 lines, 3 bytes)\n"},
      {"a\nb\n", "sent code block 2 to the terminal's clipboard (2 lines, 4 bytes)\n"},
      {"\n", "sent code block 2 to the terminal's clipboard (1 line, 1 byte)\n"},
      {"a\n\n\nb", "sent code block 2 to the terminal's clipboard (4 lines, 5 bytes)\n"},
      {"h\xc3\xa9", "sent code block 2 to the terminal's clipboard (1 line, 3 bytes)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(copiedLine("code block 2", c.text), c.line);
  }
}

}  // namespace
}  // namespace nusk
