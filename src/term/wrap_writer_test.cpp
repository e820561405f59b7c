#include "term/wrap_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/printed.h"
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace nusk {
namespace {

// Runs the pieces through a writer of the given width and returns what reached the descriptor.
std::string wrapped(std::size_t width, const std::vector<std::string_view>& pieces, bool flush = true) {
  return testing::printed([&](Output& out) {
    wrapWriter w(out, width);
    for (std::string_view piece : pieces) w.WriteString(piece);
    if (flush) w.Flush();
  });
}

TEST(WrapWriter, BreaksProseBetweenWords) {
  const struct {
    std::size_t width;
    std::vector<std::string_view> in;
    std::string_view out;
  } cases[] = {
      {10, {"aaa bbb ccc\n"}, "aaa bbb\nccc\n"},
      {7, {"aaa bbb\n"}, "aaa bbb\n"},
      {10, {"  x  y\n"}, "  x  y\n"},
      {10, {"x   \n"}, "x\n"},
      {10, {"    \n\n"}, "\n\n"},
      {5, {"ab abcdefgh\n"}, "ab\nabcdefgh\n"},
      {5, {"abcdefgh\n"}, "abcdefgh\n"},
      {100, {"Hel", "lo wor", "ld"}, "Hello world\n"},
      {10, {"Hel", "lo wor", "ld"}, "Hello\nworld\n"},
      {10, {"prose\r\n"}, "prose\n"},
      {4, {"\xc3\xa9\xc3\xa9\xc3\xa9 x\n"}, "\xc3\xa9\xc3\xa9\xc3\xa9\nx\n"},
      {5, {"a\tb\tc d\n"}, "a\tb\tc\nd\n"},
      {9, {"bad \xff byte\n"}, "bad \xef\xbf\xbd\nbyte\n"},
      {4, {"\xc3", "\xa9\xc3\xa9\xe2\x82", "\xac x\n"}, "\xc3\xa9\xc3\xa9\xe2\x82\xac\nx\n"},
      {10, {"cut \xe2\x82"}, "cut \xef\xbf\xbd\xef\xbf\xbd\n"},
      {12, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 abcdefghij"}, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\nabcdefghij\n"},
      {17, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 abcdefghij"}, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 abcdefghij\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(wrapped(c.width, c.in), c.out);
  }
}

TEST(WrapWriter, FencedCodePassesThroughUnchanged) {
  const std::string_view reply =
      "Intro words here\n"
      "  ```c++\r\n"
      "    int a_very_long_line_of_code = 1;   \r\n"
      "\t```\n"
      "after the code block\n";
  EXPECT_EQ(wrapped(10, {reply}),
            "Intro\nwords here\n"
            "  ```c++\r\n"
            "    int a_very_long_line_of_code = 1;   \r\n"
            "\t```\n"
            "after the\ncode block\n");
}

TEST(WrapWriter, UnclosedFenceKeepsTheRestUnwrapped) {
  EXPECT_EQ(wrapped(10, {"```\nlong code line here\nno newline at end"}),
            "```\nlong code line here\nno newline at end");
}

TEST(WrapWriter, NothingIsPrintedBeforeTheLineEnds) {
  EXPECT_EQ(wrapped(10, {"partial line"}, false), "");
  EXPECT_EQ(wrapped(10, {"done\npartial"}, false), "done\n");
}

TEST(IsTerminal, FalseForFilesPipesAndClosedDescriptors) {
  std::FILE* file = std::tmpfile();
  EXPECT_FALSE(isTerminal(fileno(file)));
  std::fclose(file);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(isTerminal(fds[0]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(isTerminal(fds[0]));
  int null = open("/dev/null", O_WRONLY);
  EXPECT_TRUE(isTerminal(null));  // a character device, as the test defines a terminal
  close(null);
}

}  // namespace
}  // namespace nusk
