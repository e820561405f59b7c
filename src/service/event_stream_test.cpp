#include "service/event_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_depth.h"

namespace nusk {
namespace {

struct Decoded {
  std::vector<std::string> calls;  // "first" and the text pieces, in order
  ChatReply reply;
  std::optional<Error> error;
  bool stoppedEarly = false;
};

// Feeds `body` in pieces of `step` bytes (0: whole) and records what the decoder hands on.
Decoded decode(std::string_view body, std::size_t step = 0) {
  Decoded d;
  EventStreamDecoder decoder([&] { d.calls.push_back("first"); },
                             [&](std::string_view piece) { d.calls.emplace_back(piece); });
  if (step == 0) step = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += step) {
    if (!decoder.feed(body.substr(i, step))) {
      d.stoppedEarly = true;
      break;
    }
  }
  if (!d.stoppedEarly) decoder.finish();
  d.reply = decoder.reply();
  d.error = decoder.error();
  return d;
}

std::string event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

const std::string kTypicalStream =
    ": OPENROUTER PROCESSING\n\n" +
    event(R"({"choices":[{"delta":{"content":null,"role":"assistant"}}],"model":"openai/gpt-4"})") +
    event(R"({"choices":[{"delta":{"content":"Hel"}}],"model":"openai/gpt-4"})") +
    event(R"({"choices":[{"delta":{"content":"lo \u00e9"}}],"model":""})") +
    event(R"({"choices":[{"delta":{"content":""}}]})") + "event: message\nid: 7\nretry: 10\ndata:{}\r\n" +
    event(
        R"({"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":194,"completion_tokens":2,"total_tokens":196,"cost":0.95,"cost_details":{"upstream_inference_cost":19}}})") +
    "data: [DONE]\n\n" + event(R"({"choices":[{"delta":{"content":"after done"}}]})");

TEST(EventStream, DecodesTheSameWaySplitAtEveryByte) {
  for (std::size_t step : {0, 1, 2, 3, 7, 64}) {
    SCOPED_TRACE(step);
    Decoded d = decode(kTypicalStream, step);
    EXPECT_EQ(d.calls, (std::vector<std::string>{"first", "Hel", "lo \xc3\xa9"}));
    EXPECT_EQ(d.reply.content, "Hello \xc3\xa9");
    EXPECT_EQ(d.reply.model, "openai/gpt-4");
    ASSERT_TRUE(d.reply.usage);
    EXPECT_EQ(d.reply.usage->PromptTokens, 194);
    EXPECT_EQ(d.reply.usage->CompletionTokens, 2);
    EXPECT_EQ(d.reply.usage->TotalTokens, 196);
    EXPECT_EQ(d.reply.usage->Cost, 0.95);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.stoppedEarly);  // "[DONE]" ends the reading
  }
}

TEST(EventStream, SkipsLinesThatDoNotDecode) {
  const std::string body = event(R"({"choices":[{"delta":{"content":"a"}}]})") +
                           event(R"({"choices":[{"delta":{"content":5}}]})") +    // wrong type: whole line skipped
                           event(R"({"choices":{"delta":{"content":"obj"}}})") +  // choices as an object
                           event(R"({"choices":[{"delta":{"content":"x"}}],"model":7})") +  // wrong type elsewhere
                           event(R"({"usage":{"prompt_tokens":"12"}})") +                   // usage with a string
                           event(R"({"usage":{"prompt_tokens":1.5}})") +                    // not an integer
                           "data: {\"choices\":[{\"delta\":\n" +
                           "data: {\"content\":\"split\"}}]}\n" +  // not reassembled
                           event("[1,2]") + event("not json") + event("null") +
                           "data: [DONE] \n" +  // not exactly [DONE]: skipped, the stream goes on
                           event(R"({"choices":[null,{"delta":null},{"delta":{"content":"b"}}]})");
  Decoded d = decode(body);
  EXPECT_EQ(d.reply.content, "ab");
  EXPECT_FALSE(d.reply.usage);
  EXPECT_FALSE(d.error);
}

