#include "shell/outcomes.h"

#include <gtest/gtest.h>

#include <functional>

#include "term/style.h"
#include "testing/printed.h"

namespace nusk {
namespace {

using nusk::testing::printed;

// Standard output of a test is not a terminal: every line is written as it is, control characters
// included (the inert writer changes them only on a terminal).
TEST(Outcomes, ErrorLinesNotesAndTheOutcomesOfSessionFiles) {
  const Result<ConversationKeeper::Resumed> resumed =
      ConversationKeeper::Resumed{{"/k/a.jsonl", 2, "", {}},
                                  "/k/a.jsonl",
                                  true,
                                  {Error::failed("mkdir /k: not a directory"), Error::failed("stat /k/b")}};
  const struct {
    std::string_view name;
    std::function<void(Output&)> show;
    std::string want;
  } cases[] = {
      {"said", [](Output& o) { writeError(o, "HTTP 500: \x1b[31mboom"); }, "error: HTTP 500: \x1b[31mboom\n"},
      {"named", [](Output& o) { writeError(o, "opening editor: no editor", ErrorLine::WithoutColon); },
       "error opening editor: no editor\n"},
      {"note", [](Output& o) { writeNote(o, "[using previous image as reference]"); },
       dim("[using previous image as reference]") + "\n"},
      {"saved",
       [](Output& o) {
         showSaved(o, SavedSession{"d/s.txt", "d/s.jsonl", 9});
       },
       "saved d/s.txt and d/s.jsonl (9 messages)\n"},
      {"not saved", [](Output& o) { showSaved(o, Error::failed("writing d/s.txt: rename d/s.txt: is a directory")); },
       "error writing d/s.txt: rename d/s.txt: is a directory\n"},
      {"loaded with its transcript",
       [](Output& o) {
         showLoaded(o, LoadedSession{"d/s.jsonl", 1, "d/s.txt", {}});
       },
       "loaded 1 messages from d/s.jsonl (+ transcript d/s.txt)\n"},
      {"loaded, transcript rebuilt",
       [](Output& o) {
         showLoaded(o, LoadedSession{"d/s.jsonl", 0, "", {}});
       },
       "loaded 0 messages from d/s.jsonl\n"},
      {"not loaded", [](Output& o) { showLoaded(o, Error::failed("reading d/s.jsonl: line 2: bad")); },
       "error reading d/s.jsonl: line 2: bad\n"},
      {"kept", [](Output& o) { showKept(o, ok()); }, ""},
      {"not kept", [](Output& o) { showKept(o, Error::failed("mkdir /k: not a directory")); },
       "error keeping the conversation: mkdir /k: not a directory\n"},
      {"resumed", [&](Output& o) { showResumed(o, resumed); },
       "loaded 2 messages from /k/a.jsonl\n" + dim("[the last line of /k/a.jsonl was cut off; it is left out]") + "\n" +
           dim("[another nusk is keeping that conversation; it goes on in a new file]") +
           "\nerror keeping the conversation: mkdir /k: not a directory\nerror keeping the conversation: stat /k/b\n"},
      {"not resumed", [](Output& o) { showResumed(o, Error::failed("reading /k/a.jsonl: line 1: bad")); },
       "error reading /k/a.jsonl: line 1: bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(printed(c.show), c.want);
  }
}

// On a terminal every file name and message in these lines is inert: a name may hold anything
// (one Tab-completed from a cloned repository, one read from a record file).
TEST(Outcomes, NamesAndMessagesAreInertOnATerminal) {
  const std::string bad = "d/\x1b]0;t\x07\xc2\x9b\x9b";
  const std::string shown = "d/^[]0;t^GM-^[M-^[";
  const Result<ConversationKeeper::Resumed> resumed =
      ConversationKeeper::Resumed{{bad + ".jsonl", 2, "", {}}, bad + ".jsonl", false, {}};
  const struct {
    std::string_view name;
    std::function<void(Output&)> show;
    std::string want;
  } cases[] = {
      {"named", [&](Output& o) { writeError(o, "reading " + bad + ": bad", ErrorLine::WithoutColon); },
       "error reading " + shown + ": bad\n"},
      {"note", [&](Output& o) { writeNote(o, bad); }, dim(shown) + "\n"},
      {"saved",
       [&](Output& o) {
         showSaved(o, SavedSession{bad + ".txt", bad + ".jsonl", 9});
       },
       "saved " + shown + ".txt and " + shown + ".jsonl (9 messages)\n"},
      {"loaded",
       [&](Output& o) {
         showLoaded(o, LoadedSession{bad + ".jsonl", 1, bad + ".txt", {}});
       },
       "loaded 1 messages from " + shown + ".jsonl (+ transcript " + shown + ".txt)\n"},
      {"resumed", [&](Output& o) { showResumed(o, resumed); },
       "loaded 2 messages from " + shown + ".jsonl\n" +
           dim("[the last line of " + shown + ".jsonl was cut off; it is left out]") + "\n"},
      {"not kept", [&](Output& o) { showKept(o, Error::failed("mkdir " + bad)); },
       "error keeping the conversation: mkdir " + shown + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string text;
    {
      Output out(text, true);
      c.show(out);
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(Outcomes, StatisticsShowOnlyForACountedUsageWhenSwitchedOn) {
  Session session;
  session.Setup.Model = "openrouter/auto";
  ASSERT_TRUE(session.updateStats(Usage{10, 3, 13, 0.001}, "m"));
  const std::string lines = printed([&](Output& o) { showStats(o, session, true); });
  EXPECT_NE(lines.find("last:    in 10  out 3"), std::string::npos) << lines;
  EXPECT_EQ(printed([&](Output& o) { showStats(o, session, false); }), "");
  session.Setup.StatsOn = false;
  EXPECT_EQ(printed([&](Output& o) { showStats(o, session, true); }), "");
}

}  // namespace
}  // namespace nusk
