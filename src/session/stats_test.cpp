#include "session/stats.h"

#include <gtest/gtest.h>

#include "testing/printed.h"

#include <cstdio>

#include "session/session.h"

namespace nusk {
namespace {

Session sessionWith(std::string model, const Stats& stats) {
  Session s;
  s.Setup.Model = std::move(model);
  s.Derived.Stats = stats;
  return s;
}

TEST(StatsLines, FormatsTheLastRequestAndTheSessionTotals) {
  using namespace std::chrono_literals;
  const struct {
    std::string_view name;
    std::string model;
    Stats stats;
    std::string_view last;
    std::string_view session;
  } cases[] = {
      {"typical",
       "anthropic/claude-sonnet-4.6",
       {.LastIn = 1234,
        .LastOut = 56,
        .LastCost = 0.0123,
        .LastDuration = 1500ms,
        .SessionIn = 5000,
        .SessionOut = 700,
        .SessionCost = 0.05,
        .SessionReqs = 3},
       "last:    in 1,234  out 56  $0.0123  1.5s",
       "session: in 5,000  out 700  $0.0500  3 reqs  ctx 5,700/1,000,000 (1%)"},
      {"nothing reported yet",
       "anthropic/claude-sonnet-4.6",
       {},
       "last:    in 0  out 0  $0.0000  0.0s",
       "session: in 0  out 0  $0.0000  0 reqs  ctx 0/1,000,000 (0%)"},
      {"unknown model",
       "nobody/nothing",
       {.SessionIn = 12345, .SessionReqs = 1},
       "last:    in 0  out 0  $0.0000  0.0s",
       "session: in 12,345  out 0  $0.0000  1 reqs  ctx 12,345/1,000,000 (1%)"},
      {"binary context size",
       "deepseek/deepseek-v4-pro",
       {.LastIn = 1048576, .LastDuration = 2345678901ns, .SessionIn = 524288, .SessionReqs = 2},
       "last:    in 1,048,576  out 0  $0.0000  2.3s",
       "session: in 524,288  out 0  $0.0000  2 reqs  ctx 524,288/1,048,576 (50%)"},
      {"past the context size",
       "perplexity/sonar",
       {.LastDuration = 59960ms, .SessionIn = 200000, .SessionOut = 54000, .SessionCost = 1.23456, .SessionReqs = 40},
       "last:    in 0  out 0  $0.0000  60.0s",
       "session: in 200,000  out 54,000  $1.2346  40 reqs  ctx 254,000/127,000 (200%)"},
      {"router names its pick",
       "openrouter/auto",
       {.LastIn = 10,
        .LastOut = 2,
        .LastModel = "anthropic/claude-opus-5",
        .SessionIn = 10,
        .SessionOut = 2,
        .SessionReqs = 1},
       "last:    in 10  out 2  $0.0000  0.0s  via anthropic/claude-opus-5",
       "session: in 10  out 2  $0.0000  1 reqs  ctx 12/1,000,000 (0%)"},
      {"router without a reported model",
       "openrouter/auto",
       {},
       "last:    in 0  out 0  $0.0000  0.0s",
       "session: in 0  out 0  $0.0000  0 reqs  ctx 0/1,000,000 (0%)"},
      {"router reporting itself",
       "openrouter/auto",
       {.LastModel = "openrouter/auto"},
       "last:    in 0  out 0  $0.0000  0.0s",
       "session: in 0  out 0  $0.0000  0 reqs  ctx 0/1,000,000 (0%)"},
      {"other model never says via",
       "openai/gpt-5.5",
       {.LastModel = "openai/gpt-5.5-2026-01-01"},
       "last:    in 0  out 0  $0.0000  0.0s",
       "session: in 0  out 0  $0.0000  0 reqs  ctx 0/1,050,000 (0%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const StatsLines lines = statsLines(sessionWith(c.model, c.stats));
    EXPECT_EQ(lines.last, c.last);
    EXPECT_EQ(lines.session, c.session);
  }
}

// Every combination of the endings, each in its one place.
TEST(LastRequestLine, TheEndingsGivenInOneOrder) {
  using namespace std::chrono_literals;
  const struct {
    std::string via;
    std::optional<std::int64_t> cached;
    std::optional<std::int64_t> searches;
    std::string_view line;
  } cases[] = {
      {"", {}, {}, "last:    in 1,234  out 56  $0.0123  1.5s"},
      {"openai/gpt-5.5", {}, {}, "last:    in 1,234  out 56  $0.0123  1.5s  via openai/gpt-5.5"},
      {"", 1024, {}, "last:    in 1,234  out 56  $0.0123  1.5s  cached 1,024"},
      {"", {}, 2, "last:    in 1,234  out 56  $0.0123  1.5s  searches 2"},
      {"openai/gpt-5.5", 0, {}, "last:    in 1,234  out 56  $0.0123  1.5s  via openai/gpt-5.5  cached 0"},
      {"openai/gpt-5.5", {}, 1, "last:    in 1,234  out 56  $0.0123  1.5s  via openai/gpt-5.5  searches 1"},
      {"", 12, 3, "last:    in 1,234  out 56  $0.0123  1.5s  cached 12  searches 3"},
      {"z-ai/glm-5.2", 1200, 0, "last:    in 1,234  out 56  $0.0123  1.5s  via z-ai/glm-5.2  cached 1,200  searches 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lastRequestLine({1234, 56, 0.0123, 1500ms, c.via, c.cached, c.searches}), c.line);
  }
}

TEST(PrintStats, WritesBothLinesUnderOneDimAttribute) {
  using namespace std::chrono_literals;
  const Session s = sessionWith("google/gemma-4-31b-it", {.LastIn = 100,
                                                          .LastOut = 20,
                                                          .LastCost = 0.5,
                                                          .LastDuration = 260ms,
                                                          .SessionIn = 1000,
                                                          .SessionOut = 400,
                                                          .SessionCost = 0.75,
                                                          .SessionReqs = 2});
  EXPECT_EQ(testing::printed([&](Output& out) { printStats(out, s); }),
            "\x1b[2mlast:    in 100  out 20  $0.5000  0.3s\n"
            "session: in 1,000  out 400  $0.7500  2 reqs  ctx 1,400/262,000 (1%)\x1b[0m\n");
}

}  // namespace
}  // namespace nusk