TEST(EventStream, InvalidUtf8InsideStringsBecomesReplacementCharacters) {
  Decoded d =
      decode(event("{\"choices\":[{\"delta\":{\"content\":\"a\xff\xfe"
                   "b\"}}]}"));
  EXPECT_EQ(d.reply.content,
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
}

TEST(EventStream, CitationsAreDistinctByURLInOrderOfArrival) {
  const std::string body =
      event(R"({"choices":[{"delta":{"annotations":[)"
            R"({"type":"url_citation","url_citation":{"url":"https://a","title":"A"}},)"
            R"({"type":"url_citation","url_citation":{"url":"https://b"}},)"
            R"({"type":"url_citation","url_citation":{"url":"https://a","title":"A again"}},)"
            R"({"type":"url_citation","url_citation":{"url":"","title":"empty"}},)"
            R"({"type":"file","url_citation":{"url":"https://c"}}]}}]})") +
      event(
          R"({"choices":[{"delta":{"content":"x","annotations":[{"type":"url_citation","url_citation":{"url":"https://d","title":"D"}}]}}]})");
  Decoded d = decode(body);
  ASSERT_EQ(d.reply.annotations.size(), 3u);
  EXPECT_EQ(d.reply.annotations[0].Citation.URL, "https://a");
  EXPECT_EQ(d.reply.annotations[0].Citation.Title, "A");
  EXPECT_EQ(d.reply.annotations[1].Citation.URL, "https://b");
  EXPECT_EQ(d.reply.annotations[1].Citation.Title, "");
  EXPECT_EQ(d.reply.annotations[2].Citation.URL, "https://d");
}

// A file annotation is the service's parse of an attached PDF: kept as its JSON text, once, to be
// sent back, and never a citation.
TEST(EventStream, FileAnnotationsAreKeptApartFromCitations) {
  const std::string file = R"({"hash":"ab12","name":"paper.pdf","content":[{"type":"text","text":"Title\n"}]})";
  const std::string body =
      event(R"({"choices":[{"delta":{"content":"ok","annotations":[{"type":"file","file":)" + file + "}]}}]}") +
      event(R"({"choices":[{"delta":{"annotations":[{"type":"file","file":)" + file +
            R"(},{"type":"file","file":null},{"type":"url_citation","url_citation":{"url":"https://a"}}]}}]})");
  for (std::size_t step : {0, 1, 5}) {
    SCOPED_TRACE(step);
    Decoded d = decode(body, step);
    EXPECT_EQ(d.reply.fileAnnotations, std::vector<std::string>{file});
    ASSERT_EQ(d.reply.annotations.size(), 1u);
    EXPECT_EQ(d.reply.annotations[0].Citation.URL, "https://a");
  }
}

TEST(EventStream, LaterUsageWinsAndEmptyModelKeepsTheEarlierOne) {
  Decoded d = decode(event(R"({"model":"m1","usage":{"prompt_tokens":1}})") +
                     event(R"({"model":"","usage":{"prompt_tokens":2,"cost":1e-7}})"));
  EXPECT_EQ(d.reply.model, "m1");
  ASSERT_TRUE(d.reply.usage);
  EXPECT_EQ(d.reply.usage->PromptTokens, 2);
  EXPECT_EQ(d.reply.usage->Cost, 1e-7);
}

TEST(EventStream, AnErrorEventEndsTheStreamAfterItsText) {
  const struct {
    std::string errorJson;
    std::string message;
  } cases[] = {
      {R"({"code":"server_error","message":"Provider disconnected unexpectedly"})",
       "stream error: Provider disconnected unexpectedly"},
      {R"({"code":429,"message":"Rate limit exceeded","metadata":{"error_type":"rate_limit_exceeded"}})",
       "stream error: Rate limit exceeded"},
      {R"({"message":5,"code":502})", R"(stream error: {"code":502,"message":5})"},
      {R"("plain")", R"(stream error: "plain")"},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
       "stream error: " + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), "stream error: nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    Decoded d = decode(
        event(R"({"choices":[{"delta":{"content":"partial"}}]})") +
        event(R"({"choices":[{"delta":{"content":" tail"},"finish_reason":"error"}],"error":)" + c.errorJson + "}") +
        event(R"({"choices":[{"delta":{"content":"never"}}]})"));
    EXPECT_EQ(d.reply.content, "partial tail");
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->message, c.message);
    EXPECT_TRUE(d.stoppedEarly);
  }
}

// The limit is the record line's (256 MiB), so that an event holding a generated picture (about
// 2 MB) is read.
TEST(EventStream, LineLengthLimitIsTheRecordLines) {
  EXPECT_EQ(kMaxEventLineBytes, std::size_t{256} << 20);
  const std::string picture =
      R"(data: {"choices":[{"delta":{"content":"","images":[{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
      std::string(3 << 20, 'A') + R"("}}]}}]})";
  Decoded image = decode(event(R"({"choices":[{"delta":{"content":"Here: "}}]})") + picture + "\n\n" +
                             event(R"({"choices":[{"delta":{"content":"done"}}]})"),
                         1 << 16);
  EXPECT_FALSE(image.error);
  EXPECT_EQ(image.reply.content, "Here: done");

  // A line of 268,435,455 bytes fits, one more byte does not. Fed a mebibyte at a time, so that
  // only the decoder holds the long line.
  auto feedLine = [](EventStreamDecoder& decoder, std::size_t length) {
    const std::string piece(1 << 20, 'x');
    bool more = decoder.feed("data: ");
    for (length -= 6; more && length > 0;) {
      const std::size_t n = std::min(length, piece.size());
      more = decoder.feed(std::string_view(piece).substr(0, n));
      length -= n;
    }
    return more;
  };
  {
    EventStreamDecoder decoder(nullptr, nullptr);
    EXPECT_TRUE(feedLine(decoder, kMaxEventLineBytes - 1));
    EXPECT_TRUE(decoder.feed("\n" + event(R"({"choices":[{"delta":{"content":"after"}}]})")));
    decoder.finish();
    EXPECT_FALSE(decoder.error());
    EXPECT_EQ(decoder.reply().content, "after");
  }
  EventStreamDecoder decoder(nullptr, nullptr);
  EXPECT_TRUE(decoder.feed(event(R"({"choices":[{"delta":{"content":"before"}}]})")));
  EXPECT_FALSE(feedLine(decoder, kMaxEventLineBytes));
  ASSERT_TRUE(decoder.error());
  EXPECT_EQ(decoder.error()->message, "line too long");
  EXPECT_EQ(decoder.reply().content, "before");
}

