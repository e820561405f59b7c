#include "term/wrap_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "testing/line_wrap_writer.h"
#include "testing/printed.h"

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
      {12,
       {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 abcdefghij"},
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\nabcdefghij\n"},
      {17,
       {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 abcdefghij"},
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 abcdefghij\n"},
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

// What has reached the descriptor after each piece (the writer's output flushed after each, as a
// network read is), then after Flush.
std::vector<std::string> printedSoFar(std::size_t width, const std::vector<std::string_view>& pieces) {
  std::vector<std::string> seen;
  std::FILE* file = std::tmpfile();
  {
    Output out(fileno(file));
    wrapWriter w(out, width);
    auto look = [&] {
      out.flush();
      std::string text;
      std::rewind(file);
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
      seen.push_back(text);
    };
    for (std::string_view piece : pieces) {
      w.WriteString(piece);
      look();
    }
    w.Flush();
    look();
  }
  std::fclose(file);
  return seen;
}

TEST(WrapWriter, PrintsEachWordOnceItsPlaceIsKnown) {
  using Seen = std::vector<std::string>;
  const struct {
    std::size_t width;
    std::vector<std::string_view> in;
    Seen seen;  // after each piece, then after Flush
  } cases[] = {
      // a word goes out once the space after it arrives; its spaces wait for the next word
      {100,
       {"Hello", " wor", "ld and", " more\n"},
       {"", "Hello", "Hello world", "Hello world and more\n", "Hello world and more\n"}},
      {10, {"aaa bbb ", "ccc ", "d\n"}, {"aaa bbb", "aaa bbb\nccc", "aaa bbb\nccc d\n", "aaa bbb\nccc d\n"}},
      // trailing spaces and a carriage return before the line's end are never printed early
      {100, {"end   ", "\r", "\r\n"}, {"end", "end", "end\n", "end\n"}},
      {100, {"a\r", " b\r", "\n"}, {"", "a\r", "a\r b\n", "a\r b\n"}},
      {100, {"x \t", "\t"}, {"x", "x", "x\n"}},
      // indentation waits for the fence test, then goes out with the first word
      {100, {"  ", "`", "` x ", "y\n"}, {"", "", "  `` x", "  `` x y\n", "  `` x y\n"}},
      // a fence and the code lines after it go out as they come, once their start rules out a fence
      {100,
       {"```", "py\n  ", "x = ", "1  \r\n``", "`\n"},
       {"```", "```py\n", "```py\n  x = ", "```py\n  x = 1  \r\n", "```py\n  x = 1  \r\n```\n",
        "```py\n  x = 1  \r\n```\n"}},
      // a word that runs past the width goes out at once, at the start of a line, and then as it
      // comes; carriage returns at its end wait to see whether the line ends there
      {5, {"ab", "cdef", "gh", " x\n"}, {"", "abcdef", "abcdefgh", "abcdefgh\nx\n", "abcdefgh\nx\n"}},
      {5, {"ab c", "def", "g", "h\n"}, {"ab", "ab\ncdef", "ab\ncdefg", "ab\ncdefgh\n", "ab\ncdefgh\n"}},
      {3, {"abcd\r", "\r", "\n"}, {"abcd", "abcd", "abcd\n", "abcd\n"}},
      {3, {"abcd\r", "e\r", " f\n"}, {"abcd", "abcd\re", "abcd\re\r\nf\n", "abcd\re\r\nf\n"}},
      {3, {"ab", "c\r\r", "\rd"}, {"", "", "abc\r\r\rd", "abc\r\r\rd\n"}},
      // spaces past the end of a line are dropped however many come (and show a word's place)
      {4, {"ab ", "    ", "      ", "c"}, {"ab", "ab", "ab", "ab\nc", "ab\nc\n"}},
      // a character split between pieces waits for its other bytes
      {100, {"caf\xc3", "\xa9 au", " lait"}, {"", "caf\xc3\xa9", "caf\xc3\xa9 au", "caf\xc3\xa9 au lait\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen.back());
    EXPECT_EQ(printedSoFar(c.width, c.in), c.seen);
  }
}

// Random texts from a small alphabet that holds every case the wrapping rules tell apart.
std::string randomText(std::mt19937& random, std::size_t length) {
  static const std::string_view kParts[] = {"a",
                                            "bb",
                                            "word",
                                            "\xc3\xa9",
                                            "\xe2\x82\xac",
                                            "\xf0\x9f\x99\x82",
                                            " ",
                                            "  ",
                                            "\t",
                                            "\n",
                                            "\r",
                                            "\r\n",
                                            "`",
                                            "```",
                                            "```py",
                                            "\xff",
                                            "\xc3",
                                            "\xe2\x82",
                                            "\xed\xa0\x80",
                                            "\x80",
                                            "~~~",
                                            "averyveryverylongwordthatdoesnotfit",
                                            "\x1b"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kParts) - 1);
  std::string text;
  while (text.size() < length) text += kParts[pick(random)];
  return text;
}

// The streaming writer against the line-at-a-time one it replaced, split at random points.
TEST(WrapWriter, MatchesTheLineAtATimeWriterHoweverTheTextIsSplit) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = randomText(random, 1 + random() % 400);
    const std::size_t width = 1 + random() % 30;
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
      // Mostly short pieces; now and then one that holds several lines' worth of words.
      const std::size_t step =
          std::min<std::size_t>(text.size() - at, random() % 4 == 0 ? random() % 200 : random() % 9);
      pieces.push_back(std::string_view(text).substr(at, step));
      at += step;
    }
    const std::string expected = testing::printed([&](Output& out) {
      testing::lineWrapWriter w(out, width);
      for (std::string_view piece : pieces) w.WriteString(piece);
      w.Flush();
    });
    ASSERT_EQ(wrapped(width, pieces), expected) << "width " << width << ", text " << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace nusk
