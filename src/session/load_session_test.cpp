#include "session/load_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/numbers.h"
#include "base/quote.h"
#include "session/record_line.h"
#include "session/session_files.h"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Everything loading may change, in one comparable text.
std::string describe(const Session& s) {
  std::string d = "model " + s.Setup.Model + " (" + s.Setup.ModelType + ")" +
                  (s.Setup.StatsOn ? " stats on" : " stats off") + " dir " + s.Setup.SessionDir + "\nsystem " +
                  s.Setup.SystemPrompt + "\n";
  for (const ContentPart& part : s.Setup.SystemParts) {
    JsonWriter w(d);
    writeContentPart(w, part);
    d += "\n";
  }
  const Stats& st = s.Derived.Stats;
  d += "last " + std::to_string(st.LastIn) + " " + std::to_string(st.LastOut) + " " + formatG(st.LastCost) + " " +
       std::to_string(st.LastDuration.count()) + "ns via " + st.LastModel + "\nsession " +
       std::to_string(st.SessionIn) + " " + std::to_string(st.SessionOut) + " " + formatG(st.SessionCost) + " " +
       std::to_string(st.SessionReqs) + " reqs\n";
  for (const Turn& turn : s.Conversation.Turns) EXPECT_TRUE(appendRecordLine(d, turn.message, &turn.meta).ok());
  d += std::to_string(s.Conversation.Turns.size()) + " meta\n";
  for (const Artifact& a : s.Derived.Artifacts) {
    d += "artifact " + a.Language + " " + std::to_string(a.MsgIndex) + " " + timeOfDay(a.Timestamp) + " " +
         quote(a.Content) + "\n";
  }
  return d + "transcript " + quote(transcriptText(s)) + "\n";
}

class LoadSession : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.Setup.SessionDir = dir_;
    session_.Setup.Model = "openrouter/auto";
    session_.Setup.ModelType = "text";
  }

  std::string path(const std::string& name) const { return temp_.file(name); }
  static std::string read(const std::string& file) { return testing::readFile(file); }
  static void write(const std::string& file, const std::string& content) { testing::writeFile(file, content); }
  // The outcomes in the words the shell shows them in (shell/outcomes_test.cpp checks those).
  std::string load(const std::string& name) {
    Result<LoadedSession> loaded = loadSession(session_, name);
    if (!loaded) return "error " + loaded.error().message + "\n";
    return "loaded " + std::to_string(loaded->messages) + " messages from " + loaded->recordPath +
           (loaded->transcriptPath.empty() ? "" : " (+ transcript " + loaded->transcriptPath + ")") + "\n";
  }
  std::string save(const std::string& name) {
    Result<SavedSession> saved = saveSession(session_, name);
    if (!saved) return "error " + saved.error().message + "\n";
    return "saved " + saved->transcriptPath + " and " + saved->recordPath + " (" + std::to_string(saved->messages) +
           " messages)\n";
  }

  testing::TempDir temp_{"nusk-load-"};
  const std::string dir_ = temp_.path().string();
  Session session_;
};

// A record file as this program writes it: a system line with parts, two chat turns, an image turn
// with a large image, content of other shapes read back from a file, a model on a line without usage.
std::string sampleRecords() {
  const std::string image(3'000'000, 'A');
  return R"({"role":"system","content":[{"type":"text","text":"Be brief."},{"type":"text","text":"notes.txt:\nabc"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]})"
         "\n"
         R"({"role":"user","content":"show me C"})"
         "\n"
         R"({"role":"assistant","content":"Here:\n```c\nint x;\n```\nand\n```\n  plain  \n```","usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"cost":0.001},"model":"anthropic/claude-sonnet-4.6","time":"2025-03-04T08:03:07.25-05:00"})"
         "\n"
         R"({"role":"user","content":"draw"})"
         "\n"
         R"({"role":"assistant","content":[{"text":"[generated image]","type":"text"},{"image_url":{"url":"data:image/png;base64,)" +
         image +
         R"("},"type":"image_url"}],"usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":5,"cost":0.04},"model":"google/gemini-2.5-flash-image"})"
         "\n"
         R"({"role":"tool","content":{"a":[1.5,"```sh\nls\n```"],"b":null}})"
         "\n"
         R"({"role":"assistant","content":{"n":1e+21,"note":"```py\nprint(2)\n```"}})"
         "\n"
         R"({"role":"assistant","content":"```\n\n```\n```rb\nputs 3\n```","model":"ignored/model"})"
         "\n"
         R"({"role":"user","content":null})"
         "\n";
}