TEST(EventStream, ALastLineWithoutNewlineCounts) {
  Decoded d = decode(R"(data: {"choices":[{"delta":{"content":"end"}}]})");
  EXPECT_EQ(d.reply.content, "end");
  EXPECT_EQ(d.calls, (std::vector<std::string>{"first", "end"}));
}

TEST(EventStream, ReasoningGoesToItsOwnHandlerUntilTheTextBegins) {
  const std::string body =
      event(R"({"choices":[{"delta":{"role":"assistant","content":"","reasoning":"The user asks "}}]})") +
      event(
          R"({"choices":[{"delta":{"content":null,"reasoning":null,"reasoning_details":[{"type":"reasoning.summary","summary":"Adding."}]}}]})") +
      event(R"({"choices":[{"delta":{"reasoning":"for a sum."}}]})") +
      event(R"({"choices":[{"delta":{"reasoning":"late","content":"2 + 2"}}]})") +
      event(R"({"choices":[{"delta":{"reasoning":"after the text"}}]})") +
      event(R"({"choices":[{"delta":{"content":" = 4."}}]})");
  for (std::size_t step : {0, 1, 7}) {
    SCOPED_TRACE(step);
    std::vector<std::string> calls;
    EventStreamDecoder decoder([&] { calls.push_back("first"); },
                               [&](std::string_view piece) { calls.emplace_back(piece); });
    decoder.setOnReasoning([&](std::string_view piece) { calls.push_back("(" + std::string(piece) + ")"); });
    for (std::size_t i = 0; i < body.size(); i += step ? step : body.size())
      decoder.feed(std::string_view(body).substr(i, step ? step : body.size()));
    decoder.finish();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"(The user asks )", "(for a sum.)", "(late)", "first", "2 + 2", " = 4."}));
    EXPECT_EQ(decoder.reply().content, "2 + 2 = 4.");  // reasoning is never part of the reply
  }
  // Without a handler reasoning is dropped, and a reply of reasoning only has no text.
  Decoded d = decode(event(R"({"choices":[{"delta":{"reasoning":"hmm"}}]})"));
  EXPECT_TRUE(d.calls.empty());
  EXPECT_EQ(d.reply.content, "");
}

