#include "shell/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/completion.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> candidates(std::string_view line) {
  return buildCompleter([] { return std::vector<std::string>{}; }).Do(line, line.size()).candidates;
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// A command added to the table must come with its help line, its Tab words and its description
// in the README and the manual page.
TEST(CommandTable, EveryCommandHasAHelpLineCompletionAndDocumentation) {
  const std::string readme = testing::readFile(std::string(NUSK_SOURCE_DIR) + "/README.md");
  const std::string manual = testing::readFile(std::string(NUSK_SOURCE_DIR) + "/man/nusk.1");
  const std::vector<std::string> help = lines(commandHelpText());
  const std::vector<Command>& table = commandTable();
  ASSERT_EQ(help.size(), table.size()) << commandHelpText();
  const std::vector<std::string> offered = candidates("");
  // The first cells of the README's table of commands, each once.
  std::vector<std::string> readmeRows;
  bool inTable = false;
  for (const std::string& line : lines(readme)) {
    if (line == "| Command | Effect |") {
      inTable = true;
    } else if (inTable && line.starts_with("| ")) {
      readmeRows.push_back(line.substr(0, line.find(" | ", 2)));
    } else if (!line.starts_with("|---")) {
      inTable = false;
    }
  }
  ASSERT_FALSE(readmeRows.empty());
  EXPECT_EQ(std::set<std::string>(readmeRows.begin(), readmeRows.end()).size(), readmeRows.size())
      << "a row of the README's table of commands twice";
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Command& command = table[i];
    const std::string name(command.name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.insert(command.name).second) << "twice in the table";
    ASSERT_GE(name.size(), 2u);
    EXPECT_EQ(name[0], '/');
    EXPECT_NE(name[1], '/') << "\"//\" begins a prompt";
    EXPECT_EQ(name.find_first_of(" \t"), std::string::npos);
    EXPECT_FALSE(command.summary.empty());

    // Its help line, in the table's order: the name, its arguments, then what it does.
    const std::string head = command.arguments.empty() ? name : name + " " + std::string(command.arguments);
    EXPECT_TRUE(help[i].starts_with(head + " ")) << help[i];
    EXPECT_TRUE(help[i].ends_with(std::string(command.summary))) << help[i];

    // Tab offers its name, then its fixed words.
    EXPECT_TRUE(contains(offered, name + " "));
    EXPECT_EQ(candidates(name.substr(0, name.size() - 1)).empty(), false);
    for (std::string_view word : command.words) {
      EXPECT_TRUE(contains(candidates(name + " "), std::string(word) + " ")) << word;
    }

    // Documented in the README's table of commands and as an entry of the manual page.
    bool inReadme = false;
    for (const std::string& row : readmeRows) {
      inReadme = inReadme || row.find("`" + name + "`") != std::string::npos ||
                 row.find("`" + name + " ") != std::string::npos;
    }
    EXPECT_TRUE(inReadme) << "README";
    std::string roff;
    for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    bool inManual = false;
    for (const std::string& line : lines(manual)) {
      for (const char* macro : {".B ", ".BR ", ".BI "}) {
        const std::string start = macro + roff;
        inManual = inManual || line == start || line.starts_with(start + " ");
      }
    }
    EXPECT_TRUE(inManual) << "manual page";
  }
}

// A shell over a text sink: no terminal, no folder kept, no service.
struct TestShell {
  std::string text;
  Output out{text, false};
  Session session;
  ConversationKeeper keeper{"", false};
  ServiceModels models{""};
  Settings settings;
  Shell shell{out, session, keeper, {}, {}, models, settings};

  std::string run(const std::string& line, Next want = Next::Continue) {
    text.clear();
    Result<Next> next = handleCommand(shell, line);
    EXPECT_TRUE(next.ok()) << line;
    if (next.ok()) {
      EXPECT_EQ(*next, want) << line;
    }
    out.flush();
    return text;
  }
};

TEST(HandleCommand, DispatchesByTheWholeNameAndItsArgumentCount) {
  TestShell t;
  const struct {
    std::string line, output;
    Next next = Next::Continue;
  } cases[] = {
      {"/help", commandHelpText()},
      {"/help me", commandHelpText()},  // "/help" takes any arguments
      {"  /stats  ", "stats: on\n"},
      {"\t/stats\t", "stats: on\n"},
      {"/stats on extra", ""},
      {"/stats maybe", "usage: /stats [on|off]\n"},
      {"/nope", "unknown command: /nope\n"},
      {"/stat", "unknown command: /stat\n"},  // no prefix matching
      {"/STATS", "unknown command: /STATS\n"},
      {"/editor now", "unknown command: /editor\n"},  // stands alone
      {"/clear again", "unknown command: /clear\n"},
      {"/artifact", "unknown command: /artifact\n"},  // needs its number
      {"/artifact 1 2", "unknown command: /artifact\n"},
      {"/quit", "", Next::Exit},
      {"/exit", "", Next::Exit},
      {"/exit now", "", Next::Exit},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(t.run(c.line, c.next), c.output);
  }
}

TEST(HandleCommand, ASwitchChangesTheSessionAndNamesTheCommandAsTheSettingsSource) {
  TestShell t;
  EXPECT_EQ(t.run("/stats off"), "");
  EXPECT_FALSE(t.session.Setup.StatsOn);
  EXPECT_FALSE(t.settings.stats);
  EXPECT_EQ(t.settings.sourceOf("stats").kind, SettingSource::Kind::Command);
  EXPECT_NE(t.settings.sourceOf("reasoning").kind, SettingSource::Kind::Command) << "only what changed";
  EXPECT_EQ(t.run("/stats"), "stats: off\n");
  EXPECT_EQ(t.run("/stats on"), "");
  EXPECT_TRUE(t.session.Setup.StatsOn);
  EXPECT_TRUE(t.settings.stats);
}

}  // namespace
}  // namespace nusk