TEST_F(LoadSession, RestoresTheConversationAndSavesItBackUnchanged) {
  const std::string records = sampleRecords();
  write(path("s.jsonl"), records);
  session_.Setup.StatsOn = false;
  session_.Derived.Stats.LastDuration = 5s;
  session_.Setup.SystemPrompt = "old";
  session_.Conversation.Turns.push_back(Turn{Message{"user", std::string("old")}});
  session_.Transcript.Text = "old transcript\n";

  EXPECT_EQ(load("s"), "loaded 8 messages from " + path("s.jsonl") + "\n");
  const std::string model = "google/gemini-2.5-flash-image";
  std::string want = "model " + model + " (image) stats off dir " + dir_ +
                     "\nsystem Be brief.\n"
                     R"({"type":"text","text":"notes.txt:\nabc"})"
                     "\n"
                     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}})"
                     "\n"
                     "last 5 0 0.04 0ns via " +
                     model + "\nsession 15 20 0.041 2 reqs\n";
  want += records.substr(records.find('\n') + 1);
  want +=
      "8 meta\n"
      "artifact c 1 08:03:07 \"int x;\"\n"
      "artifact text 1 08:03:07 \"plain\"\n"
      "artifact py 5 -------- \"print(2)\"\n"
      "artifact rb 6 -------- \"puts 3\"\n";
  const std::string transcript = model + "> show me C\n\n" +
                                 "Here:\n```c\nint x;\n```\nand\n```\n  plain  \n```\n\n" +    //
                                 model + "> draw\n\n" +                                        //
                                 "[generated image]\n[generated image]\n\n" +                  //
                                 "[tool] {\"a\":[1.5,\"```sh\\nls\\n```\"],\"b\":null}\n\n" +  //
                                 "{\"n\":1e+21,\"note\":\"```py\\nprint(2)\\n```\"}\n\n" +     //
                                 "```\n\n```\n```rb\nputs 3\n```\n\n" +                        //
                                 model + "> \n\n";
  want += "transcript " + quote(transcript) + "\n";
  EXPECT_EQ(describe(session_), want);

  EXPECT_EQ(save("copy"), "saved " + path("copy.txt") + " and " + path("copy.jsonl") + " (9 messages)\n");
  EXPECT_EQ(read(path("copy.jsonl")), records);
  EXPECT_EQ(read(path("copy.txt")), transcript);
}

