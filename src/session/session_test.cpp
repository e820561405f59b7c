#include "session/session.h"

#include <gtest/gtest.h>

#include "session/stats.h"
#include "testing/printed.h"

#include <cstdio>
#include <functional>

namespace nusk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSonnet = "anthropic/claude-sonnet-4.6";

using nusk::testing::printed;

// The statistics after a turn, printed as the shell prints them (shell/outcomes.cpp): when the turn
// counted a usage and they are switched on.
void shown(Output& out, const Session& session, bool counted) {
  if (counted && session.Setup.StatsOn) printStats(out, session);
}

Timestamp fixedTime() {
  Timestamp t;
  t.time = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 13h + 3min + 7s;
  t.utcOffsetSeconds = -18000;
  t.isZero = false;
  return t;
}

Session newSession(std::string_view model) {
  Session s;
  s.Setup.Model = model;
  s.Setup.ModelType = "text";
  return s;
}

std::vector<std::string> roles(const Session& s) {
  std::vector<std::string> result;
  for (const Turn& t : s.Conversation.Turns) result.push_back(t.message.Role);
  return result;
}

std::string textOf(const Message& m) {
  const std::string* text = std::get_if<std::string>(&m.Content);
  return text ? *text : "<not a string>";
}

void expectSameUsage(const std::optional<Usage>& got, const Usage& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PromptTokens, want.PromptTokens);
  EXPECT_EQ(got->CompletionTokens, want.CompletionTokens);
  EXPECT_EQ(got->TotalTokens, want.TotalTokens);
  EXPECT_EQ(got->Cost, want.Cost);
}

void expectEmptyMeta(const turnMeta& m) {
  EXPECT_FALSE(m.Usage.has_value());
  EXPECT_EQ(m.Model, "");
  EXPECT_FALSE(m.Time.has_value());
}

