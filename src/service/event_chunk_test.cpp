#include "service/event_chunk.h"

#include <gtest/gtest.h>

#include "testing/event_chunk_dom.h"

namespace nusk {
namespace {

// The hand-written reader must agree with a document-model decoder on every kind of event.
TEST(DecodeEventChunk, AgreesWithTheDocumentModel) {
  const std::string_view payloads[] = {
      R"({"choices":[{"delta":{"content":"Hello","role":"assistant"},"finish_reason":null,"index":0}],"created":1677652288,"id":"chatcmpl-123","model":"openai/gpt-4","object":"chat.completion.chunk"})",
      R"({"object":"chat.completion.chunk","usage":{"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":0},"cost":0.95,"cost_details":{"upstream_inference_cost":19},"prompt_tokens":194,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":196}})",
      R"({"id":"x","model":"openai/gpt-4o","error":{"code":"server_error","message":"Provider disconnected unexpectedly"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})",
      R"({"error":{"code":429,"message":7},"choices":[{"delta":{"content":"x"}}]})",
      R"({"error":"plain","choices":5})",
      R"({"error":null,"choices":[]})",
      R"( { "choices" : [ { "delta" : { "content" : "a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00" } } ] } )",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\udc00x"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d\ud83d\ude00\ude00"}}],"model":"\udbff"})",
      R"({"choices":[{"delta":{"content":"\ud800\u12"}}]})",
      R"({"choices":[{"delta":{"content":"\ud800\u"}}]})",
      R"({"choices":[{"delta":{"content":"\ud800\"}}]})",
      R"({"choices":[{"delta":{"content":"\\ud800"}}]})",
      R"({"\ud800":1,"choices":[{"delta":{"content":"lone surrogate in a skipped key"}}]})",
      R"({"skipped":["\udfff\ud800"],"error":{"message":"bad \ud83d"}})",
      R"({"error":{"code":"\ud83d\u0041"}})",
      "{\"choices\":[{\"delta\":{\"content\":\"\\ud800 \xff\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"x\"}}]} \\ud800",
      R"({"choices":[{"delta":{"content":"\u12"}}]})",
      R"({"choices":[{"delta":{"content":"\x"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"raw\ttab\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"bad \xff\xfe utf8 \xe2\x82\"}}]}",
      "{\"model\":\"m\xc0\xaf\"}",
      "\xef\xbb\xbf{}",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":{"delta":{"content":"obj"}}})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"content":5}}],"choices":[{"delta":{"content":"fixed"}}]})",
      R"({"choices":[{"delta":{"content":"x","content":null}}]})",
      R"({"choices":[null,{"delta":null},{"delta":{"content":null,"annotations":null}},{"delta":{}}]})",
      R"({"choices":[1]})",
      R"({"choices":[{"delta":[]}]})",
      R"({"model":7})",
      R"({"model":null,"usage":null})",
      R"({"usage":{"prompt_tokens":"12"}})",
      R"({"usage":{"prompt_tokens":1.5}})",
      R"({"usage":{"prompt_tokens":1e3}})",
      R"({"usage":{"prompt_tokens":-0,"total_tokens":9223372036854775807,"cost":-1.5e-7}})",
      R"({"usage":{"prompt_tokens":9223372036854775808}})",
      R"({"usage":{"prompt_tokens":-9223372036854775808}})",
      R"({"usage":{"prompt_tokens":-9223372036854775809}})",
      R"({"usage":{"cost":1e400}})",
      R"({"usage":{"cost":1e-400}})",
      R"({"usage":{"cost":"free"}})",
      R"({"usage":{"prompt_tokens":1},"usage":null})",
      R"({"usage":{"prompt_tokens":01}})",
      R"({"usage":{"cost":1.}})",
      R"({"usage":{"cost":.5}})",
      R"({"usage":{"cost":-}})",
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":126,"image_tokens":0},"prompt_tokens_details":{"cached_tokens":5,"audio_tokens":0}}})",
      R"({"usage":{"completion_tokens_details":null,"prompt_tokens_details":{"cached_tokens":null}}})",
      R"({"usage":{"completion_tokens_details":{},"prompt_tokens_details":{"audio_tokens":3}}})",
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":3},"completion_tokens_details":null}})",
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":3,"reasoning_tokens":null}}})",
      R"({"usage":{"prompt_tokens_details":{"cached_tokens":1},"prompt_tokens_details":{"cached_tokens":2}}})",
      R"({"usage":{"prompt_tokens_details":[]}})",
      R"({"usage":{"prompt_tokens_details":"none"}})",
      R"({"usage":{"prompt_tokens_details":{"cached_tokens":1.5}}})",
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":"5"}}})",
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":9223372036854775808}}})",
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":7},"usage":{"prompt_tokens":1}}})",
      R"({"usage":{"server_tool_use":{"web_search_requests":2},"server_tool_use_details":{"web_search_requests":3}}})",
      R"({"usage":{"server_tool_use_details":{"web_search_requests":3},"server_tool_use":{"web_search_requests":2}}})",
      R"({"usage":{"server_tool_use":{"web_search_requests":2},"server_tool_use_details":{"tool_calls_executed":1}}})",
      R"({"usage":{"server_tool_use":{"web_search_requests":2},"server_tool_use_details":{"web_search_requests":null}}})",
      R"({"usage":{"server_tool_use":null,"server_tool_use_details":{"web_search_requests":1,"web_search_requests":4}}})",
      R"({"usage":{"server_tool_use":{"web_search_requests":"2"}}})",
      R"({"usage":{"server_tool_use_details":[]}})",
      R"({"choices":[{"delta":{"annotations":[{"type":"url_citation","url_citation":{"url":"https://a","title":"A"}},null,{"type":"file"},{"url_citation":null}]}}]})",
      R"({"choices":[{"delta":{"annotations":[{"type":"url_citation","url_citation":{"url":5}}]}}]})",
      R"({"choices":[{"delta":{"annotations":{"type":"url_citation"}}}]})",
      R"({"choices":[{"delta":{"content":"","images":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}}]}}]})",
      R"({"choices":[{"delta":{"images":[null,{"type":"image_url"},{"image_url":null},{"image_url":{"url":""}},{"image_url":{"url":"a"},"image_url":{"url":"b"}}]}}]})",
      R"({"choices":[{"delta":{"images":[{"image_url":{"url":"a"}}],"images":null}}]})",
      R"({"choices":[{"delta":{"images":[{"image_url":{"url":5}}]}}]})",
      R"({"choices":[{"delta":{"images":["data:image/png;base64,iVBO"]}}]})",
      R"({"choices":[{"delta":{"images":{"image_url":{"url":"a"}}}}]})",
      R"({"choices":[{"delta":{"images":[{"image_url":"a"}]}}]})",
      R"({"\u0063hoices":[{"delta":{"content":"escaped key"}}]})",
      R"({"Choices":[{"delta":{"content":"other case"}}]})",
      R"({"nested":{"a":[1,{"b":[true,false,null,"s",-2.5e+3]}]},"choices":[]})",
      R"({"a":[1,2,]})",
      R"({"a":{"b":1,}})",
      R"({"a" 1})",
      R"({"a":tru})",
      R"({} trailing)",
      R"({}})",
      "[1,2]",
      "\"just a string\"",
      "42",
      "null",
      "",
      "   ",
      "{",
      R"({"choices":[{"delta":{"content":"unterminated)",
      R"({"choices":[[[[[[[[[[{"delta":{"content":"deep"}}]]]]]]]]]]})",
      R"({"id":"gen-2","model":"openai/gpt-4o","choices":[{"index":0,"delta":{"content":""},"finish_reason":"length","native_finish_reason":"max_tokens"}]})",
      R"({"choices":[{"finish_reason":"content_filter","delta":{"content":"x"}},{"delta":{"content":"y"},"finish_reason":null}]})",
      R"({"choices":[{"finish_reason":"stop"}]})",
      R"({"choices":[{"finish_reason":"length","finish_reason":null,"delta":{"content":"z"}}]})",
      R"({"choices":[{"finish_reason":"length","delta":{"content":"a"},"delta":{"content":"b"}}]})",
      R"({"choices":[{"finish_reason":"length","delta":{"content":"a"},"delta":null}]})",
      R"({"choices":[{"finish_reason":7,"delta":{"content":"x"}}]})",
      R"({"choices":[{"finish_reason":["length"]}]})",
      R"({"choices":[{"finish_reason":"length"}]})",
      R"({"choices":[{"delta":{"finish_reason":"length"}}]})",
      R"({"id":"gen-1","object":"chat.completion.chunk","created":1750000000,"model":"deepseek/deepseek-r1","choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning":"The user asks for a sum. "},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"reasoning":null,"reasoning_details":[{"type":"reasoning.summary","summary":"Adding.","format":"unknown","index":0}]},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"reasoning":"a\n\u00e9\ud83d\ude00","content":"b"}}]})",
      R"({"choices":[{"delta":{"reasoning":"x","reasoning":null}}]})",
      R"({"choices":[{"delta":{"reasoning":"x"},"delta":{"content":"y"}}]})",
      R"({"choices":[{"delta":{"reasoning":5}}]})",
      R"({"choices":[{"delta":{"reasoning":{"text":"x"}}}]})",
      R"({"choices":[{"delta":{"reasoning":"\ud800"}}]})",
      "{\"choices\":[{\"delta\":{\"reasoning\":\"bad \xff utf8\"}}]}",
      R"({"choices":[{"reasoning":"outside the delta"}]})",
      R"({"choices":[{"delta":{"content":"","refusal":"I'm","role":"assistant"},"finish_reason":null,"index":0}],"model":"openai/gpt-4o"})",
      R"({"choices":[{"delta":{"content":"a","refusal":" sorry \u00e9\ud800"}}]})",
      R"({"choices":[{"delta":{"refusal":"x","refusal":null}}]})",
      R"({"choices":[{"delta":{"refusal":"x"},"delta":{"content":"y"}}]})",
      R"({"choices":[{"delta":{"refusal":true}}]})",
      R"({"choices":[{"delta":{"refusal":["x"]}}]})",
      "{\"choices\":[{\"delta\":{\"refusal\":\"bad \xfe utf8\"}}]}",
      R"({"choices":[{"refusal":"outside the delta"}]})",
  };
  for (std::string_view payload : payloads) {
    EXPECT_EQ(testing::differenceFromDom(payload), "") << payload;
  }
}