// Any RFC 3339 time of years 0000 to 9999 loads: one that the clock of the program cannot hold is
// shown by the clock it was written with and saved back as it was read.
TEST_F(LoadSession, KeepsTimesOfEveryYear) {
  const struct {
    std::string time;
    std::string clock;
    std::string saved;
  } cases[] = {
      {"1500-01-01T00:00:00Z", "00:00:00", "1500-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "23:59:59", "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00+01:00", "00:00:00", "0001-01-01T00:00:00+01:00"},
      {"0000-02-29t12:30:45.1234567891z", "12:30:45", "0000-02-29t12:30:45.1234567891z"},
      {"2024-01-01T10:00:00.1234567891+02:00", "10:00:00", "2024-01-01T10:00:00.123456789+02:00"},
      {"2024-01-01T10:00:00.500000000000Z", "10:00:00", "2024-01-01T10:00:00.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    const std::string line = R"({"role":"assistant","content":"```sh\nls\n```","time":")";
    write(path("t.jsonl"), line + c.time + "\"}\n");
    ASSERT_EQ(load("t"), "loaded 1 messages from " + path("t.jsonl") + "\n");
    ASSERT_EQ(session_.Derived.Artifacts.size(), 1u);
    EXPECT_EQ(timeOfDay(session_.Derived.Artifacts[0].Timestamp), c.clock);
    EXPECT_EQ(save("t2"), "saved " + path("t2.txt") + " and " + path("t2.jsonl") + " (1 messages)\n");
    EXPECT_EQ(read(path("t2.jsonl")), line + c.saved + "\"}\n");
  }
}

TEST_F(LoadSession, TakesTheTranscriptFromTheTextFile) {
  write(path("s.jsonl"), R"({"role":"user","content":"hi"})"
                         "\n");
  write(path("s.txt"), "as saved\r\n\xff\n");
  EXPECT_EQ(load("s"), "loaded 1 messages from " + path("s.jsonl") + " (+ transcript " + path("s.txt") + ")\n");
  EXPECT_EQ(session_.Transcript.Text, "as saved\r\n\xff\n");

  // An empty record file clears the conversation but keeps the model.
  write(path("s.jsonl"), sampleRecords());
  EXPECT_EQ(load("s"), "loaded 8 messages from " + path("s.jsonl") + " (+ transcript " + path("s.txt") + ")\n");
  write(path("s.jsonl"), "");
  EXPECT_EQ(load("s"), "loaded 0 messages from " + path("s.jsonl") + " (+ transcript " + path("s.txt") + ")\n");
  EXPECT_EQ(describe(session_), "model google/gemini-2.5-flash-image (image) stats on dir " + dir_ +
                                    "\nsystem \nlast 0 0 0 0ns via \nsession 0 0 0 0 reqs\n0 meta\n"
                                    "transcript \"as saved\\r\\n\\xff\\n\"\n");
}

TEST_F(LoadSession, TakesTheModelOfTheLastRecordWithUsageAndAModel) {
  const std::string usage = R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2,"cost":0})";
  const struct {
    std::string records;
    std::string startModel, startType;
    std::string wantModel, wantType, wantLastModel;
  } cases[] = {
      {R"({"role":"assistant","content":"a",)" + usage + R"(,"model":"google/gemini-2.5-flash-image"})",
       "openrouter/auto", "text", "google/gemini-2.5-flash-image", "image", "google/gemini-2.5-flash-image"},
      {R"({"role":"assistant","content":"a",)" + usage +
           R"(,"model":"openai/gpt-5.5"})"
           "\n" +
           R"({"role":"assistant","content":"b",)" + usage + "}\n" +
           R"({"role":"assistant","content":"c","model":"perplexity/sonar"})",
       "google/gemini-2.5-flash-image", "image", "openai/gpt-5.5", "text", "openai/gpt-5.5"},
      {R"({"role":"assistant","content":"a",)" + usage + R"(,"model":"vendor/unlisted"})", "openrouter/auto", "text",
       "vendor/unlisted", "text", "vendor/unlisted"},
      {R"({"role":"assistant","content":"a","model":"openai/gpt-5.5"})", "perplexity/sonar", "text", "perplexity/sonar",
       "text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    write(path("m.jsonl"), c.records);
    session_.Setup.Model = c.startModel;
    session_.Setup.ModelType = c.startType;
    (void)load("m");
    EXPECT_EQ(session_.Setup.Model, c.wantModel);
    EXPECT_EQ(session_.Setup.ModelType, c.wantType);
    EXPECT_EQ(session_.Derived.Stats.LastModel, c.wantLastModel);
  }
}

TEST_F(LoadSession, FailureLeavesTheSessionAsItWas) {
  write(path("s.jsonl"), sampleRecords());
  (void)load("s");
  const std::string before = describe(session_);
  write(path("bad.jsonl"), R"({"role":"user","content":"fine"})"
                           "\n\n"
                           R"({"role":"assistant","time":"now"})"
                           "\n");
  EXPECT_EQ(load("bad"), "error reading " + path("bad.jsonl") + ": line 2: time: not an RFC 3339 time: \"now\"\n");
  EXPECT_EQ(describe(session_), before);
  EXPECT_EQ(load("none"),
            "error reading " + path("none.jsonl") + ": open " + path("none.jsonl") + ": no such file or directory\n");
  EXPECT_EQ(describe(session_), before);
  // Loading the same file again gives the same state.
  (void)load("s");
  EXPECT_EQ(describe(session_), before);
}

TEST_F(LoadSession, KeepsDeeplyNestedContent) {
  const std::string depth(9998, '[');
  const std::string records =
      R"({"role":"assistant","content":[)" + depth + R"("```c\nx\n```")" + std::string(9998, ']') + "]}\n";
  write(path("deep.jsonl"), records);
  EXPECT_EQ(load("deep"), "loaded 1 messages from " + path("deep.jsonl") + "\n");
  ASSERT_EQ(session_.Derived.Artifacts.size(), 1u);
  EXPECT_EQ(session_.Derived.Artifacts[0].Content, "x");
  (void)save("copy");
  EXPECT_EQ(read(path("copy.jsonl")), records);
}

TEST(ExtractSystemContent, TakesThePromptFromTheFirstTextElement) {
  const struct {
    std::string content;
    std::string prompt;
    std::string parts;  // as written to a record file
  } cases[] = {
      {R"("Be brief.")", "Be brief.", ""},
      {R"([{"text":"p","type":"text"},{"text":"f:\nx","type":"text"},{"image_url":{"url":"u"},"type":"image_url"}])",
       "p", R"({"type":"text","text":"f:\nx"}{"type":"image_url","image_url":{"url":"u"}})"},
      {R"([{"type":"image_url","image_url":{"url":"u"}},{"type":"text"},{"type":"text","text":5},{"type":"text","text":"t"}])",
       "", R"({"type":"image_url","image_url":{"url":"u"}}{"type":"text"}{"type":"text","text":"t"})"},
      {R"(["x",5,null,[{"type":"text","text":"n"}],{"type":"TEXT","text":"n"},{"type":["text"],"text":"n"},)"
       R"({"text":"n"},{"type":"image_url"},{"type":"image_url","image_url":"u"},)"
       R"({"type":"image_url","image_url":{"url":""}},{"type":"image_url","image_url":{"url":7}},{"type":"text","text":"p"}])",
       "p", ""},
      {"[]", "", ""},
      {"null", "", ""},
      {"42", "", ""},
      {R"({"type":"text","text":"p"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const SystemContent got = extractSystemContent(json::parse(c.content));
    EXPECT_EQ(got.Prompt, c.prompt);
    std::string parts;
    JsonWriter w(parts);
    for (const ContentPart& part : got.Parts) writeContentPart(w, part);
    EXPECT_EQ(parts, c.parts);
  }
}

TEST(MessageDisplayContent, ShowsTextsAndImagesOfLists) {
  const struct {
    MessageContent content;
    std::string want;
  } cases[] = {
      {std::string("plain\ntext"), "plain\ntext"},
      {JsonContent(json("generic string")), "generic string"},
      {JsonContent(json::parse(R"([{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}])")),
       "a\n[generated image]\nb"},
      {JsonContent(
           json::parse(R"([{"type":"text","text":""},{"type":"text","text":1},"x",{"type":"other","text":"y"}])")),
       "[generated image]"},
      {JsonContent(json::array()), "[generated image]"},
      {std::vector<ContentPart>{ContentPart::text("[generated image]"), ContentPart::image("data:")},
       "[generated image]\n[generated image]"},
      {std::vector<ContentPart>{ContentPart::text("")}, "[generated image]"},
      {JsonContent(json(nullptr)), ""},
      {JsonContent(json(2.5)), "2.5"},
      {JsonContent(json::parse(R"({"b":"<\n>","a":true})")), R"({"a":true,"b":"\u003c\n\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(messageDisplayContent(c.content), c.want);
  }
}

TEST(TranscriptText, RendersTheLoadedMessagesByTheirRoleThenWhatCameAfter) {
  Session s;
  s.Setup.Model = "now";
  s.Transcript.LoadedModel = "m";
  s.Transcript.Text = "now> later\n\n";
  s.Conversation.Turns = {Turn{Message{"user", std::string("hi")}},
                          Turn{Message{"assistant", std::string("hello")}},
                          Turn{Message{"system", std::string("late")}},
                          Turn{Message{"tool", JsonContent(json::parse(R"([{"type":"text","text":"out"}])"))}},
                          Turn{Message{"assistant", std::vector<ContentPart>{ContentPart::image("data:")}}},
                          Turn{Message{"user", std::string("later")}}};
  s.Transcript.LoadedTurns = 5;
  EXPECT_EQ(transcriptText(s), "m> hi\n\nhello\n\n[system] late\n\n[tool] out\n\n[generated image]\n\nnow> later\n\n");
  s.Transcript.LoadedTurns = 0;
  EXPECT_EQ(transcriptText(s), "now> later\n\n");
}

}  // namespace
}  // namespace nusk
