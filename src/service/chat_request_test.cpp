#include "service/chat_request.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

TEST(ChatRequestBody, FiveSortedKeysAndTheContentRule) {
  std::vector<Message> messages{
      buildMessage("system", "Be brief.", {}),
      buildMessage("user", "describe <this>", {ContentPart::image("data:image/png;base64,iVBORw0KGgo=")}),
      Message{"assistant", nlohmann::json::parse(R"([{"type":"text","text":"x"},{"type":"image_url","image_url":{"url":"u"}}])")},
      buildMessage("user", "", {}),
  };
  EXPECT_EQ(chatRequestBody("openrouter/auto", messages),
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

}  // namespace
}  // namespace nusk
