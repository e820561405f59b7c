#include "session/kept_conversations.h"

#include <gtest/gtest.h>

#include "base/json_depth.h"
#include "models/catalogue.h"
#include "session/record_line.h"
#include "sys/unique_fd.h"
#include "term/style.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace nusk {
namespace {

namespace fs = std::filesystem;
using nusk::testing::readFile;
using nusk::testing::writeFile;

// Takes the year and month as people write them and stores them as std::tm counts them: 2026
// becomes 126 and December becomes 11. Nothing is normalised, so a second of 60 stays 60.
std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Attempt 1 adds no counter. The year 999 shows that the year is padded to four digits, and second
// 60 that a leap second still makes a valid name.
TEST(KeptFileNames, AreTheLocalStartTimeWithACounterWhenTaken) {
  const struct {
    std::tm time;
    int attempt;
    std::string stem;
  } cases[] = {
      {localTime(2026, 12, 16, 11, 50, 7), 1, "20261216-115007"},
      {localTime(2026, 12, 16, 11, 50, 7), 2, "20261216-115007-2"},
      {localTime(2026, 1, 2, 3, 4, 5), 13, "20260102-030405-13"},
      {localTime(999, 10, 31, 23, 59, 60), 1, "09991031-235960"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keptFileStem(c.time, c.attempt), c.stem);
    EXPECT_TRUE(isKeptFileName(c.stem + ".jsonl")) << c.stem;
  }
  // The counter tells files of the same second apart and is no part of the time shown.
  EXPECT_EQ(keptStartTime("20261216-115007-2.jsonl"), "2026-12-16 11:50:07");
}

TEST(KeptFileNames, OtherNamesAreNotKeptFiles) {
  for (const char* name : {"20261216-115007", "20261216-115007.json", "20261216-11500.jsonl", "2026121-115007.jsonl",
                           "20261216_115007.jsonl", "20261216-115007-.jsonl", "20261216-115007-0.jsonl",
                           "20261216-115007-x.jsonl", "2026121a-115007.jsonl", "index", ".new-abc123", "notes.jsonl"}) {
    EXPECT_FALSE(isKeptFileName(name)) << name;
  }
}

class Kept : public ::testing::Test {
 protected:
  // The keeper's outcomes in the words the shell shows them in (shell/outcomes_test.cpp checks
  // those words).
  static std::string sync(ConversationKeeper& keeper, const Session& session) {
    Status kept = keeper.sync(session);
    return kept ? "" : "error keeping the conversation: " + kept.error().message + "\n";
  }
  static std::string resume(ConversationKeeper& keeper, Session& session, const std::string& file) {
    Result<ConversationKeeper::Resumed> resumed = keeper.resume(session, file);
    EXPECT_TRUE(resumed.ok());
    if (!resumed) return "error " + resumed.error().message + "\n";
    std::string shown =
        "loaded " + std::to_string(resumed->loaded.messages) + " messages from " + resumed->loaded.recordPath + "\n";
    if (!resumed->cutFrom.empty()) {
      shown += dim("[the last line of " + resumed->cutFrom + " was cut off; it is left out]") + "\n";
    }
    if (resumed->keptElsewhere) {
      shown += dim("[another nusk is keeping that conversation; it goes on in a new file]") + "\n";
    }
    for (const Error& error : resumed->keepingErrors)
      shown += "error keeping the conversation: " + error.message + "\n";
    return shown;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (isKeptFileName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A kept file written `secondsAgo` seconds ago.
  void makeFile(const std::string& name, int secondsAgo, const std::string& content = "") {
    writeFile(path(name), content);
    const timespec times[2] = {{std::time(nullptr) - secondsAgo, 0}, {std::time(nullptr) - secondsAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  }
  static Session turns(std::initializer_list<std::pair<const char*, const char*>> exchanges) {
    Session s;
    s.Setup.Model = "openrouter/auto";
    for (const auto& [prompt, reply] : exchanges) {
      s.Conversation.Turns.push_back(Turn{Message{"user", MessageContent(std::in_place_type<std::string>, prompt)}});
      s.Conversation.Turns.push_back(Turn{Message{"assistant", MessageContent(std::in_place_type<std::string>, reply)},
                                          turnMeta{Usage{3, 4, 7, 0.5}, "openai/gpt-4o", std::nullopt}});
    }
    return s;
  }
  static void addTurn(Session& s, const char* prompt, const char* reply) {
    Session more = turns({{prompt, reply}});
    s.Conversation.Turns.insert(s.Conversation.Turns.end(), more.Conversation.Turns.begin(),
                                more.Conversation.Turns.end());
  }
  static std::string records(const Session& s) {
    Result<std::string> encoded = encodeRecords(s, 0, true);
    EXPECT_TRUE(encoded);
    return encoded ? *encoded : std::string();
  }

  // Must be declared before `dir_`, whose initialiser uses it: members are initialised in the
  // order of declaration.
  testing::TempDir temp_{"nusk-kept-"};
  const std::string dir_ = temp_.file("conversations");
};

TEST_F(Kept, PruningKeepsTheNewestTheCurrentAndFilesHeldElsewhere) {
  fs::create_directory(dir_);
  // f000 is the newest, f104 the oldest.
  std::vector<std::string> names;
  for (int i = 0; i < 105; ++i) {
    // All the names share one start time and differ only in the counter, 1 to 105, so age can come
    // from the last write alone. Sorted as text, "-10" comes before "-2", which is why the
    // expected lists are sorted too.
    names.push_back(keptFileStem(localTime(2026, 1, 1, 0, 0, 0), i + 1) + ".jsonl");
    makeFile(names.back(), 100 + i);
  }
  const std::string current = names[104];  // the oldest by last write, but in use here
  const std::string heldElsewhere = names[103];
  const int other = ::open(path(heldElsewhere).c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  // flock ties a lock to the open file description, not to the process, so this second open
  // conflicts with the pruning code's own attempt just as another process would.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  writeFile(path("index"), "");
  writeFile(path("notes.jsonl"), "");

  // The current file takes one of the 100 places, which leaves 99 for names[0] to names[98]. Of
  // the others, names[99] to names[102] go and names[103] stays because it is locked, so 101 files
  // remain.
  pruneKept(dir_, 100, current);
  ::close(other);

  std::vector<std::string> expected(names.begin(), names.begin() + 99);  // 99 newest and the current one
  expected.push_back(heldElsewhere);
  expected.push_back(current);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  EXPECT_TRUE(fs::exists(path("index")));
  EXPECT_TRUE(fs::exists(path("notes.jsonl")));

  // Closing the descriptor released the lock and no file is excepted now, so the two files spared
  // before go like the other old ones.
  pruneKept(dir_, 3, "");
  expected = {names[0], names[1], names[2]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
}

TEST_F(Kept, KeepsEachTurnInTheRecordFormatAndListsItFromTheIndex) {
  ConversationKeeper keeper(dir_, true);
  Session s = turns({{"first question", "One."}});
  s.Setup.SystemPrompt = "Be brief.";
  EXPECT_EQ(sync(keeper, s), "");
  ASSERT_EQ(files().size(), 1u);
  const std::string name = files()[0];
  EXPECT_EQ(keeper.currentFile(), name);
  EXPECT_EQ(readFile(path(name)), records(s));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path(name)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  addTurn(s, "second", "Two.");
  EXPECT_EQ(sync(keeper, s), "");
  EXPECT_EQ(readFile(path(name)), records(s));  // appended: still exactly the records of the conversation
  EXPECT_EQ(sync(keeper, s), "");               // nothing new: nothing written
  EXPECT_EQ(readFile(path(name)), records(s));

  EXPECT_TRUE(listKept(dir_, 10, name).empty());
  const std::vector<KeptSummary> listed = listKept(dir_, 10, "");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file, name);
  EXPECT_EQ(listed[0].model, "openrouter/auto");  // the model in use, which the index holds
  EXPECT_EQ(listed[0].messages, 4u);
  EXPECT_EQ(listed[0].firstPrompt, "first question");

  // A new conversation goes to a new file; the old one is no longer the current one.
  keeper.startAfresh();
  Session next = turns({{"another", "Three."}});
  EXPECT_EQ(sync(keeper, next), "");
  ASSERT_EQ(files().size(), 2u);
  EXPECT_NE(keeper.currentFile(), name);
  EXPECT_EQ(readFile(path(keeper.currentFile())), records(next));
  const std::vector<KeptSummary> others = listKept(dir_, 10, keeper.currentFile());
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].file, name);
}

TEST_F(Kept, FilesTheIndexDoesNotDescribeAreReadThemselves) {
  fs::create_directory(dir_);
  Session s = turns({{"from the file", "ok"}, {"more", "ok"}});
  makeFile("20260101-000000.jsonl", 10, records(s));
  // The index describes a file as it was before its last turn: the file is read instead.
  makeFile("20260101-000001.jsonl", 20, records(s));
  writeFile(path("index"),
            "{\"file\":\"20260101-000001.jsonl\",\"size\":1,\"written\":1,\"model\":\"openrouter/auto\","
            "\"messages\":1,\"first\":\"stale\"}\nnot json\n");
  const std::vector<KeptSummary> listed = listKept(dir_, 10, "");
  ASSERT_EQ(listed.size(), 2u);
  for (const KeptSummary& file : listed) {
    SCOPED_TRACE(file.file);
    EXPECT_EQ(file.messages, 4u);
    EXPECT_EQ(file.firstPrompt, "from the file");
  }
  EXPECT_EQ(listed[0].file, "20260101-000000.jsonl");  // newest by last write first
  // The model column is the selected model wherever the index has one, though its entry is old;
  // without an entry, the last model the records name.
  EXPECT_EQ(listed[0].model, "openai/gpt-4o");
  EXPECT_EQ(listed[1].model, "openrouter/auto");
  EXPECT_EQ(listKept(dir_, 1, "").size(), 1u);
}

// A line of the index nested too deep or too long is read as no line: the file it names is read
// instead, which shows in the model (the index holds the model in use, the file the one that
// answered; without its data file, as in a folder kept before there were data files).
TEST_F(Kept, IndexLinesTooDeepOrTooLongAreLeftOut) {
  ConversationKeeper keeper(dir_, true);
  ASSERT_EQ(sync(keeper, turns({{"question", "ok"}})), "");
  ASSERT_TRUE(fs::remove(path(keptDataName(files().at(0)))));
  const std::string line = readFile(path("index"));
  ASSERT_EQ(line.substr(0, 1), "{");
  ASSERT_EQ(listKept(dir_, 10, "").at(0).model, "openrouter/auto");
  // Inside the line's own object, so one less than the limit.
  const std::string deep = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  const struct {
    const char* name;
    std::string extra;
    std::string model;
  } cases[] = {
      {"deepest taken", "\"x\":" + deep + ",", "openrouter/auto"},
      {"too deep", "\"x\":[" + deep + "],", "openai/gpt-4o"},
      {"longest taken", "\"x\":\"" + std::string((1u << 20) - line.size() - 6, 'x') + "\",", "openrouter/auto"},
      {"too long", "\"x\":\"" + std::string((1u << 20) - line.size() - 5, 'x') + "\",", "openai/gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("index"), "{" + c.extra + line.substr(1));
    const std::vector<KeptSummary> listed = listKept(dir_, 10, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].model, c.model);
  }
}

TEST_F(Kept, ListingLinesAreCutToTheWidthWithInertControls) {
  KeptSummary a;
  a.file = "20261216-115007.jsonl";
  a.model = "openrouter/auto";
  a.messages = 12;
  a.firstPrompt = "tell me\nabout \x1b[31mred\x1b[0m things " + std::string(100, 'x');
  KeptSummary b;
  b.file = "20261215-090000-2.jsonl";
  b.model = "perplexity/sonar";
  b.messages = 2;
  b.firstPrompt = "h\xc3\xa9llo";
  KeptSummary c = b;
  c.file = "20261214-090000.jsonl";
  c.messages = 1;
  EXPECT_EQ(resumeListing({a, b, c}, 75, true),
            "1  2026-12-16 11:50:07  openrouter/auto   12 messages  tell me about ^[[31m\n"
            "2  2026-12-15 09:00:00  perplexity/sonar  2 messages   h\xc3\xa9llo\n"
            "3  2026-12-14 09:00:00  perplexity/sonar  1 message    h\xc3\xa9llo\n");
  // Not on a terminal the controls stay; line breaks are spaces everywhere.
  EXPECT_EQ(resumeListing({a}, 75, false),
            "1  2026-12-16 11:50:07  openrouter/auto  12 messages  tell me about \x1b[31mre\n");
  // A model name read from the index stays in its cell and on its line too.
  b.model = "a\nb\tc\rd";
  EXPECT_EQ(resumeListing({b}, 75, true), "1  2026-12-15 09:00:00  a b c d  2 messages  h\xc3\xa9llo\n");
}

// Not even the directory may appear when keeping is off.
TEST_F(Kept, NothingIsWrittenWhenKeepingIsOff) {
  ConversationKeeper keeper(dir_, false);
  Session s = turns({{"q", "a"}});
  EXPECT_EQ(sync(keeper, s), "");
  EXPECT_FALSE(fs::exists(dir_));
}

// Without HOME and XDG_STATE_HOME there is no folder: said once, at the first turn to keep, and
// nothing more for the rest of the run; with keeping off nothing at all.
TEST_F(Kept, NoStateFolderIsSaidOnce) {
  const std::string said =
      "error keeping the conversation: no folder for the conversations: neither "
      "XDG_STATE_HOME nor HOME is set\n";
  Session empty;
  Session s = turns({{"q", "a"}});
  {
    ConversationKeeper keeper("", true);
    EXPECT_EQ(sync(keeper, empty), "");  // nothing to keep yet
    EXPECT_EQ(sync(keeper, s), said);
    addTurn(s, "q2", "a2");
    EXPECT_EQ(sync(keeper, s), "");
  }
  {
    ConversationKeeper keeper("", true);
    LoadedSession loaded;
    Status followed = keeper.followLoaded(s, loaded);
    EXPECT_EQ(followed ? "" : "error keeping the conversation: " + followed.error().message + "\n", said);
    EXPECT_EQ(sync(keeper, s), "");
  }
  ConversationKeeper off("", false);
  EXPECT_EQ(sync(off, s), "");
}

TEST_F(Kept, AnUnwritableDirectoryIsOneLineAndTheTurnGoesWithTheNext) {
  writeFile(dir_, "a file where the directory should be");
  ConversationKeeper keeper(dir_, true);
  Session s = turns({{"q", "a"}});
  EXPECT_EQ(sync(keeper, s), "error keeping the conversation: mkdir " + dir_ + ": not a directory\n");
  fs::remove(dir_);
  addTurn(s, "q2", "a2");
  EXPECT_EQ(sync(keeper, s), "");
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(readFile(path(files()[0])), records(s));
}

// What a `kill -9` leaves in the folder is tidied when nusk next opens it: the temporary files no
// process holds go, and a kept file that ends in part of a line (a kill during an append) ends with
// its whole lines again, so that "/load-session" reads it. Files held by a running process, files
// whose trouble is not only their end, and anything nusk did not name stay as they are.
TEST_F(Kept, OpeningTheFolderTidiesWhatKilledProcessesLeft) {
  fs::create_directory(dir_);
  const std::string whole = records(turns({{"kept", "yes"}}));
  const std::string half = "{\"role\":\"user\",\"content\":\"half wri";
  const std::string badMiddle = whole + "not json\n" + half;
  makeFile("20260101-000000.jsonl", 40, whole + half);
  makeFile("20260101-000001.jsonl", 30, whole.substr(0, whole.size() - 1));  // whole, without its "\n"
  makeFile("20260101-000002.jsonl", 20, whole + half);
  makeFile("20260101-000003.jsonl", 10, badMiddle);
  const std::vector<std::string> untouched = {".new-AbC123", ".new.nusk-Held12", "index", "notes.jsonl"};
  for (const char* name : {".new.nusk-AbC123", ".index.nusk-XyZ789"}) writeFile(path(name), whole);
  for (const std::string& name : untouched) writeFile(path(name), "x");
  UniqueFd heldFile(::open(path("20260101-000002.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd heldTemporary(::open(path(".new.nusk-Held12").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(heldFile.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::flock(heldTemporary.get(), LOCK_EX | LOCK_NB), 0);

  ConversationKeeper keeper(dir_, true);
  const Status opened = keeper.openFolder();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(readFile(path("20260101-000000.jsonl")), whole + half);  // tidied only when asked
  keeper.tidyFolder();
  EXPECT_EQ(readFile(path("20260101-000000.jsonl")), whole);
  EXPECT_EQ(readFile(path("20260101-000001.jsonl")), whole);
  EXPECT_EQ(readFile(path("20260101-000002.jsonl")), whole + half);
  EXPECT_EQ(readFile(path("20260101-000003.jsonl")), badMiddle);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = untouched;
  for (int i = 0; i < 4; ++i) expected.push_back("20260101-00000" + std::to_string(i) + ".jsonl");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  Result<std::vector<sessionRecord>> loaded = readSessionRecords(path("20260101-000000.jsonl"), nullptr);
  EXPECT_TRUE(loaded) << loaded.error().message;

  ConversationKeeper off(dir_, false);  // keeping off: the folder is not touched
  makeFile("20260101-000004.jsonl", 5, whole + half);
  EXPECT_TRUE(off.openFolder());
  off.tidyFolder();
  EXPECT_EQ(readFile(path("20260101-000004.jsonl")), whole + half);
}

// A folder others could write to is never used: one error, then keeping is off.
TEST_F(Kept, AFolderOthersCanWriteToIsOneErrorAndNothingIsKept) {
  fs::create_directory(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  makeFile("20260101-000000.jsonl", 10, "{\"role\":\"user\",\"content\":\"half");
  writeFile(path(".new.nusk-AbC123"), "x");
  ConversationKeeper keeper(dir_, true);
  const Status opened = keeper.openFolder();
  ASSERT_FALSE(opened);
  keeper.tidyFolder();
  EXPECT_EQ(opened.error().message, "unsafe folder " + dir_ + ": writable by group or others");
  Session s = turns({{"q", "a"}});
  EXPECT_EQ(sync(keeper, s), "");
  EXPECT_EQ(files(), std::vector<std::string>{"20260101-000000.jsonl"});
  EXPECT_TRUE(fs::exists(path(".new.nusk-AbC123")));

  // Made by nusk in a folder that is not safe: found on the first turn, said once.
  const std::string parent = temp_.file("shared");
  fs::create_directory(parent);
  ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
  ConversationKeeper fresh(parent + "/nusk/conversations", true);
  EXPECT_TRUE(fresh.openFolder());  // nothing there yet
  EXPECT_EQ(sync(fresh, s), "error keeping the conversation: unsafe folder " + parent + "/nusk: " + parent +
                                " is writable by others and not sticky\n");
  addTurn(s, "q2", "a2");
  EXPECT_EQ(sync(fresh, s), "");
  EXPECT_TRUE(fs::is_empty(parent + "/nusk/conversations"));
}

// "/resume" brings back the model that was selected (the router), not the one that answered;
// "/load-session" of the same file keeps its rule (the model that answered last), and so does
// "/resume" of a file the index has no entry for.
TEST_F(Kept, ResumingRestoresTheSelectedModel) {
  Session kept = turns({{"q", "a"}});  // selected openrouter/auto, answered by openai/gpt-4o
  {
    ConversationKeeper keeper(dir_, true);
    ASSERT_EQ(sync(keeper, kept), "");
  }
  const std::string name = files().at(0);
  makeFile("20260101-000000.jsonl", 100, records(kept));  // not in the index

  const struct {
    std::string file;
    std::string model;
    std::string transcript;
  } cases[] = {
      {name, "openrouter/auto", "openrouter/auto> q\n\na\n\n"},
      {"20260101-000000.jsonl", "openai/gpt-4o", "openai/gpt-4o> q\n\na\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ConversationKeeper keeper(dir_, true);
    Session s;
    s.Setup.Model = "google/gemini-2.5-flash-image";
    s.Setup.ModelType = "image";
    EXPECT_EQ(resume(keeper, s, c.file), "loaded 2 messages from " + path(c.file) + "\n");
    EXPECT_EQ(s.Setup.Model, c.model);
    if (findModel(c.model)) {
      EXPECT_EQ(s.Setup.ModelType, "text");
    }
    EXPECT_EQ(s.Derived.Stats.LastModel, "openai/gpt-4o");
    EXPECT_EQ(transcriptText(s), c.transcript);
  }
  Session loaded;
  ASSERT_TRUE(loadRecordFile(loaded, path(name), ""));
  EXPECT_EQ(loaded.Setup.Model, "openai/gpt-4o");
}

// Resuming the conversation in progress (from a list shown before it began) reads it again and
// goes on in its own file, under the lock already held.
TEST_F(Kept, ResumingTheConversationInProgressGoesOnInItsFile) {
  ConversationKeeper keeper(dir_, true);
  Session s = turns({{"q", "a"}});
  ASSERT_EQ(sync(keeper, s), "");
  const std::string name = keeper.currentFile();
  Session again;
  EXPECT_EQ(resume(keeper, again, name), "loaded 2 messages from " + path(name) + "\n");
  EXPECT_EQ(keeper.currentFile(), name);
  addTurn(again, "q2", "a2");
  EXPECT_EQ(sync(keeper, again), "");
  EXPECT_EQ(files(), std::vector<std::string>{name});
  EXPECT_EQ(readFile(path(name)), records(again));
}

TEST_F(Kept, ResumingDropsACutLastLineAndGoesOnInTheSameFile) {
  fs::create_directory(dir_);
  Session earlier = turns({{"kept", "yes"}});
  const std::string name = "20260101-000000.jsonl";
  makeFile(name, 10, records(earlier) + "{\"role\":\"user\",\"content\":\"cut o");
  ConversationKeeper keeper(dir_, true);
  Session s;
  const std::string shown = resume(keeper, s, name);
  EXPECT_EQ(shown, "loaded 2 messages from " + path(name) + "\n" +
                       dim("[the last line of " + path(name) + " was cut off; it is left out]") + "\n");
  EXPECT_EQ(s.Conversation.Turns.size(), 2u);
  EXPECT_EQ(readFile(path(name)), records(earlier));  // cut before anything is appended
  EXPECT_EQ(keeper.currentFile(), name);
  addTurn(s, "next", "ok");
  EXPECT_EQ(sync(keeper, s), "");
  EXPECT_EQ(readFile(path(name)), records(s));
  EXPECT_EQ(files(), std::vector<std::string>{name});
}

TEST_F(Kept, ResumingAFileHeldElsewhereGoesOnInANewFile) {
  fs::create_directory(dir_);
  Session earlier = turns({{"kept", "yes"}});
  const std::string name = "20260101-000000.jsonl";
  makeFile(name, 10, records(earlier));
  const int other = ::open(path(name).c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  ConversationKeeper keeper(dir_, true);
  Session s;
  const std::string shown = resume(keeper, s, name);
  EXPECT_EQ(shown, "loaded 2 messages from " + path(name) + "\n" +
                       dim("[another nusk is keeping that conversation; it goes on in a new file]") + "\n");
  ASSERT_TRUE(keeper.finishCopy());
  ::close(other);
  ASSERT_EQ(files().size(), 2u);
  EXPECT_NE(keeper.currentFile(), name);
  EXPECT_EQ(readFile(path(keeper.currentFile())), records(earlier));
  EXPECT_EQ(readFile(path(name)), records(earlier));
}

// A loaded session is kept as the lines it was read from: written the way a person or another
// version wrote them, with a last line that lacks its "\n" (or, in a kept file, was cut off).
TEST_F(Kept, ALoadedSessionIsKeptAsTheLinesItWasReadFrom) {
  const std::string lenient =
      "\xEF\xBB\xBF{\"ROLE\":\"system\",\"content\":\"be brief\"}\r\n"
      "\n"
      "  {\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}],\"extra\":1}\n"
      "{\"role\":\"assistant\",\"content\":\"yo\",\"model\":\"openai/gpt-4o\",\"usage\":{\"total_tokens\":7}}";
  const struct {
    const char* name;
    std::string file;
    bool cut;  // loaded as "/resume" loads a kept file another process holds
    std::string kept;
  } cases[] = {
      {"no final line feed", lenient, false, lenient + "\n"},
      {"ends with a line feed", lenient + "\n", false, lenient + "\n"},
      {"last line cut off", lenient + "\n{\"role\":\"us", true, lenient + "\n"},
  };
  fs::create_directory(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = temp_.file("source.jsonl");
    writeFile(source, c.file);
    Session loaded;
    CutLastLine cut;
    Result<LoadedSession> read = loadRecordFile(loaded, source, "", c.cut ? &cut : nullptr);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(cut.dropped, c.cut);
    ConversationKeeper keeper(dir_, true);
    ASSERT_TRUE(keeper.followLoaded(loaded, *read));
    ASSERT_TRUE(keeper.finishCopy());
    const std::string name = keeper.currentFile();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(readFile(path(name)), c.kept);
    // The listing knows it without reading it, and it loads to the same conversation.
    const std::vector<KeptSummary> listed = listKept(dir_, 10, "");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].file, name);
    EXPECT_EQ(listed[0].messages, 2u);
    EXPECT_EQ(listed[0].firstPrompt, "hi");
    Session again;
    ASSERT_TRUE(loadRecordFile(again, path(name), ""));
    EXPECT_EQ(records(again), records(loaded));
    // The next turn goes on the end of it.
    addTurn(loaded, "next", "ok");
    EXPECT_EQ(sync(keeper, loaded), "");
    Session more = turns({{"next", "ok"}});
    EXPECT_EQ(readFile(path(name)), c.kept + *encodeRecords(more, 0, false));
    keeper.startAfresh();
    fs::remove(path(name));
  }
}

// The copy a load makes is written while the prompt is back: the load does not wait for the disk.
// The next write waits for it, goes on the end of it, and tells its failure: one line, once, and
// the conversation is then kept whole in a new file.
TEST_F(Kept, TheCopyOfALoadIsWaitedForAndItsFailureToldAtTheNextWrite) {
  fs::create_directory(dir_);
  const std::string source = temp_.file("source.jsonl");
  const Session saved = turns({{"q", "a"}, {"q2", "a2"}});
  writeFile(source, records(saved));
  Session s;
  Result<LoadedSession> read = loadRecordFile(s, source, "");
  ASSERT_TRUE(read) << read.error().message;
  ConversationKeeper first(dir_, true);
  ASSERT_TRUE(first.followLoaded(s, *read));
  // Before the next prompt, with nothing new to keep: not waited for.
  ASSERT_EQ(sync(first, s), "");
  EXPECT_EQ(first.currentFile(), "");
  addTurn(s, "next", "ok");
  ASSERT_EQ(sync(first, s), "");
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(readFile(path(files()[0])), records(s));

  // The file loaded from is cut short before the copy reads it.
  Session cut;
  read = loadRecordFile(cut, source, "");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(::truncate(source.c_str(), 10), 0);
  ConversationKeeper keeper(dir_, true);
  Status followed = keeper.followLoaded(cut, *read);
  EXPECT_TRUE(followed) << followed.error().message;
  addTurn(cut, "next", "ok");
  EXPECT_EQ(sync(keeper, cut),
            "error keeping the conversation: read " + source + ": the file is shorter than when it was read\n");
  ASSERT_FALSE(keeper.currentFile().empty());
  EXPECT_EQ(readFile(path(keeper.currentFile())), records(cut));
  addTurn(cut, "more", "yes");
  EXPECT_EQ(sync(keeper, cut), "");
  EXPECT_TRUE(keeper.finishCopy());
}

// Each process keeps the terminal it runs in beside its conversation: the entry of the index
// names it, the record file stays the records alone, and the next write from another terminal
// makes the conversation that one's.
TEST_F(Kept, TheIndexNamesTheTerminalAConversationWasLastKeptFrom) {
  Session s = turns({{"q", "a"}});
  {
    ConversationKeeper keeper(dir_, true, "34816:100:5000");
    ASSERT_EQ(sync(keeper, s), "");
  }
  const std::string name = files().at(0);
  EXPECT_EQ(readFile(path(name)), records(s));
  EXPECT_EQ(decodeKeptIndex(readFile(path("index"))).at(name).terminal, "34816:100:5000");
  EXPECT_EQ(conversationToContinue(dir_, "34816:100:5000", [](std::string_view) { return true; }), name);

  ConversationKeeper elsewhere(dir_, true, "34817:200:6000");
  Session resumed;
  ASSERT_EQ(resume(elsewhere, resumed, name), "loaded 2 messages from " + path(name) + "\n");
  addTurn(resumed, "q2", "a2");
  ASSERT_EQ(sync(elsewhere, resumed), "");
  EXPECT_EQ(decodeKeptIndex(readFile(path("index"))).at(name).terminal, "34817:200:6000");
  // Without a terminal the entry has no such field, as entries written before it was kept.
  KeptSummary plain{name, 1, 2, "m", 3, "p", ""};
  EXPECT_EQ(keptIndexLine(plain).find("terminal"), std::string::npos);
}

// What is known of a conversation besides its messages is its data file's: the index is a copy
// that can be lost, and a folder kept before there were data files is read from its index alone.
TEST_F(Kept, TheDataFileHoldsTheModelAndTerminalAndTheIndexCanBeRebuiltFromIt) {
  Session s = turns({{"q", "a"}});
  {
    ConversationKeeper keeper(dir_, true, "34816:100:5000");
    ASSERT_EQ(sync(keeper, s), "");
  }
  const std::string name = files().at(0);
  const std::string data = name.substr(0, name.size() - 6) + ".data";
  EXPECT_EQ(keptDataName(name), data);
  EXPECT_EQ(readFile(path(data)), "{\"model\":\"openrouter/auto\",\"terminal\":\"34816:100:5000\"}\n");
  EXPECT_EQ(fs::status(path(data)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto listedModel = [&] {
    const std::vector<KeptSummary> listed = listKept(dir_, 10, "");
    return listed.empty() ? std::string("none") : listed[0].model + " " + listed[0].terminal;
  };
  const auto resumedModel = [&] {
    ConversationKeeper keeper(dir_, false);
    Session resumed;
    resume(keeper, resumed, name);
    return resumed.Setup.Model;
  };
  const auto always = [](std::string_view) { return true; };
  fs::remove(path("index"));  // rebuilt from the data file
  EXPECT_EQ(listedModel(), "openrouter/auto 34816:100:5000");
  EXPECT_EQ(resumedModel(), "openrouter/auto");
  EXPECT_EQ(conversationToContinue(dir_, "34816:100:5000", always), name);

  // An old folder: the index names model and terminal, and there is no data file.
  fs::remove(path(data));
  KeptSummary old{name, 0, 0, "anthropic/claude-sonnet-4", 2, "q", "1:2:3"};
  writeFile(path("index"), keptIndexLine(old));
  EXPECT_EQ(listedModel(), "anthropic/claude-sonnet-4 1:2:3");
  EXPECT_EQ(resumedModel(), "anthropic/claude-sonnet-4");
  EXPECT_EQ(conversationToContinue(dir_, "1:2:3", always), name);

  // The data file wins over an index entry that does not describe the file as it is.
  writeFile(path(data), encodeConversationData({"openai/gpt-4o-mini", "7:8:9", "a title"}));
  EXPECT_EQ(listedModel(), "openai/gpt-4o-mini 7:8:9");
  EXPECT_EQ(resumedModel(), "openai/gpt-4o-mini");
  EXPECT_EQ(conversationToContinue(dir_, "7:8:9", always), name);
  EXPECT_EQ(listKept(dir_, 10, "").at(0).title, "a title");

  // Pruning takes the data file with its conversation; tidying removes one left without.
  writeFile(path("20200101-000000.data"), "{}\n");
  {
    ConversationKeeper keeper(dir_, true);
    ASSERT_TRUE(keeper.openFolder());
    keeper.tidyFolder();
  }
  EXPECT_FALSE(fs::exists(path("20200101-000000.data")));
  EXPECT_TRUE(fs::exists(path(data)));
  pruneKept(dir_, 0, "");
  EXPECT_FALSE(fs::exists(path(name)));
  EXPECT_FALSE(fs::exists(path(data)));
}

// With the cache on, the data file keeps the conversation's cache id and a resume gives it back;
// without it (or with an id that is not one) the resumed conversation gets an id of its own.
TEST_F(Kept, TheCacheIdGoesOnWithAResumedConversation) {
  for (const bool keeps : {true, false}) {
    SCOPED_TRACE(keeps);
    fs::remove_all(dir_);
    Session s = turns({{"q", "a"}});
    {
      ConversationKeeper keeper(dir_, true);
      keeper.setKeepsSessionId(keeps);
      ASSERT_EQ(sync(keeper, s), "");
    }
    const std::string name = files().at(0);
    EXPECT_EQ(readFile(path(keptDataName(name))),
              keeps ? "{\"model\":\"openrouter/auto\",\"session_id\":\"" + s.Conversation.SessionId + "\"}\n"
                    : "{\"model\":\"openrouter/auto\"}\n");
    ConversationKeeper keeper(dir_, true);
    Session resumed;
    const std::string before = resumed.Conversation.SessionId;
    EXPECT_EQ(resume(keeper, resumed, name), "loaded 2 messages from " + path(name) + "\n");
    if (keeps) {
      EXPECT_EQ(resumed.Conversation.SessionId, s.Conversation.SessionId);
    } else {
      EXPECT_NE(resumed.Conversation.SessionId, s.Conversation.SessionId);
      EXPECT_NE(resumed.Conversation.SessionId, before);
      EXPECT_EQ(resumed.Conversation.SessionId.size(), 32u);
    }
  }
  // What is not an id of 32 hexadecimal digits is never sent on.
  const std::string name = files().at(0);
  writeFile(path(keptDataName(name)), "{\"model\":\"m/x\",\"session_id\":\"\\\"x\"}\n");
  ConversationKeeper keeper(dir_, false);
  Session resumed;
  resume(keeper, resumed, name);
  EXPECT_EQ(resumed.Conversation.SessionId.find('"'), std::string::npos);
  EXPECT_EQ(resumed.Conversation.SessionId.size(), 32u);
}

TEST(ConversationData, ReadsWhatItWritesAndIgnoresWhatItDoesNotKnow) {
  const ConversationData data{"m/x", "1:2:3", "t \"q\"", "0123456789abcdef0123456789abcdef", {0.0125, 100, 20, 2}};
  EXPECT_EQ(decodeConversationData(encodeConversationData(data)), data);
  // A late total with a number that is not one at or above zero counts as none.
  for (const char* late : {R"({"cost":-1,"prompt_tokens":1,"completion_tokens":1,"requests":1})",
                           R"({"cost":0.1,"prompt_tokens":1.5,"completion_tokens":1,"requests":1})",
                           R"({"cost":0.1,"prompt_tokens":1,"requests":1})", R"([1])"}) {
    EXPECT_EQ(decodeConversationData(std::string("{\"late\":") + late + "}")->late, LateTotal{}) << late;
  }
  EXPECT_EQ(encodeConversationData({}), "{}\n");
  // Invalid UTF-8 reads as U+FFFD, as in records, rather than losing the whole file.
  EXPECT_EQ(decodeConversationData("{\"title\":\"a\x9b\"}"), (ConversationData{"", "", "a\xEF\xBF\xBD"}));
  EXPECT_EQ(decodeConversationData("{\"model\":\"m\",\"later\":[1,{}]}"), (ConversationData{"m", "", ""}));
  for (const char* bad : {"", "[]", "{", "\"m\"", "{\"model\":"}) {
    EXPECT_EQ(decodeConversationData(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(decodeConversationData(std::string(10000, '[') + std::string(10000, ']')), std::nullopt);
}

// "--continue": this terminal's newest; else the newest not kept from another terminal still open.
TEST_F(Kept, ContinuingTakesTheNewestOfThisTerminalElseOneNoOpenTerminalHas) {
  const std::string mine = "1:10:100", other = "2:20:200", closed = "1:11:150";
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;  // newest first, with their terminals
    std::string terminal;
    std::string chosen;
  } cases[] = {
      {"this terminal's, though another is newer",
       {{"20260103-000000.jsonl", other}, {"20260102-000000.jsonl", mine}, {"20260101-000000.jsonl", mine}},
       mine,
       "20260102-000000.jsonl"},
      {"none of this terminal's: the newest of a closed one",
       {{"20260102-000000.jsonl", other}, {"20260101-000000.jsonl", closed}},
       mine,
       "20260101-000000.jsonl"},
      {"none of this terminal's: the newest of no terminal",
       {{"20260102-000000.jsonl", other}, {"20260101-000000.jsonl", ""}},
       mine,
       "20260101-000000.jsonl"},
      {"only an open terminal's", {{"20260101-000000.jsonl", other}}, mine, ""},
      {"no terminal here",
       {{"20260103-000000.jsonl", other}, {"20260102-000000.jsonl", mine}, {"20260101-000000.jsonl", closed}},
       "",
       "20260101-000000.jsonl"},
      {"a file without an entry",
       {{"20260102-000000.jsonl", other}, {"20260101-000000.jsonl", "-"}},
       mine,
       "20260101-000000.jsonl"},
      {"nothing kept", {}, mine, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::string index;
    int age = 0;
    for (const auto& [file, terminal] : c.files) {
      makeFile(file, 10 + age++, records(turns({{"q", "a"}})));
      if (terminal == "-") continue;
      KeptSummary entry{file, 0, 0, "openrouter/auto", 2, "q", terminal};
      index += keptIndexLine(entry);
    }
    writeFile(path("index"), index);
    // Open: this terminal and the other one; the one that wrote `closed` is gone.
    const auto isOpen = [&](std::string_view terminal) { return terminal == mine || terminal == other; };
    EXPECT_EQ(conversationToContinue(dir_, c.terminal, isOpen), c.chosen);
  }
  EXPECT_EQ(conversationToContinue(temp_.file("missing"), mine, [](std::string_view) { return false; }), "");
}

}  // namespace
}  // namespace nusk
