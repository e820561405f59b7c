#include "session/session_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "session/record_line.h"
#include "sys/replace_file.h"
#include "sys/unique_fd.h"
#include "testing/temp_dir.h"
#include "testing/timestamps.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace nusk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

using testing::at;

class SessionFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return temp_.file(name); }
  static std::string read(const std::string& file) { return testing::readFile(file); }
  static void write(const std::string& file, const std::string& content) { testing::writeFile(file, content); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The outcome in the words the shell shows it in (shell/outcomes_test.cpp checks those).
  static std::string save(const Session& session, const std::string& name) {
    Result<SavedSession> saved = saveSession(session, name);
    if (!saved) return "error " + saved.error().message + "\n";
    return "saved " + saved->transcriptPath + " and " + saved->recordPath + " (" + std::to_string(saved->messages) +
           " messages)\n";
  }

  testing::TempDir temp_{"nusk-session-"};
  const std::string dir_ = temp_.path().string();
};

// A session with a system prompt and parts, two chat turns (one at a fixed offset, one in UTC), an
// image turn, a message read back from a file, and a last message without metadata.
Session sampleSession(const std::string& dir) {
  Session s;
  s.Setup.SessionDir = dir;
  s.Setup.Model = "anthropic/claude-sonnet-4.6";
  s.Transcript.Text = "anthropic/claude-sonnet-4.6> hello\n\nHi\n\n";
  s.Setup.SystemPrompt = "Be brief.";
  s.Setup.SystemParts = {ContentPart::text("notes.txt:\nx"), ContentPart::image("data:image/png;base64,iVBORw0KGgo=")};
  const sys_time<nanoseconds> utc = sys_days{2025y / 3 / 4} + 13h + 3min + 7s;
  auto add = [&](std::string role, MessageContent content, turnMeta meta = {}) {
    s.Conversation.Turns.push_back(Turn{Message{std::move(role), std::move(content)}, std::move(meta)});
  };
  add("user", std::string("hello <world> & \"you\"\nsecond line"));
  add("assistant", std::string("Hi & bye\n```py\nprint(1)\n```"),
      turnMeta{Usage{12, 34, 46, 1e-7}, "anthropic/claude-sonnet-4.6", at(utc + 250ms, -5 * 3600)});
  add("user", std::string("again"));
  add("assistant", std::string("ok"), turnMeta{Usage{1, 2, 3, 0.0001}, "openai/gpt-5.5", at(utc + 53s, 0)});
  add("user", std::string("draw a cat"));
  add("assistant",
      std::vector<ContentPart>{ContentPart::text("[generated image]"),
                               ContentPart::image("data:image/png;base64,AAAA")},
      turnMeta{Usage{5, 0, 5, 0.04}, "google/gemini-2.5-flash-image", std::nullopt});
  add("tool", JsonContent(nlohmann::json::parse(R"({"z":[2.50,true,null],"a":{"y":"\u2028","b":-0.0}})")),
      turnMeta{std::nullopt, "", at(utc + 1ns, 5 * 3600 + 30 * 60)});
  add("user", std::string("bye"));
  return s;
}

constexpr std::string_view kSampleRecords =
    R"({"role":"system","content":[{"type":"text","text":"Be brief."},{"type":"text","text":"notes.txt:\nx"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]})"
    "\n"
    R"({"role":"user","content":"hello \u003cworld\u003e \u0026 \"you\"\nsecond line"})"
    "\n"
    R"({"role":"assistant","content":"Hi \u0026 bye\n```py\nprint(1)\n```","usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46,"cost":1e-7},"model":"anthropic/claude-sonnet-4.6","time":"2025-03-04T08:03:07.25-05:00"})"
    "\n"
    R"({"role":"user","content":"again"})"
    "\n"
    R"({"role":"assistant","content":"ok","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cost":0.0001},"model":"openai/gpt-5.5","time":"2025-03-04T13:04:00Z"})"
    "\n"
    R"({"role":"user","content":"draw a cat"})"
    "\n"
    R"({"role":"assistant","content":[{"type":"text","text":"[generated image]"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}],"usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":5,"cost":0.04},"model":"google/gemini-2.5-flash-image"})"
    "\n"
    R"({"role":"tool","content":{"a":{"b":0,"y":"\u2028"},"z":[2.5,true,null]},"time":"2025-03-04T18:33:07.000000001+05:30"})"
    "\n"
    R"({"role":"user","content":"bye"})"
    "\n";