// An escaped UTF-16 surrogate that is not half of a pair reads as U+FFFD and the rest of the string
// is kept; a valid pair is one character.
TEST(DecodeEventChunk, ReadsUnpairedSurrogatesAsReplacementCharacters) {
  const struct {
    std::string_view payload;
    std::string_view content;
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"smile \ud83d"}}]})", "smile \xef\xbf\xbd"},
      {R"({"choices":[{"delta":{"content":"\ude00 after"}}]})", "\xef\xbf\xbd after"},
      {R"({"choices":[{"delta":{"content":" end\udc00x"}}]})", " end\xef\xbf\xbdx"},
      {R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", "\xf0\x9f\x98\x80"},
      {R"({"choices":[{"delta":{"content":"\uD83D\uDE00"}}]})", "\xf0\x9f\x98\x80"},
      // A high surrogate followed by another high one, then a pair.
      {R"({"choices":[{"delta":{"content":"\ud83d\ud83d\ude00"}}]})", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      // Followed by an escape that is not a surrogate, or by plain text.
      {R"({"choices":[{"delta":{"content":"\ud83d\u0041\ud83dB"}}]})",
       "\xef\xbf\xbd"
       "A\xef\xbf\xbd"
       "B"},
      {R"({"choices":[{"delta":{"content":"\ud83d\n"}}]})", "\xef\xbf\xbd\n"},
      // A low surrogate before a high one is no pair.
      {R"({"choices":[{"delta":{"content":"\ude00\ud83d"}}]})", "\xef\xbf\xbd\xef\xbf\xbd"},
      // An escaped backslash before "ud800" is no escape of a surrogate.
      {R"({"choices":[{"delta":{"content":"\\ud800"}}]})", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    StreamChunk chunk;
    ASSERT_EQ(decodeEventChunk(c.payload, chunk), ChunkDecode::Ok);
    ASSERT_EQ(chunk.deltas.size(), 1u);
    EXPECT_EQ(chunk.deltas[0].content, c.content);
    const testing::DomDecoded dom = testing::decodeEventWithDom(c.payload);
    ASSERT_EQ(dom.kind, ChunkDecode::Ok);
    ASSERT_EQ(dom.chunk.deltas.size(), 1u);
    EXPECT_EQ(dom.chunk.deltas[0].content, c.content);
  }
  // An escape that is not one stays an error after a lone high surrogate.
  StreamChunk chunk;
  EXPECT_EQ(decodeEventChunk(R"({"choices":[{"delta":{"content":"\ud800\uzzzz"}}]})", chunk), ChunkDecode::NotJson);
  EXPECT_EQ(testing::decodeEventWithDom(R"({"choices":[{"delta":{"content":"\ud800\uzzzz"}}]})").kind,
            ChunkDecode::NotJson);
}

TEST(DecodeEventChunk, ExtractsTheFieldsOfATypicalEvent) {
  StreamChunk chunk;
  ASSERT_EQ(
      decodeEventChunk(R"({"choices":[{"delta":{"content":"Hi"}},{"delta":{"content":" there"}}],"model":"m"})", chunk),
      ChunkDecode::Ok);
  ASSERT_EQ(chunk.deltas.size(), 2u);
  EXPECT_EQ(chunk.deltas[0].content, "Hi");
  EXPECT_EQ(chunk.deltas[1].content, " there");
  EXPECT_EQ(chunk.model, "m");
  EXPECT_FALSE(chunk.error);
}

// The reasoning and cached counts are there only when the service gives them (zero included).
TEST(DecodeEventChunk, ReadsTheUsageDetailsWhenGiven) {
  using Count = std::optional<std::int64_t>;
  const struct {
    std::string_view payload;
    Count reasoning, cached;
  } cases[] = {
      {R"({"usage":{"prompt_tokens":194,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":126},)"
       R"("prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0}}})",
       126, 0},
      {R"({"usage":{"prompt_tokens":1}})", std::nullopt, std::nullopt},
      {R"({"usage":{"completion_tokens_details":null,"prompt_tokens_details":{"audio_tokens":1}}})", std::nullopt,
       std::nullopt},
      {R"({"usage":{"completion_tokens_details":{"reasoning_tokens":null},"prompt_tokens_details":{"cached_tokens":8}}})",
       std::nullopt, 8},
      {R"({"usage":{"completion_tokens_details":{"reasoning_tokens":3},"completion_tokens_details":{}}})", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    StreamChunk chunk;
    ASSERT_EQ(decodeEventChunk(c.payload, chunk), ChunkDecode::Ok);
    ASSERT_TRUE(chunk.usage);
    EXPECT_EQ(chunk.usage->ReasoningTokens, c.reasoning);
    EXPECT_EQ(chunk.usage->CachedTokens, c.cached);
  }
  StreamChunk chunk;
  EXPECT_EQ(decodeEventChunk(R"({"usage":{"prompt_tokens_details":{"cached_tokens":"8"}}})", chunk),
            ChunkDecode::WrongShape);
}

