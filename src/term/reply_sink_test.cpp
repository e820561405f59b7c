#include "term/reply_sink.h"

#include <gtest/gtest.h>

#include <string>

namespace nusk {
namespace {

// A reply is wrapped at the width it is given, made inert and its open line ended, on a terminal
// only.
TEST(ReplySink, WrapsAtItsWidthOnATerminalOnly) {
  const struct {
    bool terminal;
    std::size_t width;
    std::string want;
  } cases[] = {
      {true, 20, "one two three four\nfive six seven eight\nnine ^[[31m\n"},
      {true, 30, "one two three four five six\nseven eight nine ^[[31m\n"},
      {false, 20, "one two three four five six seven eight nine \x1b[31m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::string text;
    {
      Output out(text, c.terminal);
      ReplySink sink(out, c.width);
      sink.write("one two three four five six ");
      sink.write("seven eight nine \x1b[31m");
      sink.finish();
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace nusk
