#include "shell/completion.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "models/model_list.h"
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nusk {
namespace {

namespace fs = std::filesystem;
using Candidates = std::vector<std::string>;

Completion complete(std::string_view line, Candidates sessions = {"a", "b"}) {
  nuskCompleter completer = buildCompleter([sessions] { return sessions; });
  return completer.Do(line, line.size());
}

TEST(CompleteCommands, WalksTheCommandTree) {
  const struct {
    std::string_view line;
    Candidates candidates;
    std::size_t length;
  } cases[] = {
      {"/mo", {"dels ", "del "}, 3},  // tree order: "/models" stands before "/model"
      {"/sta", {"ts "}, 4},
      {"/stats ", {"on ", "off "}, 0},
      {"/models ", {"all ", "refresh "}, 0},
      {"/models  r", {"efresh "}, 1},
      {"/models a", {"ll "}, 1},
      {"/models x", {}, 0},
      {"/stats o", {"n ", "ff "}, 1},
      {"/stats  of", {"f "}, 2},
      {"/model anthropic/claude-s", {"onnet-4.6 ", "onnet-5 "}, 18},
      {"/load-session ", {"a ", "b "}, 0},
      {"/save-session b", {" "}, 1},
      {"/exit", {" "}, 5},
      {"/Exit", {}, 0},
      {"hello@x", {}, 0},
      {"",
       {"/help ", "/models ", "/model ", "/stats ", "/reasoning ", "/markdown ", "/config ", "/artifacts ",
        "/artifact ", "/editor ", "/image-save ", "/save-session ", "/load-session ", "/clear ", "/resume ", "/quit ",
        "/exit "},
       0},
      {"/cl", {"ear "}, 3},
      {"/clear ", {}, 0},
      {"/rea", {"soning "}, 4},
      {"/reasoning o", {"n ", "ff "}, 1},
      {"/res", {"ume "}, 4},
      {"/he", {"lp "}, 3},
      // "//" begins a prompt, never a command
      {"//", {}, 0},
      {"//mo", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Completion got = complete(c.line);
    EXPECT_EQ(got.candidates, c.candidates);
    if (!c.candidates.empty()) {
      EXPECT_EQ(got.length, c.length);
    }
  }
}

TEST(CompleteCommands, ModelsOfTheServicesListsFollowTheCatalogue) {
  ModelList listed(std::vector<ListedRow>{{"vendor/new-model", "Vendor", 1, 2, 8192, "text"},
                                          {"perplexity/sonar-pro", "Perplexity", 1, 2, 8192, "text"},
                                          {"perplexity/sonar", "Perplexity", 1, 2, 8192, "text"}});
  setListedModels([&listed] { return &listed; });
  EXPECT_EQ(complete("/model vendor/n").candidates, (Candidates{"ew-model "}));
  EXPECT_EQ(complete("/model perplexity/").candidates, (Candidates{"sonar ", "sonar-pro "}));
  setListedModels({});
  EXPECT_EQ(complete("/model vendor/n").candidates, Candidates{});
}

// A name holding a control character or invalid UTF-8 is never offered: readline would put it on
// the terminal as it is.
TEST(CompleteCommands, NamesWithControlsAreNotOffered) {
  const Candidates sessions = {"ok",
                               "o\x1b]0;t\x07",
                               "o\xc2\x9b"
                               "1m",
                               "o\x9b"
                               "1m",
                               "o\xe9",
                               "o\xc3\xa9"};
  EXPECT_EQ(complete("/load-session o", sessions).candidates, (Candidates{"k ", "\xc3\xa9 "}));
}

TEST(CompleteCommands, OnlyTheTextBeforeTheCursorCounts) {
  nuskCompleter completer = buildCompleter([] { return Candidates{}; });
  EXPECT_EQ(completer.Do("/mo trailing words", 3).candidates, (Candidates{"dels ", "del "}));
}

class CompletePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("src/inner");
    fs::create_directories("home/Documents");
    std::ofstream("src/main.cpp") << "x";
    std::ofstream("src/.hidden") << "x";
    std::ofstream("README.md") << "x";
    std::ofstream(".env") << "x";
    std::ofstream("home/.profile") << "x";
    fs::create_directories("spaced/in side");
    std::ofstream("spaced/file with space.txt") << "x";
    std::ofstream("spaced/tab\there") << "x";
    std::ofstream("spaced/line\nbreak") << "x";
    std::ofstream("spaced/plain.txt") << "x";
    fs::create_directories("odd");
    for (const char* name :
         {"odd/esc\x1b]0;t\x07", "odd/c1\xc2\x9b", "odd/raw\x9b", "odd/del\x7f", "odd/\xc3\xa9t\xc3\xa9"}) {
      std::ofstream(name) << "x";
    }
  }
  testing::TempDir temp_{"nusk-complete-"};
  testing::InDirectory in_{temp_.path(), temp_.path() / "home"};
};

TEST_F(CompletePaths, OffersEntriesDirectoriesWithSlashHiddenOnRequest) {
  const struct {
    std::string_view line;
    Candidates candidates;
  } cases[] = {
      {"see @sr", {"c/"}},
      {"see @src/", {"inner/", "main.cpp"}},
      {"@src/.", {"hidden"}},
      {"@", {".env", "README.md", "home/", "odd/", "spaced/", "src/"}},
      // nor could names with control characters or invalid UTF-8 be shown
      {"@odd/", {"\xc3\xa9t\xc3\xa9"}},
      // names with white space could never be a reference
      {"@spaced/", {"plain.txt"}},
      {"@spaced/file", {}},
      {"@spaced/i", {}},
      {"@./RE", {"ADME.md"}},
      {"@~", {"/Documents/"}},
      {"@~/", {"Documents/"}},
      {"@~/.", {"profile"}},
      {"@nothing-matches", {}},
      {"@[", {}},
  };
  nuskCompleter completer = buildCompleter([] { return Candidates{}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Completion got = completer.Do(c.line, c.line.size());
    EXPECT_EQ(got.candidates, c.candidates);
    if (!c.candidates.empty()) {
      const std::size_t at = c.line.rfind('@');
      EXPECT_EQ(got.length, c.line.size() - at);
    }
  }
}

TEST_F(CompletePaths, FileAndSessionArgumentsFromTheHomeFolder) {
  fs::create_directories("home/chats");
  for (const char* name : {"home/chats/ideas.jsonl", "home/chats/ideas.txt", "home/pic.png"}) {
    std::ofstream(name) << "x";
  }
  const struct {
    std::string_view line;
    Candidates candidates;
  } cases[] = {
      {"/image-save ~/", {"Documents/", "chats/", "pic.png"}},
      {"/image-save  ~/p", {"ic.png"}},
      {"/image-save ~/chats/", {"ideas.jsonl", "ideas.txt"}},
      // a session: folders, and record files by their name
      {"/save-session ~/", {"Documents/", "chats/"}},
      {"/load-session ~/chats/", {"ideas "}},
      {"/load-session ~/chats/i", {"deas "}},
      {"/load-session ~/chats/ideas.t", {}},
      // only the first argument of these commands, and only from "~/"
      {"/image-save x ~/", {}},
      {"/model ~/", {}},
      {"hello ~/", {}},
      {"/image-save ./", {}},
      {"/load-session ~", {}},
  };
  nuskCompleter completer = buildCompleter([] { return Candidates{}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Completion got = completer.Do(c.line, c.line.size());
    EXPECT_EQ(got.candidates, c.candidates);
    if (!c.candidates.empty()) {
      EXPECT_EQ(got.length, c.line.size() - c.line.rfind(' ') - 1);
    }
  }
}

}  // namespace
}  // namespace nusk
