#include "service/chat_request.h"

#include <limits>

#include <gtest/gtest.h>

#include "service/endpoint.h"

namespace nusk {
namespace {

TEST(ChatRequestBody, FiveSortedKeysAndTheContentRule) {
  std::vector<Message> messages{
      buildMessage("system", "Be brief.", {}),
      buildMessage("user", "describe <this>", {ContentPart::image("data:image/png;base64,iVBORw0KGgo=")}),
      Message{"assistant", nlohmann::json::parse(R"([{"type":"text","text":"x"},{"type":"image_url","image_url":{"url":"u"}}])")},
      buildMessage("user", "", {}),
  };
  MessageRefs refs;
  for (const Message& m : messages) refs.push_back(&m);
  const std::string body = chatRequestBody("openrouter/auto", refs);
  std::vector<Message> taken = messages;
  EXPECT_EQ(chatRequestBodyTakingMessages("openrouter/auto", taken), body);
  EXPECT_EQ(body,
            R"({"messages":[{"role":"system","content":"Be brief."},)"
            R"({"role":"user","content":[{"type":"text","text":"describe \u003cthis\u003e"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]},)"
            R"({"role":"assistant","content":[{"text":"x","type":"text"},{"image_url":{"url":"u"},"type":"image_url"}]},)"
            R"({"role":"user","content":""}],)"
            R"("model":"openrouter/auto","provider":{"zdr":true},"stream":true,"usage":{"include":true}})");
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

TEST(WithoutKey, EveryOccurrenceIsMasked) {
  EXPECT_EQ(withoutKey("HTTP 400: {\"headers\":\"Bearer sk-1\",\"again\":\"sk-1sk-1\"}", "sk-1"),
            "HTTP 400: {\"headers\":\"Bearer [key]\",\"again\":\"[key][key]\"}");
  EXPECT_EQ(withoutKey("nothing here", "sk-1"), "nothing here");
}

TEST(AddTokens, StopsAtTheLimitsInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(addTokens(1, 2), 3);
  EXPECT_EQ(addTokens(kMax - 1, 5), kMax);
  EXPECT_EQ(addTokens(std::numeric_limits<std::int64_t>::min(), -1), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace nusk
