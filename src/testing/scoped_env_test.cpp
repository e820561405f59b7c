#include "testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nusk {
namespace {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// What a test leaves behind must be what was there: an unset variable is unset again (not empty),
// and a name set twice gets its first value back.
TEST(ScopedEnv, PutsBackUnsetEmptyAndSetValues) {
  const char* names[] = {"NUSK_SCOPED_A", "NUSK_SCOPED_B", "NUSK_SCOPED_C"};
  unsetenv(names[0]);
  setenv(names[1], "", 1);
  setenv(names[2], "old", 1);
  {
    testing::ScopedEnv env{{names[0], "a"}, {names[1], std::nullopt}};
    env.set(names[2], "new");
    env.set(names[2], "newer");
    env.unset(names[0]);
    EXPECT_EQ(get(names[0]), std::nullopt);
    EXPECT_EQ(get(names[1]), std::nullopt);
    EXPECT_EQ(get(names[2]), "newer");
  }
  EXPECT_EQ(get(names[0]), std::nullopt);
  EXPECT_EQ(get(names[1]), "");
  EXPECT_EQ(get(names[2]), "old");
  for (const char* name : names) unsetenv(name);
}

}  // namespace
}  // namespace nusk
