#include "app/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace nusk {
namespace {

Result<Settings> settingsFrom(const std::map<std::string, std::string>& environment) {
  return readSettings([&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
}

TEST(Settings, RetriesFromTheEnvironment) {
  const struct {
    std::map<std::string, std::string> environment;
    int retries;
  } accepted[] = {
      {{}, 2},
      {{{"NUSK_RETRIES", ""}}, 2},
      {{{"NUSK_RETRIES", "0"}}, 0},
      {{{"NUSK_RETRIES", "10"}}, 10},
      {{{"OTHER", "x"}}, 2},
  };
  for (const auto& c : accepted) {
    Result<Settings> read = settingsFrom(c.environment);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->retries, c.retries);
  }
  const struct {
    std::string value;
    std::string message;
  } refused[] = {
      {"11", R"(NUSK_RETRIES must be a whole number from 0 to 10, not "11")"},
      {"-1", R"(NUSK_RETRIES must be a whole number from 0 to 10, not "-1")"},
      {"two", R"(NUSK_RETRIES must be a whole number from 0 to 10, not "two")"},
      {"1\n", R"(NUSK_RETRIES must be a whole number from 0 to 10, not "1\n")"},
  };
  for (const auto& c : refused) {
    Result<Settings> read = settingsFrom({{"NUSK_RETRIES", c.value}});
    ASSERT_FALSE(read) << c.value;
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace nusk
