#include "base/shell_words.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, SplitsAsAShellWouldWithoutExpanding) {
  const struct {
    std::string_view in;
    Words out;
  } cases[] = {
      {"vim", {"vim"}},
      {"code --wait", {"code", "--wait"}},
      {"  emacsclient \t -t\n", {"emacsclient", "-t"}},
      {"", {}},
      {" \t ", {}},
      {"'/opt/My Editor/edit' -w", {"/opt/My Editor/edit", "-w"}},
      {"\"/opt/My Editor/edit\" -w", {"/opt/My Editor/edit", "-w"}},
      {"/opt/My\\ Editor/edit", {"/opt/My Editor/edit"}},
      {"a'b c'd", {"ab cd"}},
      {"'' x \"\"", {"", "x", ""}},
      {"'it''s'", {"its"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"'a\\b'", {"a\\b"}},
      {"\"a\\b \\$HOME \\\" \\\\ \\`\"", {"a\\b $HOME \" \\ `"}},
      {"$HOME ~/x *.txt $(rm -rf x) `id`", {"$HOME", "~/x", "*.txt", "$(rm", "-rf", "x)", "`id`"}},
      {"a\\\nb", {"ab"}},
      {"\"a\\\nb\"", {"ab"}},
      {"x\\", {"x\\"}},
      {"\\'a", {"'a"}},
      {"a;b|c", {"a;b|c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    Result<Words> got = splitShellWords(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.out);
  }
}

TEST(SplitShellWords, UnclosedQuotesAreErrors) {
  const struct {
    std::string_view in;
    std::string_view message;
  } cases[] = {
      {"code 'unclosed", "unclosed single quote"}, {"'", "unclosed single quote"},
      {"vim \"x", "unclosed double quote"},        {"\"a\\\"", "unclosed double quote"},
      {"\"it's", "unclosed double quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    Result<Words> got = splitShellWords(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace nusk