TEST_F(SessionFiles, SaveWritesTheTranscriptAndOneRecordPerMessage) {
  const Session session = sampleSession(dir_);
  EXPECT_EQ(save(session, "s"), "saved " + path("s.txt") + " and " + path("s.jsonl") + " (9 messages)\n");
  EXPECT_EQ(read(path("s.txt")), session.Transcript.Text);
  EXPECT_EQ(read(path("s.jsonl")), kSampleRecords);
  EXPECT_EQ(entries(), (std::vector<std::string>{"s.jsonl", "s.txt"}));
}

TEST_F(SessionFiles, SaveWritesTheSystemLineOnlyForASystemPrompt) {
  const struct {
    std::string prompt;
    std::vector<ContentPart> parts;
    std::string records;
    std::string count;
  } cases[] = {
      {"", {}, "", "0"},
      {"", {ContentPart::text("ignored")}, "", "0"},
      {"Be brief.", {}, "{\"role\":\"system\",\"content\":\"Be brief.\"}\n", "1"},
      {"x",
       {ContentPart::text("")},
       "{\"role\":\"system\",\"content\":[{\"type\":\"text\",\"text\":\"x\"},{\"type\":\"text\"}]}\n",
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    Session session;
    session.Setup.SessionDir = dir_;
    session.Setup.SystemPrompt = c.prompt;
    session.Setup.SystemParts = c.parts;
    EXPECT_EQ(save(session, "e"),
              "saved " + path("e.txt") + " and " + path("e.jsonl") + " (" + c.count + " messages)\n");
    EXPECT_EQ(read(path("e.jsonl")), c.records);
    EXPECT_EQ(read(path("e.txt")), "");
  }
}

TEST_F(SessionFiles, FailedSaveKeepsTheRecordFileWhole) {
  const Session session = sampleSession(dir_);
  write(path("s.jsonl"), "old records\n");
  fs::create_directory(path("s.txt"));  // the transcript cannot take its place
  EXPECT_EQ(save(session, "s"), "error writing " + path("s.txt") + ": rename " + path("s.txt") + ": is a directory\n");
  EXPECT_EQ(read(path("s.jsonl")), "old records\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"s.jsonl", "s.txt"}));

  // A record file that cannot be written leaves the transcript as it was too.
  write(path("t.txt"), "old transcript");
  fs::create_directory(path("t.jsonl"));
  EXPECT_EQ(save(session, "t"),
            "error writing " + path("t.jsonl") + ": rename " + path("t.jsonl") + ": is a directory\n");
  EXPECT_EQ(read(path("t.txt")), "old transcript");
  EXPECT_EQ(entries(), (std::vector<std::string>{"s.jsonl", "s.txt", "t.jsonl", "t.txt"}));

  // An unencodable cost stops before either file is replaced.
  Session infinite = session;
  infinite.Conversation.Turns[1].meta.Usage->Cost = HUGE_VAL;
  write(path("s.jsonl"), "old records\n");
  fs::remove(path("s.txt"));
  EXPECT_EQ(save(infinite, "s"), "error encoding message: unsupported value: +Inf\n");
  EXPECT_EQ(read(path("s.jsonl")), "old records\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"s.jsonl", "t.jsonl", "t.txt"}));
}

// A kill can come between any two steps: both files are written before either is renamed, and the
// record file (the one loading reads) is renamed first, so no old record file is ever loaded beside
// a new transcript. The folder's own events show the order of the steps.
TEST_F(SessionFiles, SaveWritesBothFilesThenRenamesTheRecordFileFirst) {
  const Session session = sampleSession(dir_);
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.isOpen());
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_MODIFY | IN_MOVED_TO), 0);
  ASSERT_EQ(save(session, "s"), "saved " + path("s.txt") + " and " + path("s.jsonl") + " (9 messages)\n");
  std::vector<std::string> steps;
  alignas(inotify_event) char events[4096];
  const ssize_t n = ::read(watch.get(), events, sizeof events);
  ASSERT_GT(n, 0);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    const std::string name = event->len ? event->name : "";
    if (event->mask & IN_MODIFY) {
      const std::string step = "written " + std::string(isTemporaryName(name, "s.txt")     ? "s.txt"
                                                        : isTemporaryName(name, "s.jsonl") ? "s.jsonl"
                                                                                           : name);
      if (steps.empty() || steps.back() != step) steps.push_back(step);
    } else if (event->mask & IN_MOVED_TO) {
      steps.push_back("renamed to " + name);
    }
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"written s.txt", "written s.jsonl", "renamed to s.jsonl", "renamed to s.txt"}));
}

