#include "service/chat_request.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/endpoint.h"

namespace nusk {
namespace {

TEST(ChatRequestBody, FiveSortedKeysAndTheContentRule) {
  std::vector<Message> messages{
      buildMessage("system", "Be brief.", {}),
      buildMessage("user", "describe <this>", {ContentPart::image("data:image/png;base64,iVBORw0KGgo=")}),
      Message{"assistant", JsonContent(nlohmann::json::parse(
                               R"([{"type":"text","text":"x"},{"type":"image_url","image_url":{"url":"u"}}])"))},
      buildMessage("user", "", {}),
  };
  MessageRefs refs;
  for (const Message& m : messages) refs.push_back(&m);
  const std::string body = chatRequestBody(RequestOptions{"openrouter/auto"}, refs);
  // Handed over, borrowed, or some of each: the same body, and what was borrowed stays as it was.
  RequestMessages taken;
  for (const Message& m : messages) taken.take(m);
  EXPECT_EQ(chatRequestBody(RequestOptions{"openrouter/auto"}, std::move(taken)), body);
  RequestMessages mixed;
  mixed.take(messages[0]);
  mixed.borrow(messages[1]);
  mixed.take(messages[2]);
  mixed.borrow(messages[3]);
  EXPECT_EQ(chatRequestBody(RequestOptions{"openrouter/auto"}, std::move(mixed)), body);
  EXPECT_EQ(std::get<std::vector<ContentPart>>(messages[1].Content).size(), 2u);
  EXPECT_EQ(std::get<std::vector<ContentPart>>(messages[1].Content)[1].ImageURL->URL,
            "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(body, R"({"messages":[{"role":"system","content":"Be brief."},)"
                  R"({"role":"user","content":[{"type":"text","text":"describe \u003cthis\u003e"},)"
                  R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]},)"
                  // A picture in an assistant message (one a model drew) is sent as the message's text.
                  R"({"role":"assistant","content":"x"},)"
                  R"({"role":"user","content":""}],)"
                  R"("model":"openrouter/auto","provider":{"zdr":true},"stream":true,"usage":{"include":true}})");
}

TEST(ChatRequestBody, TheOptionsOfCachingAndOfASpendingLimitInTheirPlaces) {
  const auto bodyWith = [](const RequestOptions& options) {
    // A message holding the very bytes the spending limits look for in the body.
    RequestMessages messages;
    messages.take(Message{"user", JsonContent(nlohmann::json::parse(R"([{"provider":{"zdr":true},"type":"text"}])"))});
    return chatRequestBody(options, std::move(messages));
  };
  RequestOptions options{"a/b"};
  options.cacheControl = true;
  options.sessionId = "s-1";
  options.maxCompletionTokens = 2048;
  options.maxPrice = MaxPrice{3, 15};
  const std::string full = bodyWith(options);
  EXPECT_EQ(full,
            R"({"cache_control":{"type":"ephemeral"},"max_completion_tokens":2048,)"
            R"("messages":[{"role":"user","content":[{"provider":{"zdr":true},"type":"text"}]}],)"
            R"("model":"a/b","provider":{"max_price":{"completion":15,"prompt":3},"zdr":true},"session_id":"s-1",)"
            R"("stream":true,"usage":{"include":true}})");
  // The limits added afterwards make the same bytes, with caching on and off.
  for (const bool cache : {true, false}) {
    SCOPED_TRACE(cache);
    RequestOptions without = options;
    without.cacheControl = cache;
    without.maxCompletionTokens.reset();
    without.maxPrice.reset();
    std::string body = bodyWith(without);
    addSpendingLimits(body, 2048, MaxPrice{3, 15});
    RequestOptions with = options;
    with.cacheControl = cache;
    EXPECT_EQ(body, bodyWith(with));
    // The cache's member added afterwards, once or twice, makes the same bytes too.
    for (int times = 1; times <= 2; ++times) addCacheControl(body);
    EXPECT_EQ(body, full);
  }
  // Unset, nothing of them.
  EXPECT_EQ(bodyWith(RequestOptions{"a/b"}),
            R"({"messages":[{"role":"user","content":[{"provider":{"zdr":true},"type":"text"}]}],)"
            R"("model":"a/b","provider":{"zdr":true},"stream":true,"usage":{"include":true}})");
}

TEST(MessageContent, PartsFollowATextPartAndTheCallersListIsUntouched) {
  std::vector<ContentPart> parts{ContentPart::text("a.txt:\nhello")};
  MessageContent content = messageContent("", parts);
  const auto& list = std::get<std::vector<ContentPart>>(content);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Type, "text");
  EXPECT_EQ(list[0].Text, "");
  EXPECT_EQ(list[1].Text, "a.txt:\nhello");
  EXPECT_EQ(parts.size(), 1u);

  std::string out;
  JsonWriter w(out);
  writeMessage(w, Message{"user", content});
  EXPECT_EQ(out, R"({"role":"user","content":[{"type":"text"},{"type":"text","text":"a.txt:\nhello"}]})");
}

TEST(WriteMessage, AHandedOverMessageIsLetGoOnceWritten) {
  for (Message message :
       {buildMessage("user", "look", {ContentPart::text("a.txt:\nhello")}), buildMessage("user", "hi", {})}) {
    const Message kept = message;
    std::string copied, taken;
    JsonWriter cw(copied);
    writeMessage(cw, kept);
    JsonWriter tw(taken);
    writeMessage(tw, std::move(message));
    EXPECT_EQ(taken, copied);
    EXPECT_EQ(std::get<std::string>(message.Content), "");  // NOLINT(bugprone-use-after-move)
  }
}

TEST(PartView, VisitsThePartsOfAnyContentAlike) {
  const struct {
    std::string_view name;
    MessageContent content;
    bool isList;
    std::string want;  // type|text|url per part
  } cases[] = {
      {"parts", MessageContent(std::vector<ContentPart>{ContentPart::text("b"), ContentPart::image("v")}), true,
       "text|b|;image_url||v;"},
      {"JSON array",
       MessageContent(JsonContent(
           nlohmann::json::parse(R"([{"type":"text","text":"a"},5,{"type":"image_url","image_url":{"url":"u"}},)"
                                 R"({"type":7,"text":3,"image_url":"w"}])"))),
       true, "text|a|;image_url||u;||;"},
      {"string", MessageContent(std::string("hello")), false, ""},
      {"JSON object", MessageContent(JsonContent(nlohmann::json::parse(R"({"type":"text","text":"a"})"))), false, ""},
      {"JSON string", MessageContent(JsonContent(nlohmann::json("a"))), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const PartView view(c.content);
    EXPECT_EQ(view.isList(), c.isList);
    std::string seen;
    view.visit([&](const PartFields& part) {
      seen += std::string(part.type) + "|" + std::string(part.text) + "|" + std::string(part.imageURL) + ";";
      return true;
    });
    EXPECT_EQ(seen, c.want);
    int visited = 0;
    view.visit([&](const PartFields&) { return ++visited < 1; });  // false ends the walk
    EXPECT_EQ(visited, c.isList ? 1 : 0);
  }
}

TEST(AddTokens, StopsAtTheLimitsInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(addTokens(1, 2), 3);
  EXPECT_EQ(addTokens(kMax - 1, 5), kMax);
  EXPECT_EQ(addTokens(std::numeric_limits<std::int64_t>::min(), -1), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace nusk
