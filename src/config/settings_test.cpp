#include "config/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

using Kind = SettingSource::Kind;
using Environment = std::map<std::string, std::string>;

std::function<const char*(const char*)> lookupIn(const Environment& environment) {
  return [&environment](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
}

std::optional<ConfigDocument> config(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<ConfigDocument> parsed = parseConfig(text, "/c/config.toml");
  if (!parsed) ADD_FAILURE() << parsed.error().message;
  return parsed ? std::optional<ConfigDocument>(*parsed) : std::nullopt;
}

Result<Settings> read(const std::string& file, const Environment& environment = {},
                      const CommandLineSettings& commandLine = {}) {
  return readSettings(config(file), lookupIn(environment), commandLine);
}

TEST(Settings, EachLayerOverridesTheOneBefore) {
  const struct {
    std::string file;
    Environment environment;
    CommandLineSettings commandLine;
    int retries;
    SettingSource retriesFrom;
    std::string model;
    SettingSource modelFrom;
  } cases[] = {
      {"", {}, {}, 2, {}, "openrouter/auto", {}},
      {"retries = 5\nmodel = \"a/b\"\n",
       {},
       {},
       5,
       {Kind::File, "/c/config.toml", 1},
       "a/b",
       {Kind::File, "/c/config.toml", 2}},
      {"retries = 5\n", {{"NUSK_RETRIES", "7"}}, {}, 7, {Kind::Variable, {}, 0}, "openrouter/auto", {}},
      // An empty variable counts as unset: the file's value stays.
      {"\nretries = 5\n", {{"NUSK_RETRIES", ""}}, {}, 5, {Kind::File, "/c/config.toml", 2}, "openrouter/auto", {}},
      {"model = \"a/b\"\n", {}, {"c/d", "", ""}, 2, {}, "c/d", {Kind::CommandLine, {}, 0}},
      // An empty option counts as not given.
      {"model = \"a/b\"\n", {}, {"", "", ""}, 2, {}, "a/b", {Kind::File, "/c/config.toml", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Result<Settings> got = read(c.file, c.environment, c.commandLine);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->retries, c.retries);
    EXPECT_EQ(got->model, c.model);
    for (const auto& [key, expected] : {std::pair{"retries", c.retriesFrom}, std::pair{"model", c.modelFrom}}) {
      const SettingSource& source = got->sourceOf(key);
      EXPECT_EQ(source.kind, expected.kind) << key;
      EXPECT_EQ(source.file, expected.file) << key;
      EXPECT_EQ(source.line, expected.line) << key;
    }
  }
}

TEST(Settings, EveryVariableAndOption) {
  Result<Settings> got = read(
      "model = \"f/m\"\nsystem = \"file\"\nsession_dir = \"~/chats\"\nwrap_width = 80\nretries = 1\n"
      "reasoning = true\neffort = \"low\"\nweb = false\nkeep = true\nhistfile = \"~/h\"\nstats = false\n",
      {{"NUSK_WRAP_WIDTH", "auto"},
       {"NUSK_RETRIES", "0"},
       {"NUSK_REASONING", "off"},
       {"NUSK_EFFORT", "xhigh"},
       {"NUSK_WEB", "on"},
       {"NUSK_KEEP", "0"},
       {"NUSK_HISTFILE", ""},
       {"HOME", "/ignored"}},
      {"c/m", "cli", "dir"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->model, "c/m");
  EXPECT_EQ(got->system, "cli");
  EXPECT_EQ(got->sessionDir, "dir");
  EXPECT_TRUE(got->wrapWidth.fromTerminal);
  EXPECT_EQ(got->retries, 0);
  EXPECT_FALSE(got->reasoning);
  EXPECT_EQ(got->effort, "xhigh");
  EXPECT_TRUE(got->web);
  EXPECT_FALSE(got->keep);
  EXPECT_EQ(got->histfile, std::optional<std::string>(""));  // set and empty: no history
  EXPECT_FALSE(got->stats);
}

TEST(Settings, ValuesOfTheFile) {
  Result<Settings> got = [] {
    const testing::ScopedEnv env{{"HOME", "/home/u"}};
    return read(
        "model = \"f/m\"\nsystem = \"\"\nsession_dir = \"~/chats\"\nwrap_width = 20\nretries = 10\n"
        "reasoning = false\neffort = \"none\"\nweb = true\nkeep = false\nhistfile = \"~/h\"\nstats = false\n");
  }();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->model, "f/m");
  EXPECT_EQ(got->system, "");
  EXPECT_EQ(got->sessionDir, "/home/u/chats");
  EXPECT_FALSE(got->wrapWidth.fromTerminal);
  EXPECT_EQ(got->wrapWidth.width, 20u);
  EXPECT_EQ(got->retries, 10);
  EXPECT_FALSE(got->reasoning);
  EXPECT_EQ(got->effort, "none");
  EXPECT_TRUE(got->web);
  EXPECT_FALSE(got->keep);
  EXPECT_EQ(got->histfile, std::optional<std::string>("/home/u/h"));
  EXPECT_FALSE(got->stats);
  EXPECT_TRUE(read("wrap_width = 1000\n")->wrapWidth.width == 1000u);
  EXPECT_TRUE(read("wrap_width = \"auto\"\n")->wrapWidth.fromTerminal);
  EXPECT_FALSE(read("")->histfile.has_value());
  // "default" is the model's own effort: nothing is sent.
  EXPECT_EQ(read("effort = \"default\"\n")->effort, "");
  EXPECT_EQ(read("effort = \"max\"\n", {{"NUSK_EFFORT", "default"}})->effort, "");
  EXPECT_EQ(read("effort = \"max\"\n", {{"NUSK_EFFORT", ""}})->effort, "max");
}

TEST(Settings, SpendingLimitsInDollars) {
  Result<Settings> none = read("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->maxCost.has_value());
  EXPECT_FALSE(none->maxCostDay.has_value());
  Result<Settings> file = read("max_cost = 2\nmax_cost_day = 0.25\n");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->maxCost, std::optional<double>(2.0));
  EXPECT_EQ(file->maxCostDay, std::optional<double>(0.25));
  Result<Settings> variables = read("max_cost = 2\n", {{"NUSK_MAX_COST", "0.5"}, {"NUSK_MAX_COST_DAY", "10."}});
  ASSERT_TRUE(variables) << variables.error().message;
  EXPECT_EQ(variables->maxCost, std::optional<double>(0.5));
  EXPECT_EQ(variables->maxCostDay, std::optional<double>(10.0));
  EXPECT_FALSE(read("")->cacheAuto);
  EXPECT_TRUE(read("cache = \"auto\"\n")->cacheAuto);
  EXPECT_FALSE(read("cache = \"auto\"\n", {{"NUSK_CACHE", "off"}})->cacheAuto);
  EXPECT_TRUE(read("", {{"NUSK_CACHE", "auto"}})->cacheAuto);
  // An empty variable leaves the file's limit in place.
  EXPECT_EQ(read("max_cost = 2\n", {{"NUSK_MAX_COST", ""}})->maxCost, std::optional<double>(2.0));
}

TEST(Settings, BadValuesInTheFileNameTheFileTheLineAndTheKey) {
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"model = 5", "model: must be a non-empty string, not 5"},
      {"model = \"\"", "model: must be a non-empty string, not \"\""},
      {"system = true", "system: must be a string, not true"},
      {"session_dir = \"\"", "session_dir: must be a non-empty string, not \"\""},
      {"wrap_width = 19", "wrap_width: must be a whole number from 20 to 1000 or \"auto\", not 19"},
      {"wrap_width = 1001", "wrap_width: must be a whole number from 20 to 1000 or \"auto\", not 1001"},
      {"wrap_width = \"80\"", "wrap_width: must be a whole number from 20 to 1000 or \"auto\", not \"80\""},
      {"wrap_width = \"AUTO\"", "wrap_width: must be a whole number from 20 to 1000 or \"auto\", not \"AUTO\""},
      {"retries = -1", "retries: must be a whole number from 0 to 10, not -1"},
      {"retries = 11", "retries: must be a whole number from 0 to 10, not 11"},
      {"retries = 2.0", "retries: must be a whole number from 0 to 10, not 2.0"},
      {"retries = \"2\"", "retries: must be a whole number from 0 to 10, not \"2\""},
      {"reasoning = \"on\"", "reasoning: must be true or false, not \"on\""},
      {"effort = \"hard\"",
       "effort: must be \"none\", \"minimal\", \"low\", \"medium\", \"high\", \"xhigh\", \"max\" or \"default\", not "
       "\"hard\""},
      {"effort = 3",
       "effort: must be \"none\", \"minimal\", \"low\", \"medium\", \"high\", \"xhigh\", \"max\" or \"default\", not 3"},
      {"web = \"on\"", "web: must be true or false, not \"on\""},
      {"keep = 1", "keep: must be true or false, not 1"},
      {"keep_max = 0", "keep_max: must be a whole number from 1 to 100000, not 0"},
      {"keep_max = 100001", "keep_max: must be a whole number from 1 to 100000, not 100001"},
      {"stats = \"false\"", "stats: must be true or false, not \"false\""},
      {"histfile = []", "histfile: must be a string, not an array"},
      {"modle = \"a/b\"", "modle: unknown key"},
      {"\"wrap width\" = 80", "\"wrap width\": unknown key"},
      {"[retries]\nx = 1", "retries: must be a whole number from 0 to 10, not a table"},
      {"templates = 3", "templates: must be a table of templates, not 3"},
      {"max_cost = 0", "max_cost: must be a positive number of dollars, not 0"},
      {"max_cost = -1.5", "max_cost: must be a positive number of dollars, not -1.5"},
      {"max_cost = \"5\"", "max_cost: must be a positive number of dollars, not \"5\""},
      {"max_cost_day = 0.0", "max_cost_day: must be a positive number of dollars, not 0.0"},
      {"max_cost_day = nan", "max_cost_day: must be a positive number of dollars, not nan"},
      {"cache = true", "cache: must be \"auto\" or \"off\", not true"},
      {"cache = \"on\"", "cache: must be \"auto\" or \"off\", not \"on\""},
  };
  for (const auto& c : cases) {
    // The first bad key is told, on its line.
    Result<Settings> got = read("# nusk\n\n" + c.file + "\n\"zz\" = 1\n");
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message, "/c/config.toml:3: " + c.message);
  }
  // The templates are a table of their own, which their reader checks.
  EXPECT_TRUE(read("[templates.review]\nprompt = \"x\"\nanything = 1\n"));
}

