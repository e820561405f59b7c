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
      // After a known identifier and ":", the variant suffixes; after an unknown one, nothing.
      {"/model openai/gpt-5.5:", {"nitro ", "floor ", "exacto ", "thinking ", "free ", "extended ", "online "}, 15},
      {"/model openai/gpt-5.5:ex", {"acto ", "tended "}, 17},
      {"/model openai/gpt-5.5:online", {" "}, 21},
      {"/model openai/gpt-5.9:", {}, 0},
      {"/load-session ", {"a ", "b "}, 0},
      {"/save-session b", {" "}, 1},
      {"/exit", {" "}, 5},
      {"/Exit", {}, 0},
      {"hello@x", {}, 0},
      {"",
       {"/help ",   "/models ",     "/model ",        "/stats ",        "/usage ",    "/reasoning ",     "/effort ",
        "/web ",    "/markdown ",   "/config ",       "/artifacts ",    "/artifact ", "/artifact-save ", "/copy ",
        "/editor ", "/image-save ", "/save-session ", "/load-session ", "/clear ",    "/resume ",        "/undo ",
        "/search ", "/fork ",       "/show ",         "/system ",       "/retry ",    "/quit ",          "/exit "},
       0},
      {"/cl", {"ear "}, 3},
      {"/co", {"nfig ", "py "}, 3},
      {"/copy ", {"reply "}, 0},
      {"/copy r", {"eply "}, 1},
      {"/copy 2 ", {}, 0},
      {"/artifact-", {"save "}, 10},
      {"/clear ", {}, 0},
      {"/rea", {"soning "}, 4},
      {"/reasoning o", {"n ", "ff "}, 1},
      {"/effort ", {"none ", "minimal ", "low ", "medium ", "high ", "xhigh ", "max ", "default "}, 0},
      {"/effort m", {"inimal ", "edium ", "ax "}, 1},
      {"/effort high ", {}, 0},
      {"/we", {"b "}, 3},
      {"/web ", {"on ", "off "}, 0},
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
      // names with white space but a space could never be a reference
      {"@spaced/p", {"lain.txt"}},
      {"@spaced/t", {}},
      {"@spaced/l", {}},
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

// Names with spaces are offered in quotes, which then take the place of the typed name; inside
// an open quote the name is continued and a file's closed.
TEST_F(CompletePaths, NamesWithSpacesInQuotes) {
  std::ofstream("spaced/in side/x y") << "x";
  fs::create_directories("quoted");
  std::ofstream("quoted/say \"hi\".txt") << "x";
  std::ofstream("quoted/plain b") << "x";
  fs::create_directories("home/My Files");
  const struct {
    std::string_view line;
    Candidates candidates;
    std::size_t replaced;
  } cases[] = {
      {"@spaced/", {"\"spaced/file with space.txt\"", "\"spaced/in side/", "\"spaced/plain.txt\""}, 7},
      {"see @spaced/fi", {"\"spaced/file with space.txt\""}, 9},
      {"@~/M", {"\"~/My Files/"}, 3},
      // a double quote in a name: single quotes
      {"@quoted/", {"'quoted/plain b'", "'quoted/say \"hi\".txt'"}, 7},
      // inside an open quote
      {"see @\"spaced/f", {"ile with space.txt\""}, 0},
      {"@\"spaced/", {"file with space.txt\"", "in side/", "plain.txt\""}, 0},
      {"@'spaced/in side/", {"x y'"}, 0},
      {"@\"spaced/in side/x", {" y\""}, 0},
      {"@'sp", {"aced/"}, 0},
      {"@\"quoted/", {"plain b\""}, 0},
      {"@\"a b\" and @'spaced/p", {"lain.txt'"}, 0},
      {"@\"spaced/t", {}, 0},
      // a closed quote, or one that begins no reference, is no open quote
      {"@\"a b\" @spaced/p", {"lain.txt"}, 0},
      {"x@\"spaced/p", {}, 0},
      // a command's file argument takes no names with spaces
      {"/image-save ~/M", {}, 0},
  };
  nuskCompleter completer = buildCompleter([] { return Candidates{}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Completion got = completer.Do(c.line, c.line.size());
    EXPECT_EQ(got.candidates, c.candidates);
    EXPECT_EQ(got.replaced, c.replaced);
    if (!c.candidates.empty()) {
      EXPECT_EQ(got.length, c.line.size() - c.line.rfind('@'));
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
      // the file after the number of a code block
      {"/artifact-save 2 ~/", {"Documents/", "chats/", "pic.png"}},
      {"/artifact-save  1  ~/chats/i", {"deas.jsonl", "deas.txt"}},
      {"/artifact-save ~/", {}},
      {"/artifact-save 1 x ~/", {}},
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
