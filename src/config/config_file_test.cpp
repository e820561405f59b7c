#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "testing/temp_dir.h"

namespace nusk {
namespace {

using Type = ConfigValue::Type;

TEST(ConfigFilePath, NuskConfigThenXdgConfigHomeThenHome) {
  const struct {
    std::map<std::string, std::string> environment;
    std::string path;
  } cases[] = {
      {{{"NUSK_CONFIG", "/etc/n.toml"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/etc/n.toml"},
      {{{"NUSK_CONFIG", ""}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, ""},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/nusk/config.toml"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/h/.config/nusk/config.toml"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/nusk/config.toml"},
      {{{"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configFilePath([&](const char* name) -> const char* {
                auto it = c.environment.find(name);
                return it == c.environment.end() ? nullptr : it->second.c_str();
              }),
              c.path);
  }
}

TEST(ParseConfig, ValuesInFileOrderWithTheirPlaces) {
  Result<ConfigDocument> parsed = parseConfig(
      "# comment\n"
      "wrap_width = \"auto\"\n"
      "  retries = 3\n"
      "reasoning = false\n"
      "ratio = 0.5\n"
      "list = [1, 2]\n"
      "when = 2027-01-02\n"
      "\n"
      "[templates.review]\n"
      "prompt = \"Review {{input}}\"\n",
      "c.toml");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->path, "c.toml");
  const std::vector<ConfigEntry>& entries = parsed->root.entries;
  ASSERT_EQ(entries.size(), 7u);
  const struct {
    std::string key;
    Type type;
    std::size_t line, column;
    std::string text;
  } expected[] = {
      {"wrap_width", Type::String, 2, 14, "\"auto\""}, {"retries", Type::Integer, 3, 13, "3"},
      {"reasoning", Type::Boolean, 4, 13, "false"},    {"ratio", Type::Float, 5, 9, "0.5"},
      {"list", Type::Array, 6, 8, "an array"},         {"when", Type::DateTime, 7, 8, "a date"},
      {"templates", Type::Table, 9, 1, "a table"},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(entries[i].key, expected[i].key);
    EXPECT_EQ(entries[i].value.type, expected[i].type);
    EXPECT_EQ(entries[i].value.line, expected[i].line);
    EXPECT_EQ(entries[i].value.column, expected[i].column);
    EXPECT_EQ(configValueText(entries[i].value), expected[i].text);
  }
  // A table of tables: the templates' reader finds each one with its keys.
  const ConfigValue& templates = entries[6].value;
  ASSERT_EQ(templates.entries.size(), 1u);
  EXPECT_EQ(templates.entries[0].key, "review");
  ASSERT_EQ(templates.entries[0].value.entries.size(), 1u);
  EXPECT_EQ(templates.entries[0].value.entries[0].value.string, "Review {{input}}");
  EXPECT_EQ(templates.entries[0].value.entries[0].value.line, 10u);
}

TEST(ParseConfig, SyntaxErrorsNameTheFileLineAndColumn) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"retries = \n", "c.toml:1:11: Error while parsing key-value pair: expected value, saw '\\n'"},
      {"a = 1\nb = \"open\n",
       "c.toml:2:10: Error while parsing string: unescaped control characters other than TAB (U+0009) are "
       "explicitly prohibited"},
      {"a = 1\na = 2\n", "c.toml:2:5: Error while parsing key-value pair: cannot redefine existing integer 'a'"},
      {"ok = 1\n[t\n", "c.toml:2:3: Error while parsing table header: expected ']', saw '\\n'"},
  };
  for (const auto& c : cases) {
    Result<ConfigDocument> parsed = parseConfig(c.text, "c.toml");
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(ParseConfig, TextOutsideAsciiInStringsAndCommentsOnly) {
  // Read as TOML reads it wherever TOML allows it.
  Result<ConfigDocument> parsed = parseConfig(
      "# \xc3\xa9t\xc3\xa9\n"
      "system = \"\xc3\xa9t\xc3\xa9\"  # caf\xc3\xa9\n"
      "s2='\xc3\xa9'\n"
      "\"cl\xc3\xa9\" = \"\\\"\xc3\xa9\"\n"
      "t.\"\xc3\xa9\" = 1\n"
      "list = [1, \"\xc3\xa9\", '\xc3\xa9',\n  \"\xc3\xa9\"]\n"
      "inline = { a = 2, b = \"\xc3\xa9\" }\n"
      "when = 2027-01-02 # \xc3\xa9\n"
      "long = \"\"\"\n\xc3\xa9\n  \\\n  x\xc3\xa9\"\"\"\n"
      "lit = '''\n\xc3\xa9'''\n",
      "c.toml");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->root.entries.at(0).value.string, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(parsed->root.entries.at(2).key, "cl\xc3\xa9");
  EXPECT_EQ(parsed->root.entries.at(7).value.string, "\xc3\xa9\n  x\xc3\xa9");
  // Refused elsewhere, at the character, before the reader would judge it (its judgement of such
  // a character as white space is undefined behaviour in the packaged version).
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"x = 1\xc3\xa9\n", "c.toml:1:6: characters outside ASCII are allowed only in strings and comments"},
      {"ok = 1\nx\xc3\xa9 = 1\n", "c.toml:2:2: characters outside ASCII are allowed only in strings and comments"},
      {"a = 4['\xc3\xa9']\n", "c.toml:1:8: characters outside ASCII are allowed only in strings and comments"},
      {"a = 2.0`\"\xc3\xa9\"\n", "c.toml:1:10: characters outside ASCII are allowed only in strings and comments"},
      {"a = \"\"\"x \\\n \xc3\xa9\"\"\"\n",
       "c.toml:2:2: characters outside ASCII cannot follow a line-ending backslash"},
      {"a = \"\"\"x \\\xc3\xa9\"\"\"\n", "c.toml:1:11: characters outside ASCII cannot follow a backslash"},
  };
  for (const auto& c : refused) {
    Result<ConfigDocument> got = parseConfig(c.text, "c.toml");
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(ConfigValueText, AsAConfigFileWritesIt) {
  ConfigValue value;
  value.type = Type::String;
  value.string = "on\n\x1b";
  EXPECT_EQ(configValueText(value), "\"on\\n\\x1b\"");
  value.type = Type::Float;
  value.number = 2;
  EXPECT_EQ(configValueText(value), "2.0");
  value.number = 1e300;
  EXPECT_EQ(configValueText(value), "1e+300");
  EXPECT_EQ(configKeyText("wrap_width"), "wrap_width");
  EXPECT_EQ(configKeyText("a b"), "\"a b\"");
  EXPECT_EQ(configKeyText(""), "\"\"");
}

TEST(ReadConfigFile, MissingIsNoFileAndOtherFailuresNameThePath) {
  testing::TempDir dir("nusk-config-");
  Result<std::optional<ConfigDocument>> missing = readConfigFile(dir.file("none.toml"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  testing::writeFile(dir.file("c.toml"), "retries = 1\n");
  Result<std::optional<ConfigDocument>> read = readConfigFile(dir.file("c.toml"));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->root.entries.at(0).value.integer, 1);

  // A FIFO is refused at once (opening it does not wait for a writer); so is a folder, and a path
  // through a file.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string message;
  } refused[] = {
      {dir.file("fifo"), dir.file("fifo") + ": not a regular file"},
      {dir.path().string(), dir.path().string() + ": not a regular file"},
      {dir.file("c.toml") + "/x", dir.file("c.toml") + "/x: not a directory"},
  };
  for (const auto& c : refused) {
    Result<std::optional<ConfigDocument>> got = readConfigFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.message);
  }
  // The null device is no file, as for "no settings"; another device is refused.
  Result<std::optional<ConfigDocument>> null = readConfigFile("/dev/null");
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_FALSE(null->has_value());
  Result<std::optional<ConfigDocument>> zero = readConfigFile("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "/dev/zero: not a regular file");
  testing::writeFile(dir.file("bad.toml"), "x = \n");
  Result<std::optional<ConfigDocument>> bad = readConfigFile(dir.file("bad.toml"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            dir.file("bad.toml") + ":1:5: Error while parsing key-value pair: expected value, saw '\\n'");
}

}  // namespace
}  // namespace nusk