TEST(Settings, BadVariablesKeepTheirTexts) {
  const struct {
    std::string variable, value, message;
  } cases[] = {
      {"NUSK_RETRIES", "11", R"(NUSK_RETRIES must be a whole number from 0 to 10, not "11")"},
      {"NUSK_RETRIES", "-1", R"(NUSK_RETRIES must be a whole number from 0 to 10, not "-1")"},
      {"NUSK_RETRIES", "two", R"(NUSK_RETRIES must be a whole number from 0 to 10, not "two")"},
      {"NUSK_RETRIES", "1\n", R"(NUSK_RETRIES must be a whole number from 0 to 10, not "1\n")"},
      {"NUSK_KEEP_MAX", "0", R"(NUSK_KEEP_MAX must be a whole number from 1 to 100000, not "0")"},
      {"NUSK_KEEP_MAX", "+5", R"(NUSK_KEEP_MAX must be a whole number from 1 to 100000, not "+5")"},
      {"NUSK_KEEP_MAX", "100001", R"(NUSK_KEEP_MAX must be a whole number from 1 to 100000, not "100001")"},
      {"NUSK_WRAP_WIDTH", "19", R"(NUSK_WRAP_WIDTH must be a whole number from 20 to 1000 or "auto", not "19")"},
      {"NUSK_REASONING", "true", R"(NUSK_REASONING must be on or off, not "true")"},
      {"NUSK_REASONING", "1", R"(NUSK_REASONING must be on or off, not "1")"},
      {"NUSK_EFFORT", "hard",
       R"(NUSK_EFFORT must be none, minimal, low, medium, high, xhigh, max or default, not "hard")"},
      {"NUSK_EFFORT", "HIGH",
       R"(NUSK_EFFORT must be none, minimal, low, medium, high, xhigh, max or default, not "HIGH")"},
      {"NUSK_WEB", "yes", R"(NUSK_WEB must be on or off, not "yes")"},
      {"NUSK_WEB", "1", R"(NUSK_WEB must be on or off, not "1")"},
      {"NUSK_KEEP", "", R"(NUSK_KEEP must be on, off, 1 or 0, not "")"},
      {"NUSK_PDF_ENGINE", "ocr",
       R"(NUSK_PDF_ENGINE must be cloudflare-ai, mistral-ocr, native or pdf-text, not "ocr")"},
      {"NUSK_PDF_ENGINE", "Native",
       R"(NUSK_PDF_ENGINE must be cloudflare-ai, mistral-ocr, native or pdf-text, not "Native")"},
      {"NUSK_KEEP", "yes", R"(NUSK_KEEP must be on, off, 1 or 0, not "yes")"},
      {"NUSK_KEEP", " 1", R"(NUSK_KEEP must be on, off, 1 or 0, not " 1")"},
      {"NUSK_KEEP", "01", R"(NUSK_KEEP must be on, off, 1 or 0, not "01")"},
      {"NUSK_ALLOW_HTTP", "yes", R"(NUSK_ALLOW_HTTP must be on, off, 1 or 0, not "yes")"},
      {"NUSK_MAX_COST", "0", R"(NUSK_MAX_COST must be a positive number of dollars, not "0")"},
      {"NUSK_MAX_COST", "-1", R"(NUSK_MAX_COST must be a positive number of dollars, not "-1")"},
      {"NUSK_MAX_COST", "$5", R"(NUSK_MAX_COST must be a positive number of dollars, not "$5")"},
      {"NUSK_MAX_COST", "1e3", R"(NUSK_MAX_COST must be a positive number of dollars, not "1e3")"},
      {"NUSK_MAX_COST", ".", R"(NUSK_MAX_COST must be a positive number of dollars, not ".")"},
      {"NUSK_MAX_COST_DAY", "1.2.3", R"(NUSK_MAX_COST_DAY must be a positive number of dollars, not "1.2.3")"},
      {"NUSK_MAX_COST_DAY", " 2", R"(NUSK_MAX_COST_DAY must be a positive number of dollars, not " 2")"},
      {"NUSK_CACHE", "on", R"(NUSK_CACHE must be auto or off, not "on")"},
      {"NUSK_CACHE", "AUTO", R"(NUSK_CACHE must be auto or off, not "AUTO")"},
      {"NUSK_MARKDOWN", "yes", R"(NUSK_MARKDOWN must be on or off, not "yes")"},
      {"NUSK_MARKDOWN", "1", R"(NUSK_MARKDOWN must be on or off, not "1")"},
      {"NUSK_HYPERLINKS", "yes", R"(NUSK_HYPERLINKS must be on or off, not "yes")"},
  };
  for (const auto& c : cases) {
    Result<Settings> got = read("", {{c.variable, c.value}});
    ASSERT_FALSE(got) << c.variable << "=" << c.value;
    EXPECT_EQ(got.error().message, c.message);
  }
  // A variable's value takes the variable's rule even when the file is good.
  EXPECT_EQ(read("retries = 3\n", {{"NUSK_RETRIES", "x"}}).error().message,
            R"(NUSK_RETRIES must be a whole number from 0 to 10, not "x")");
  for (const auto& [variable, value] : std::vector<std::pair<std::string, std::string>>{{"NUSK_KEEP", "1"},
                                                                                        {"NUSK_KEEP", "0"},
                                                                                        {"NUSK_KEEP", "on"},
                                                                                        {"NUSK_KEEP", "off"},
                                                                                        {"NUSK_ALLOW_HTTP", "on"},
                                                                                        {"NUSK_ALLOW_HTTP", ""},
                                                                                        {"NUSK_REASONING", "on"},
                                                                                        {"NUSK_REASONING", ""},
                                                                                        {"NUSK_WRAP_WIDTH", ""},
                                                                                        {"NUSK_RETRIES", "10"},
                                                                                        {"NUSK_HISTFILE", "/h"}}) {
    EXPECT_TRUE(read("", {{variable, value}})) << variable << "=" << value;
  }
}