TEST(RecordTurn, CompletedTurnWithUsageAndCitations) {
  Session s = newSession(kSonnet);
  const Timestamp started = fixedTime();
  const Usage usage{1234, 56, 1290, 0.0123};
  const std::vector<Annotation> citations = {{"url_citation", {"https://a.example/", "Page A"}},
                                             {"url_citation", {"https://b.example/", ""}}};
  const std::string reply = "Try this:\n```py\n  print(1)\n```\nor ```\n\n```";
  const std::string out = printed([&](Output& o) {
    shown(o, s,
          s.recordTurn({"stored prompt\nfile text", "typed @notes.txt", reply, false, usage, citations,
                        "anthropic/claude-sonnet-4.6-20260101", started, 1500ms}));
  });

  EXPECT_EQ(roles(s), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(textOf(s.Conversation.Turns[0].message), "stored prompt\nfile text");
  EXPECT_EQ(textOf(s.Conversation.Turns[1].message), reply);
  ASSERT_EQ(s.Conversation.Turns.size(), 2u);
  expectEmptyMeta(s.Conversation.Turns[0].meta);
  expectSameUsage(s.Conversation.Turns[1].meta.Usage, usage);
  EXPECT_EQ(s.Conversation.Turns[1].meta.Model, "anthropic/claude-sonnet-4.6-20260101");
  ASSERT_TRUE(s.Conversation.Turns[1].meta.Time.has_value());
  EXPECT_EQ(s.Conversation.Turns[1].meta.Time->time, started.time);
  EXPECT_EQ(s.Conversation.Turns[1].meta.Time->utcOffsetSeconds, started.utcOffsetSeconds);

  ASSERT_EQ(s.Derived.Artifacts.size(), 1u);
  EXPECT_EQ(s.Derived.Artifacts[0].Language, "py");
  EXPECT_EQ(s.Derived.Artifacts[0].Content, "print(1)");
  EXPECT_EQ(s.Derived.Artifacts[0].MsgIndex, 1);
  EXPECT_EQ(s.Derived.Artifacts[0].Timestamp.time, started.time);

  EXPECT_EQ(s.Derived.Stats.LastDuration, 1500ms);
  EXPECT_EQ(s.Derived.Stats.LastModel, "anthropic/claude-sonnet-4.6-20260101");

  const std::string last = "last:    in 1,234  out 56  $0.0123  1.5s";
  const std::string session = "session: in 1,234  out 56  $0.0123  1 reqs  ctx 1,290/1,000,000 (0%)";
  EXPECT_EQ(out, "\x1b[2m" + last + "\n" + session + "\x1b[0m\n");
  // The header names the session's model, not the reported one.
  EXPECT_EQ(s.Transcript.Text, "anthropic/claude-sonnet-4.6> typed @notes.txt\n\n" + reply +
                                   "\n"
                                   "\n[1] Page A - https://a.example/\n[2] https://b.example/\n"
                                   "\n" +
                                   last + "\n" + session + "\n\n");
}

TEST(RecordTurn, TranscriptAndMessagesForEachOutcome) {
  const std::string header = "anthropic/claude-sonnet-4.6> hi there\n\n";
  const std::string last = "last:    in 10  out 3  $0.0010  0.7s";
  const std::string session = "session: in 10  out 3  $0.0010  1 reqs  ctx 13/1,000,000 (0%)";
  const std::string dimmedStats = "\x1b[2m" + last + "\n" + session + "\x1b[0m\n";
  const Usage usage{10, 3, 13, 0.001};
  const struct {
    std::string_view name;
    std::string reply;
    bool cancelled;
    std::optional<Usage> usage;
    bool statsOn;
    std::vector<std::string> roles;
    std::string transcript;
    std::string printed;
  } cases[] = {
      {"reply without usage", "Hello.", false, std::nullopt, true, {"user", "assistant"}, header + "Hello.\n\n", ""},
      {"no reply", "", false, std::nullopt, true, {"user"}, header + "\n", ""},
      {"cancelled before any text", "", true, std::nullopt, true, {"user"}, header + "[cancelled]\n\n", ""},
      {"cancelled after some text",
       "Hel",
       true,
       std::nullopt,
       true,
       {"user", "assistant"},
       header + "Hel\n[cancelled]\n\n",
       ""},
      {"statistics off",
       "Hello.",
       false,
       usage,
       false,
       {"user", "assistant"},
       header + "Hello.\n\n" + last + "\n" + session + "\n\n",
       ""},
      {"usage without a reply",
       "",
       false,
       usage,
       true,
       {"user"},
       header + "\n" + last + "\n" + session + "\n\n",
       dimmedStats},
      {"cancelled with usage",
       "Hel",
       true,
       usage,
       true,
       {"user", "assistant"},
       header + "Hel\n[cancelled]\n\n" + last + "\n" + session + "\n\n",
       dimmedStats},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Session s = newSession(kSonnet);
    s.Setup.StatsOn = c.statsOn;
    const std::string out = printed([&](Output& o) {
      shown(o, s, s.recordTurn({"hi there", "hi there", c.reply, c.cancelled, c.usage, {}, "", fixedTime(), 700ms}));
    });
    EXPECT_EQ(roles(s), c.roles);
    EXPECT_EQ(s.Transcript.Text, c.transcript);
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(s.Derived.Stats.SessionReqs, c.usage ? 1 : 0);
  }
}

TEST(RecordTurn, TurnsAccumulateInOrder) {
  Session s = newSession(kSonnet);
  const Timestamp started = fixedTime();
  const std::string out = printed([&](Output& o) {
    shown(o, s,
          s.recordTurn({"one", "one", "```sh\nls\n```", false, Usage{100, 10, 110, 0.25}, {}, "m1", started, 2s}));
    shown(o, s, s.recordTurn({"two", "two", "", false, Usage{200, 0, 200, 0.5}, {}, "m2", started, 3s}));
    // No usage: counters and duration stay, the reported model is still noted.
    shown(o, s,
          s.recordTurn({"three", "three", "```\nx\n```\n```go\ny\n```", true, std::nullopt, {}, "m3", started, 9s}));
    // An empty reported model keeps the last one.
    shown(o, s, s.recordTurn({"four", "four", "", false, std::nullopt, {}, "", started, 9s}));
  });

  EXPECT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "user", "user", "assistant", "user"}));
  ASSERT_EQ(s.Conversation.Turns.size(), 6u);
  for (std::size_t i : {0u, 2u, 3u, 5u}) expectEmptyMeta(s.Conversation.Turns[i].meta);
  EXPECT_EQ(s.Conversation.Turns[4].meta.Model, "m3");
  EXPECT_FALSE(s.Conversation.Turns[4].meta.Usage.has_value());

  std::vector<std::pair<std::string, std::int64_t>> artifacts;
  for (const Artifact& a : s.Derived.Artifacts) artifacts.emplace_back(a.Content, a.MsgIndex);
  EXPECT_EQ(artifacts, (std::vector<std::pair<std::string, std::int64_t>>{{"ls", 1}, {"x", 4}, {"y", 4}}));

  EXPECT_EQ(s.Derived.Stats.LastIn, 200);
  EXPECT_EQ(s.Derived.Stats.LastOut, 0);
  EXPECT_EQ(s.Derived.Stats.LastCost, 0.5);
  EXPECT_EQ(s.Derived.Stats.LastDuration, 3s);
  EXPECT_EQ(s.Derived.Stats.LastModel, "m3");
  EXPECT_EQ(s.Derived.Stats.SessionIn, 300);
  EXPECT_EQ(s.Derived.Stats.SessionOut, 10);
  EXPECT_EQ(s.Derived.Stats.SessionCost, 0.75);
  EXPECT_EQ(s.Derived.Stats.SessionReqs, 2);
  EXPECT_EQ(out,
            "\x1b[2mlast:    in 100  out 10  $0.2500  2.0s\n"
            "session: in 100  out 10  $0.2500  1 reqs  ctx 110/1,000,000 (0%)\x1b[0m\n"
            "\x1b[2mlast:    in 200  out 0  $0.5000  3.0s\n"
            "session: in 300  out 10  $0.7500  2 reqs  ctx 310/1,000,000 (0%)\x1b[0m\n");
}

