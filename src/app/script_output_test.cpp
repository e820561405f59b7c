#include "app/script_output.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

Annotation cited(std::string url, std::string title) { return Annotation{"url_citation", URLCitation{url, title}}; }

TEST(ReplyJson, EveryFieldInOrder) {
  ChatReply reply;
  reply.content = "See:\n```py\nprint(1)\n```\nand\n```\nplain <b>\n```\n\xe2\x80\xa8";
  reply.model = "openai/gpt-4o";
  reply.finishReason = "stop";
  reply.usage = Usage{12, 3, 15, 0.00042};
  reply.usage->ReasoningTokens = 0;
  reply.usage->CachedTokens = 8;
  reply.annotations = {cited("https://a.example/1", "Alpha"), cited("https://b.example/2", "")};
  EXPECT_EQ(
      replyJson(reply, "openrouter/auto", {"attached notes.txt (5 bytes)", "not found: x"}),
      R"j({"text":"See:\n```py\nprint(1)\n```\nand\n```\nplain \u003cb\u003e\n```\n\u2028",)j"
      R"j("model":"openai/gpt-4o","finish_reason":"stop",)j"
      R"j("usage":{"prompt_tokens":12,"completion_tokens":3,"cost":0.00042,"reasoning_tokens":0,"cached_tokens":8},)j"
      R"j("citations":[{"url":"https://a.example/1","title":"Alpha"},{"url":"https://b.example/2","title":""}],)j"
      R"j("artifacts":[{"language":"py","content":"print(1)"},{"language":"text","content":"plain \u003cb\u003e"}],)j"
      R"j("notes":["attached notes.txt (5 bytes)","not found: x"]})j"
      "\n");
}

TEST(ReplyJson, WhatTheReplyLeftOut) {
  ChatReply reply;  // no text, model, finish reason or usage
  EXPECT_EQ(
      replyJson(reply, "openrouter/auto", {}),
      R"j({"text":"","model":"openrouter/auto","finish_reason":null,"usage":null,"citations":[],"artifacts":[],"notes":[]})j"
      "\n");
  reply.usage = Usage{1, 2, 3, 1e-7};
  reply.usage->CachedTokens = 0;
  EXPECT_NE(replyJson(reply, "m", {})
                .find(R"j("usage":{"prompt_tokens":1,"completion_tokens":2,"cost":1e-7,"cached_tokens":0})j"),
            std::string::npos);
}

TEST(FailureJson, StatusTextAndNotesOnlyWhenThere) {
  Error refused = Error::failed(R"j(HTTP 429: {"error":"slow down"})j");
  refused.httpStatus = 429;
  const struct {
    Error error;
    std::string_view text;
    std::vector<std::string> notes;
    std::string expected;
  } cases[] = {
      {refused, "", {}, R"j({"error":{"message":"HTTP 429: {\"error\":\"slow down\"}","status":429}})j"},
      {Error::failed("stream error: busy"),
       "partial",
       {},
       R"j({"text":"partial","error":{"message":"stream error: busy"}})j"},
      {Error::failed("x"), "", {"not found: a.txt"}, R"j({"notes":["not found: a.txt"],"error":{"message":"x"}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(failureJson(c.error, c.text, c.notes), c.expected + "\n");
  }
}

TEST(SavedImageJson, PathUsageAndNotes) {
  EXPECT_EQ(savedImageJson("out dir/a.png", Usage{5, 1290, 1295, 0.039}, {"attached ref.png (3 bytes)"}),
            R"j({"saved":"out dir/a.png","usage":{"prompt_tokens":5,"completion_tokens":1290,"cost":0.039},)j"
            R"j("notes":["attached ref.png (3 bytes)"]})j"
            "\n");
  EXPECT_EQ(savedImageJson("a.png", std::nullopt, {}), R"j({"saved":"a.png","usage":null,"notes":[]})j"
                                                       "\n");
}

TEST(NumberedBlock, FromTheFirstOrFromTheLast) {
  std::vector<Artifact> blocks(3);
  blocks[0].Content = "one";
  blocks[1].Content = "two";
  blocks[2].Content = "three";
  const struct {
    long long number;
    const char* content;  // null: no such block
  } cases[] = {{1, "one"},
               {3, "three"},
               {-1, "three"},
               {-3, "one"},
               {4, nullptr},
               {-4, nullptr},
               {0, nullptr},
               {9223372036854775807LL, nullptr},
               {-9223372036854775807LL - 1, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const Artifact* got = numberedBlock(blocks, c.number);
    if (c.content == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Content, c.content);
    }
  }
  EXPECT_EQ(numberedBlock({}, -1), nullptr);
  EXPECT_EQ(missingBlockMessage(-1, 0), "no code block -1 in the reply (it has 0)");
}

}  // namespace
}  // namespace nusk