// A model that declines may stream only "refusal" pieces beside empty "content" (as a recorded
// answer of the service does): they are the reply's text until a "content" piece comes.
TEST(EventStream, RefusalTextIsTheReplyWhileThereIsNoContent) {
  auto refusal = [](std::string_view content, std::string_view text) {
    return event(R"({"choices":[{"delta":{"content":)" + std::string(content) + R"(,"refusal":)" + std::string(text) +
                 R"(,"role":"assistant"},"finish_reason":null,"index":0}],"model":"openai/gpt-4o"})");
  };
  const struct {
    std::string body;
    std::vector<std::string> calls;
  } cases[] = {
      {": OPENROUTER PROCESSING\n\n" + refusal(R"("")", R"("I'm")") + refusal(R"("")", R"(" sorry")") +
           refusal(R"("")", "null") + refusal("null", R"(".")") +
           event(
               R"({"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":"stop"}],"usage":{"prompt_tokens":49,"completion_tokens":14,"total_tokens":63,"cost":0.0002625}})") +
           "data: [DONE]\n\n",
       {"first", "I'm", " sorry", "."}},
      // Text of its own wins: refusal text beside it or after it is not part of the reply.
      {refusal(R"("Sure")", R"("no")") + refusal(R"("")", R"("no")") + refusal(R"("!")", "null"),
       {"first", "Sure", "!"}},
      // Refusal text before the first text stays.
      {refusal(R"("")", R"("No. ")") + refusal(R"("Well")", "null"), {"first", "No. ", "Well"}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 5}) {
      SCOPED_TRACE(c.body);
      SCOPED_TRACE(step);
      Decoded d = decode(c.body, step);
      EXPECT_EQ(d.calls, c.calls);
      std::string joined;
      for (std::size_t i = 1; i < c.calls.size(); ++i) joined += c.calls[i];
      EXPECT_EQ(d.reply.content, joined);
      EXPECT_FALSE(d.error);
    }
  }
}

TEST(EventStream, KeepsTheLastFinishReason) {
  const struct {
    std::string body;
    std::string finishReason;
  } cases[] = {
      {event(R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":null}]})") +
           event(
               R"({"choices":[{"delta":{"content":""},"finish_reason":"length","native_finish_reason":"max_tokens"}]})") +
           event(
               R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":4096,"total_tokens":4108,"cost":0.041}})") +
           "data: [DONE]\n\n",
       "length"},
      {event(R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":"content_filter"}]})") +
           event(R"({"choices":[{"delta":{"content":""},"finish_reason":null}]})"),
       "content_filter"},
      {event(R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":"length"}]})") +
           event(R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})"),
       "stop"},
      {event(R"({"choices":[{"delta":{"content":"Hi"}}]})"), ""},
      // A line that does not decode tells nothing, its finish reason included.
      {event(R"({"choices":[{"delta":{"content":5},"finish_reason":"length"}]})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (std::size_t step : {0, 1, 5}) {
      EXPECT_EQ(decode(c.body, step).reply.finishReason, c.finishReason);
    }
  }
}

}  // namespace
}  // namespace nusk