TEST(Settings, MarkdownIsOffAndHyperlinksFollowTheTerminal) {
  const struct {
    std::string file;
    Environment environment;
    bool markdown, hyperlinks;
  } cases[] = {
      {"", {}, false, true},
      {"", {{"TERM", "xterm-256color"}}, false, true},
      {"", {{"TERM", "linux"}}, false, false},
      {"", {{"TERM", "dumb"}}, false, false},
      {"hyperlinks = true\n", {{"TERM", "dumb"}}, false, true},
      {"", {{"TERM", "linux"}, {"NUSK_HYPERLINKS", "on"}}, false, true},
      {"markdown = true\nhyperlinks = false\n", {}, true, false},
      {"markdown = true\n", {{"NUSK_MARKDOWN", "off"}}, false, true},
      {"", {{"NUSK_MARKDOWN", "on"}, {"NUSK_HYPERLINKS", "off"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Result<Settings> got = read(c.file, c.environment);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->markdown, c.markdown);
    EXPECT_EQ(got->hyperlinks, c.hyperlinks);
  }
}

TEST(Settings, PlainHttpToAnotherHostIsRefusedUnlessAllowed) {
  const std::string refusal =
      "NUSK_OPENROUTER_BASE_URL: http:// sends the key unencrypted; use https:// (plain http is allowed only for "
      "127.0.0.1, ::1 and localhost)";
  const struct {
    std::string file;
    Environment environment;
    bool refused;
  } cases[] = {
      {"", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}}, true},
      {"", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}, {"NUSK_ALLOW_HTTP", "0"}}, true},
      {"", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}, {"NUSK_ALLOW_HTTP", ""}}, true},
      {"", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}, {"NUSK_ALLOW_HTTP", "1"}}, false},
      {"", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}, {"NUSK_ALLOW_HTTP", "on"}}, false},
      {"allow_http = true\n", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan:8080"}}, false},
      // The environment overrides the file, both ways.
      {"allow_http = true\n", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan"}, {"NUSK_ALLOW_HTTP", "off"}}, true},
      {"allow_http = false\n", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan"}, {"NUSK_ALLOW_HTTP", "1"}}, false},
      {"allow_http = false\n", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan"}}, true},
      {"", {{"NUSK_OPENROUTER_BASE_URL", "http://127.0.0.1:8080"}}, false},
      {"", {{"NUSK_OPENROUTER_BASE_URL", "https://gateway.lan"}}, false},
      {"", {{"NUSK_OPENROUTER_BASE_URL", ""}}, false},
      {"", {}, false},
      // Told before the other variables, as it always was.
      {"", {{"NUSK_OPENROUTER_BASE_URL", "http://gateway.lan"}, {"NUSK_RETRIES", "x"}}, true},
  };
  for (const auto& c : cases) {
    Result<Settings> got = read(c.file, c.environment);
    EXPECT_EQ(!got, c.refused) << c.file;
    if (!got && c.refused) {
      EXPECT_EQ(got.error().message, refusal);
    }
  }
  EXPECT_EQ(read("allow_http = 1\n").error().message, "/c/config.toml:1: allow_http: must be true or false, not 1");
  EXPECT_EQ(read("pdf_engine = \"ocr\"\n").error().message,
            "/c/config.toml:1: pdf_engine: must be cloudflare-ai, mistral-ocr, native, pdf-text or empty, not \"ocr\"");
  EXPECT_EQ(read("pdf_engine = \"native\"\n")->pdfEngine, "native");
  EXPECT_EQ(read("pdf_engine = \"native\"\n", {{"NUSK_PDF_ENGINE", ""}})->pdfEngine, "native");
}

TEST(StartModel, TheCommandLineThenTheFileThenTheDefault) {
  EXPECT_EQ(*startModel(config("model = \"f/m\"\n"), {"c/m", "", ""}), "c/m");
  EXPECT_EQ(*startModel(config("model = \"f/m\"\n"), {}), "f/m");
  EXPECT_EQ(*startModel(std::nullopt, {}), "openrouter/auto");
  EXPECT_EQ(*startModel(config("retries = 1\n"), {}), "openrouter/auto");
  EXPECT_EQ(startModel(config("\n  model = 5\n"), {}).error().message,
            "/c/config.toml:2:11: model: must be a non-empty string, not 5");
  // With -m given, the file's model is not needed: its faults wait for the other checks.
  EXPECT_TRUE(startModel(config("model = 5\n"), {"c/m", "", ""}));
}

TEST(SettingsListing, EveryValueAndWhereItCameFrom) {
  Result<Settings> got =
      read("model = \"f/m\"\n# two\nwrap_width = \"auto\"\n",
           {{"NUSK_RETRIES", "4"}, {"NUSK_HISTFILE", "/h\x1b"}, {"NUSK_MAX_COST", "0.5"}}, {"", "be \"brief\"\n", ""});
  ASSERT_TRUE(got);
  got->sourceOf("stats") = SettingSource{Kind::Command, {}, 0};
  got->stats = false;
  EXPECT_EQ(settingsListing(*got),
            "model         \"f/m\"             /c/config.toml:1\n"
            "system        \"be \\\"brief\\\"\\n\"  command line\n"
            "session_dir   \".\"               default\n"
            "wrap_width    \"auto\"            /c/config.toml:3\n"
            "retries       4                 NUSK_RETRIES\n"
            "reasoning     true              default\n"
            "effort        \"default\"         default\n"
            "web           false             default\n"
            "keep          true              default\n"
            "keep_max      100               default\n"
            "histfile      \"/h\\x1b\"          NUSK_HISTFILE\n"
            "stats         false             command\n"
            "allow_http    false             default\n"
            "pdf_engine    \"\"                default\n"
            "max_cost      0.5               NUSK_MAX_COST\n"
            "max_cost_day  none              default\n"
            "cache         \"off\"             default\n"
            "markdown      false             default\n"
            "hyperlinks    true              default\n");
}

// --- The documentation's tables, read against the settings table ---------------------------

std::string sourceFile(const std::string& name) { return testing::readFile(std::string(NUSK_SOURCE_DIR) + "/" + name); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string codeList(std::string_view words) {  // "-m, --model" as "`-m`, `--model`"
  std::string out;
  std::size_t start = 0;
  while (start <= words.size()) {
    std::size_t end = words.find(", ", start);
    if (end == std::string_view::npos) end = words.size();
    if (!out.empty()) out += ", ";
    out += "`" + std::string(words.substr(start, end - start)) + "`";
    start = end + 2;
  }
  return out;
}

TEST(SettingsDocumentation, TheReadmeTableIsTheTable) {
  const std::string readme = sourceFile("README.md");
  const std::string header = "| Key | Variable | Option | Default | Meaning |";
  std::vector<std::string> rows;
  bool inTable = false;
  for (const std::string& line : lines(readme)) {
    if (line == header) {
      inTable = true;
    } else if (inTable && line.starts_with("|---")) {
      continue;
    } else if (inTable && line.starts_with("| ")) {
      rows.push_back(line);
    } else {
      inTable = false;
    }
  }
  std::vector<std::string> expected;
  for (const SettingRow& row : settingTable()) {
    expected.push_back("| `" + std::string(row.key) + "` | " +
                       (row.variable.empty() ? "" : "`" + std::string(row.variable) + "`") + " | " +
                       (row.option.empty() ? "" : codeList(row.option)) + " | `" + std::string(row.defaultText) +
                       "` | " + std::string(row.doc) + " |");
  }
  EXPECT_EQ(rows, expected);
  // Each variable of a setting is in the table of variables too.
  for (const SettingRow& row : settingTable()) {
    if (row.variable.empty()) continue;
    EXPECT_NE(readme.find("\n| `" + std::string(row.variable) + "` | "), std::string::npos) << row.variable;
  }
}

// A line of the manual page as it reads: font requests and escapes taken out.
std::string manText(const std::string& line) {
  std::string text;
  if (line.starts_with(".")) {
    // ".BR a " b"": the arguments joined, their quotes dropped.
    const std::size_t space = line.find(' ');
    const std::string arguments = space == std::string::npos ? "" : line.substr(space + 1);
    bool quoted = false;
    for (char c : arguments) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c != ' ' || quoted) {
        text += c;
      }
    }
  } else {
    text = line;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\-") == 0) {
      out += '-';
      ++i;
    } else if (text.compare(i, 4, "\\(dq") == 0) {
      out += '"';
      i += 3;
    } else if (text.compare(i, 3, "\\fB") == 0 || text.compare(i, 3, "\\fR") == 0 || text.compare(i, 3, "\\fP") == 0 ||
               text.compare(i, 3, "\\fI") == 0) {
      i += 2;
    } else if (text.compare(i, 2, "\\&") == 0) {
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(SettingsDocumentation, TheManualsKeysAreTheTable) {
  const std::vector<std::string> page = lines(sourceFile("man/nusk.1"));
  // In the section of the config file: ".TP", then the key, " = " and the default, then the line of
  // documentation, the variable and the option.
  std::vector<std::pair<std::string, std::string>> entries;
  bool inSection = false;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i].starts_with(".SH")) inSection = page[i] == ".SH CONFIGURATION FILE";
    if (!inSection || page[i] != ".TP" || i + 1 >= page.size()) continue;
    std::string body;
    std::size_t j = i + 2;
    for (; j < page.size() && !page[j].starts_with(".TP") && !page[j].starts_with(".PP") &&
           !page[j].starts_with(".SH") && !page[j].starts_with(".SS");
         ++j) {
      if (!body.empty()) body += ' ';
      body += manText(page[j]);
    }
    entries.emplace_back(manText(page[i + 1]), body);
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const SettingRow& row : settingTable()) {
    std::string body(row.doc);
    if (!row.variable.empty()) body += "; variable " + std::string(row.variable);
    if (!row.option.empty()) body += "; option " + std::string(row.option);
    expected.emplace_back(std::string(row.key) + " = " + std::string(row.defaultText), body + ".");
  }
  EXPECT_EQ(entries, expected);
  // Each variable of a setting has its entry in ENVIRONMENT too.
  std::set<std::string> environment;
  bool inEnvironment = false;
  for (std::size_t i = 0; i + 1 < page.size(); ++i) {
    if (page[i].starts_with(".SH")) inEnvironment = page[i] == ".SH ENVIRONMENT";
    if (inEnvironment && page[i] == ".TP") environment.insert(manText(page[i + 1]));
  }
  for (const SettingRow& row : settingTable()) {
    if (!row.variable.empty()) {
      EXPECT_TRUE(environment.count(std::string(row.variable))) << row.variable;
    }
  }
}