TEST(RecordImageTurn, StoresThePartsAndKeepsTheChatDuration) {
  Session s = newSession("google/gemini-2.5-flash-image");
  s.Setup.ModelType = "image";
  s.Derived.Stats.LastDuration = 2500ms;
  const std::vector<ContentPart> parts = {ContentPart::text("[generated image]"),
                                          ContentPart::image("data:image/png;base64,iVBORw0KGgo=")};
  const std::string out = printed([&](Output& o) {
    shown(o, s,
          s.recordImageTurn("draw ```py\nx\n``` as a cat", "draw @ref.png", parts, Usage{1000, 1290, 2290, 0.039},
                            "google/gemini-2.5-flash-image"));
    shown(o, s, s.recordImageTurn("again", "again", parts, std::nullopt, "google/gemini-2.5-flash-image"));
  });

  EXPECT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  EXPECT_EQ(textOf(s.Conversation.Turns[0].message), "draw ```py\nx\n``` as a cat");
  const auto* stored = std::get_if<std::vector<ContentPart>>(&s.Conversation.Turns[1].message.Content);
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].Type, "text");
  EXPECT_EQ((*stored)[0].Text, "[generated image]");
  EXPECT_EQ((*stored)[1].Type, "image_url");
  ASSERT_TRUE((*stored)[1].ImageURL.has_value());
  EXPECT_EQ((*stored)[1].ImageURL->URL, "data:image/png;base64,iVBORw0KGgo=");
  ASSERT_EQ(s.Conversation.Turns.size(), 4u);
  expectEmptyMeta(s.Conversation.Turns[0].meta);
  expectSameUsage(s.Conversation.Turns[1].meta.Usage, Usage{1000, 1290, 2290, 0.039});
  EXPECT_EQ(s.Conversation.Turns[1].meta.Model, "google/gemini-2.5-flash-image");
  EXPECT_FALSE(s.Conversation.Turns[1].meta.Time.has_value());
  EXPECT_FALSE(s.Conversation.Turns[3].meta.Usage.has_value());
  EXPECT_TRUE(s.Derived.Artifacts.empty());
  EXPECT_EQ(s.Derived.Stats.LastDuration, 2500ms);

  const std::string last = "last:    in 1,000  out 1,290  $0.0390  2.5s";
  const std::string session = "session: in 1,000  out 1,290  $0.0390  1 reqs  ctx 2,290/33,000 (7%)";
  EXPECT_EQ(out, "\x1b[2m" + last + "\n" + session + "\x1b[0m\n");
  EXPECT_EQ(s.Transcript.Text, "google/gemini-2.5-flash-image> draw @ref.png\n\n[generated image]\n\n" + last + "\n" +
                                   session +
                                   "\n\n"
                                   "google/gemini-2.5-flash-image> again\n\n[generated image]\n\n");
}

}  // namespace
}  // namespace nusk