// What a killed save left: the temporary files of the name being saved go, whatever else is in the
// folder (it is the user's) stays, and so does a temporary file another save is writing.
TEST_F(SessionFiles, SaveRemovesOnlyTheStaleTemporariesOfItsName) {
  const std::vector<std::string> stale = {".s.txt.nusk-AbC123", ".s.jsonl.nusk-XyZ789"};
  const std::vector<std::string> others = {".other.txt.nusk-AbC123", ".s.txt.AbC123", ".s.jsonl.tmp", "notes.txt",
                                           ".s.jsonl.nusk-Held99"};
  for (const std::string& name : stale) write(path(name), "left by a kill");
  for (const std::string& name : others) write(path(name), "not this save's");
  UniqueFd held(::open(path(".s.jsonl.nusk-Held99").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(save(sampleSession(dir_), "s"), "saved " + path("s.txt") + " and " + path("s.jsonl") + " (9 messages)\n");
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {"s.jsonl", "s.txt"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(read(path("s.jsonl")), kSampleRecords);
}

TEST_F(SessionFiles, SavingIntoAMissingDirectoryWritesNothing) {
  Session session = sampleSession(path("missing"));
  const std::string txt = path("missing/s.txt");
  EXPECT_EQ(save(session, "s"), "error writing " + txt + ": open " + txt + ": no such file or directory\n");
  EXPECT_TRUE(entries().empty());
}

TEST(SessionFilePath, JoinsAndCleansLexically) {
  const struct {
    std::string_view dir, name, want;
  } cases[] = {
      {".", "a.txt", "a.txt"},
      {"", "a.jsonl", "a.jsonl"},
      {"dir/", "a.txt", "dir/a.txt"},
      {"./x//y/../z/.", "n.txt", "x/z/n.txt"},
      {"/", "a", "/a"},
      {"/..", "a", "/a"},
      {"..", "a", "../a"},
      {"../..", "a", "../../a"},
      {"a", "../b", "b"},
      {"a", "../../b", "../b"},
      {"/tmp/s", "../x/./n.jsonl", "/tmp/x/n.jsonl"},
      {"//x///", "a.txt", "/x/a.txt"},
      {"/", "../a.txt", "/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + std::string(c.name));
    EXPECT_EQ(sessionFilePath(c.dir, c.name), c.want);
  }
}

// The records re-encoded one per line, for comparing whole results.
std::string encoded(const std::vector<sessionRecord>& records) {
  std::string text;
  for (const sessionRecord& r : records) {
    const turnMeta meta{r.Usage, r.Model, r.Time};
    EXPECT_TRUE(appendRecordLine(text, Message{r.Role, JsonContent(r.Content.value_or(nullptr))}, &meta).ok());
  }
  return text;
}

TEST_F(SessionFiles, ReadSkipsBlankLinesAndAcceptsCarriageReturns) {
  const std::string a = R"({"role":"user","content":"a"})";
  const std::string b =
      R"({"role":"assistant","content":"b","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cost":0.5},"model":"m","time":"2025-03-04T08:03:07+01:00"})";
  const std::string want = a + "\n" + b + "\n";
  const std::string files[] = {
      want,
      a + "\r\n" + b + "\r\n",
      "\n\n" + a + "\n \t \n\xc2\xa0" + b + "\xc2\x85\r\n\n",
      a + "\n" + b,  // no "\n" at the end
      a + "\r\n" + b + "\r",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    write(path("r.jsonl"), file);
    Result<std::vector<sessionRecord>> records = readSessionRecords(path("r.jsonl"));
    ASSERT_TRUE(records.ok()) << records.error().message;
    EXPECT_EQ(encoded(*records), want);
  }
  write(path("r.jsonl"), "");
  Result<std::vector<sessionRecord>> none = readSessionRecords(path("r.jsonl"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(SessionFiles, ReadNamesTheBadLineAmongTheNonBlankOnes) {
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {"{}\n\n   \nnull\n\"x\"\n{}\n", "line 3: record: expected an object, found a string"},
      {"\r\n{}\r\n42\r\n", "line 2: record: expected an object, found a number"},
      {"{\"role\":\"user\"}\n{\"role\":\n",
       "line 2: invalid JSON at byte 9: unexpected end of input; expected '[', '{', or a literal"},
      {"{}\n{\"usage\":{\"prompt_tokens\":1.5}}", "line 2: usage.prompt_tokens: expected a 64-bit integer, found 1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(path("bad.jsonl"), c.file);
    Result<std::vector<sessionRecord>> records = readSessionRecords(path("bad.jsonl"));
    ASSERT_FALSE(records.ok());
    EXPECT_EQ(records.error().message, c.error);
  }
}

TEST_F(SessionFiles, ReadReportsFilesThatCannotBeRead) {
  fs::create_directory(path("d.jsonl"));
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {path("none.jsonl"), "open " + path("none.jsonl") + ": no such file or directory"},
      {path("d.jsonl"), "read " + path("d.jsonl") + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Result<std::vector<sessionRecord>> records = readSessionRecords(c.file);
    ASSERT_FALSE(records.ok());
    EXPECT_EQ(records.error().message, c.error);
  }
}

TEST_F(SessionFiles, ReadTakesLinesFarBeyondOneMebibyte) {
  const std::string big(3'000'000, 'x');
  write(path("big.jsonl"), "{\"role\":\"user\",\"content\":\"" + big + "\"}\n{\"role\":\"assistant\"}\n");
  Result<std::vector<sessionRecord>> records = readSessionRecords(path("big.jsonl"));
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].Content, nlohmann::json(big));
  EXPECT_EQ((*records)[1].Role, "assistant");
}

TEST_F(SessionFiles, ListingGivesTheRecordFileNamesInByteOrder) {
  for (const char* name : {"b.jsonl", "a.jsonl", "a.txt", "C.JSONL", ".hidden.jsonl", "x.jsonl.bak", "Z.jsonl",
                           ".jsonl", "\xc3\xa9.jsonl"}) {
    write(path(name), "");
  }
  fs::create_directory(path("d.jsonl"));
  EXPECT_EQ(listSessionNames(dir_), (std::vector<std::string>{"", ".hidden", "Z", "a", "b", "d", "\xc3\xa9"}));
  EXPECT_TRUE(listSessionNames(path("missing")).empty());
  EXPECT_TRUE(listSessionNames(path("a.txt")).empty());
}

}  // namespace
}  // namespace nusk