// The searches of the web-search tool, as the service documents them ("server_tool_use") and as it
// answers ("server_tool_use_details"); given both, they count the same searches, and the answered
// one is taken, never the sum.
TEST(DecodeEventChunk, ReadsTheWebSearchesUnderEitherName) {
  using Count = std::optional<std::int64_t>;
  const struct {
    std::string_view payload;
    Count searches;
  } cases[] = {
      {R"({"usage":{"prompt_tokens":1}})", std::nullopt},
      {R"({"usage":{"server_tool_use":{"web_search_requests":2}}})", 2},
      {R"({"usage":{"server_tool_use_details":{"web_search_requests":1,"tool_calls_requested":1}}})", 1},
      {R"({"usage":{"server_tool_use_details":{"web_search_requests":3},"server_tool_use":{"web_search_requests":2}}})",
       3},
      {R"({"usage":{"server_tool_use":{"web_search_requests":2},"server_tool_use_details":{"web_search_requests":3}}})",
       3},
      {R"({"usage":{"server_tool_use":{"web_search_requests":2},"server_tool_use_details":{"tool_calls_executed":1}}})",
       2},
      {R"({"usage":{"server_tool_use_details":{"tool_calls_requested":1,"tool_calls_executed":1}}})", std::nullopt},
      {R"({"usage":{"server_tool_use":{"web_search_requests":0}}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    StreamChunk chunk;
    ASSERT_EQ(decodeEventChunk(c.payload, chunk), ChunkDecode::Ok);
    ASSERT_TRUE(chunk.usage);
    EXPECT_EQ(chunk.usage->WebSearches, c.searches);
  }
}

TEST(DecodeEventChunk, ReadsTheFinishReasonOfEachChoice) {
  StreamChunk chunk;
  ASSERT_EQ(
      decodeEventChunk(R"({"choices":[{"finish_reason":"length","delta":{"content":"a"},"delta":{"content":"b"}},)"
                       R"({"delta":{"content":"c"},"finish_reason":null},{"delta":{"finish_reason":"stop"}}]})",
                       chunk),
      ChunkDecode::Ok);
  ASSERT_EQ(chunk.deltas.size(), 3u);
  EXPECT_EQ(chunk.deltas[0].content, "b");
  EXPECT_EQ(chunk.deltas[0].finishReason, "length");  // kept when a later "delta" replaces the first
  EXPECT_EQ(chunk.deltas[1].finishReason, "");
  EXPECT_EQ(chunk.deltas[2].finishReason, "");  // inside the delta it is not the choice's
}

// A stream's decoder reads an event that repeats the one before it around its text in part; each
// of these sequences differs from its first event just where that shortcut could go wrong.
TEST(EventChunkDecoder, ReadsEveryEventAsTheReaderAloneDoes) {
  const std::string head = R"({"id":"g","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":)";
  const std::string tail = R"(},"finish_reason":null}]})";
  auto event = [&](std::string_view text) { return head + std::string(text) + tail + "\n"; };
  const std::string sequences[] = {
      // text after text, with escapes, invalid UTF-8 and a lone surrogate
      event(R"("Hello")") + event(R"(" wor\"ld\n")") + event("\"caf\xc3\xa9 \xff\"") + event(R"("\ud800x")"),
      // what lies between is not one string: two strings, another kind, null, a broken string
      event(R"("a")") + event(R"("b","content":"c")") + event(R"("a")") + event("5") + event(R"("a")") + event("null") +
          event(R"("a")") + event(R"("unterminated)") + event(R"("a")") + event(R"("a"  )"),
      // the same frame with the text empty, then a longer one that reaches into the frame
      event(R"("a")") + event(R"("")") + event(R"("x"},"finish_reason":"stop"}]})" + std::string(",\"y\":\"") + "\")") +
          event(R"("a")"),
      // a pattern event whose text is overridden later, read twice, or beside reasoning or usage
      event(R"("a","content":"b")") + event(R"("c","content":"b")") +
          R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})"
          "\n" +
          R"({"choices":[{"delta":{"content":"c"},"delta":{"content":"b"}}]})"
          "\n" +
          R"({"choices":[{"delta":{"content":"a","reasoning":"r"}}]})"
          "\n" +
          R"({"choices":[{"delta":{"content":"b","reasoning":"r"}}]})"
          "\n" +
          R"({"choices":[{"delta":{"content":"","refusal":"a"}}]})"
          "\n" +
          R"({"choices":[{"delta":{"content":"","refusal":"a"}}]})"
          "\n" +
          R"({"choices":[{"delta":{"content":"x","refusal":null}}]})"
          "\n" +
          R"({"choices":[{"delta":{"content":"y","refusal":null}}]})"
          "\n" +
          R"({"choices":[{"delta":{"content":"a"}}],"usage":{"total_tokens":3}})"
          "\n" +
          R"({"choices":[{"delta":{"content":"b"}}],"usage":{"total_tokens":3}})"
          "\n",
      // two choices; an error beside the text; a finish reason carried over from the pattern
      R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"
      "\n"
      R"({"choices":[{"delta":{"content":"c"}},{"delta":{"content":"b"}}]})"
      "\n"
      R"({"error":{"message":"x"},"choices":[{"delta":{"content":"a"}}]})"
      "\n"
      R"({"error":{"message":"x"},"choices":[{"delta":{"content":"b"}}]})"
      "\n"
      R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"
      "\n"
      R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})"
      "\n"
      "not json\n" +
          event(R"("a")") + "\n" + event(R"("b")"),
      // a picture beside the text is never taken over from the pattern
      R"({"choices":[{"delta":{"content":"a"}}]})"
      "\n"
      R"({"choices":[{"delta":{"content":"b","images":[{"image_url":{"url":"p"}}]}}]})"
      "\n"
      R"({"choices":[{"delta":{"content":"c","images":[{"image_url":{"url":"p"}}]}}]})"
      "\n"
      R"({"choices":[{"delta":{"content":"d"}}]})"
      "\n",
  };
  for (const std::string& events : sequences) {
    SCOPED_TRACE(events);
    EXPECT_EQ(testing::differenceOfRepeats(events), "");
  }
}

// The shortcut is taken: a long run of events that differ only in their text decodes to the same
// texts, in order, as the reader gives them one by one.
TEST(EventChunkDecoder, RepeatedFramesGiveEachEventsText) {
  EventChunkDecoder decoder;
  StreamChunk chunk;
  std::string joined;
  for (int i = 0; i < 50; ++i) {
    const std::string payload = R"({"id":"g","model":"m","choices":[{"delta":{"content":"piece )" + std::to_string(i) +
                                R"( "},"finish_reason":null}]})";
    ASSERT_EQ(decoder.decode(payload, chunk), ChunkDecode::Ok);
    ASSERT_EQ(chunk.deltas.size(), 1u);
    EXPECT_EQ(chunk.model, "m");
    joined += chunk.deltas[0].content;
  }
  EXPECT_TRUE(joined.starts_with("piece 0 piece 1 piece 2 "));
  EXPECT_TRUE(joined.ends_with("piece 49 "));
}

}  // namespace
}  // namespace nusk