TEST(SettingsDocumentation, TheExampleFileHoldsEveryKeyWithItsDefault) {
  // Each "# key = value" line of the example, uncommented, is a good config file setting every key.
  std::string uncommented;
  std::set<std::string> keys;
  for (const std::string& line : lines(sourceFile("config.example.toml"))) {
    const std::size_t equals = line.find(" = ");
    if (!line.starts_with("# ") || equals == std::string::npos || line.find(' ', 2) != equals) continue;
    keys.insert(line.substr(2, equals - 2));
    uncommented += line.substr(2) + "\n";
  }
  std::set<std::string> expected;
  for (const SettingRow& row : settingTable()) expected.insert(std::string(row.key));
  EXPECT_EQ(keys, expected);
  Result<Settings> got = read(uncommented);
  ASSERT_TRUE(got) << got.error().message;
  for (const SettingRow& row : settingTable()) EXPECT_EQ(got->sourceOf(row.key).kind, Kind::File) << row.key;
  // As it is, every key commented out, it sets nothing.
  Result<ConfigDocument> asIs = parseConfig(sourceFile("config.example.toml"), "config.example.toml");
  ASSERT_TRUE(asIs) << asIs.error().message;
  EXPECT_TRUE(asIs->root.entries.empty());
}

}  // namespace
}  // namespace nusk
