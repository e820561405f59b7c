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

TEST(Settings, PlainHttpToAnotherHostIsRefusedUnlessAllowed) {
  const std::string refusal =
      "NUSK_OPENROUTER_BASE_URL: http:// sends the key unencrypted; use https:// (plain http is allowed only for "
      "127.0.0.1, ::1 and localhost)";
  const struct {
    std::map<std::string, std::string> environment;
    bool refused;
  } cases[] = {
      {{{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}}, true},
      {{{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}, {"NUSK_ALLOW_HTTP", "0"}}, true},
      {{{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}, {"NUSK_ALLOW_HTTP", ""}}, true},
      {{{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}, {"NUSK_ALLOW_HTTP", "1"}}, false},
      {{{"NUSK_OPENROUTER_BASE_URL", "http://127.0.0.1:8080"}}, false},
      {{{"NUSK_OPENROUTER_BASE_URL", "https://gateway.lan"}}, false},
      {{{"NUSK_OPENROUTER_BASE_URL", ""}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    Result<Settings> read = settingsFrom(c.environment);
    EXPECT_EQ(!read, c.refused);
    if (!read) {
      EXPECT_EQ(read.error().message, refusal);
    }
  }
}

}  // namespace
}  // namespace nusk
