#include "session/request_setup.h"

#include <functional>

#include <gtest/gtest.h>

#include "service/chat_request.h"
#include "service/image_request.h"

namespace nusk {
namespace {

// The bodies of every kind of request, made through requestOptions from the settings and the
// session as the shell and the one-shot mode make them. With every option unset each body is the
// one the service has always been sent; an option is one row more, with the body it makes.
TEST(RequestOptions, EveryKindOfBodyFromTheSettingsAndTheSession) {
  enum class Kind { Text, Attachment, Image, ImageWithReference };
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(Settings&, Session&)> set;
    std::string body;
  };
  const std::string textBody =
      R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":"hello"},{"role":"user","content":"and \u003cnow\u003e?"}],)"
      R"("model":"openai/gpt-5.5","provider":{"zdr":true},"stream":true,"usage":{"include":true}})";
  const std::string attachmentBody =
      R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":"hello"},)"
      R"({"role":"user","content":[{"type":"text","text":"and \u003cnow\u003e?"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}],)"
      R"("model":"openai/gpt-5.5","provider":{"zdr":true},"stream":true,"usage":{"include":true}})";
  const std::string imageBody =
      R"({"model":"google/gemini-2.5-flash-image","prompt":"a red bicycle","output_format":"png"})";
  const std::string imageWithReferenceBody =
      R"({"model":"google/gemini-2.5-flash-image","prompt":"a red bicycle","input_references":)"
      R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}],"output_format":"png"})";
  auto image = [](Settings&, Session& session) { session.Setup.Model = "google/gemini-2.5-flash-image"; };
  const Case cases[] = {
      {"a text prompt", Kind::Text, [](Settings&, Session&) {}, textBody},
      {"an attached image", Kind::Attachment, [](Settings&, Session&) {}, attachmentBody},
      {"reasoning off", Kind::Text,
       [](Settings& settings, Session& session) {
         settings.reasoning = false;
         session.Setup.ReasoningOn = false;
       },
       textBody},
      {"reasoning on", Kind::Attachment,
       [](Settings& settings, Session& session) {
         settings.reasoning = true;
         session.Setup.ReasoningOn = true;
       },
       attachmentBody},
      // "/model" and a resumed conversation change the session's model, not the setting.
      {"the session's model", Kind::Text,
       [](Settings& settings, Session& session) {
         settings.model = "z-ai/glm-5.2";
         session.Setup.Model = "openai/gpt-5.5";
       },
       textBody},
      {"a PDF engine", Kind::Text, [](Settings& settings, Session&) { settings.pdfEngine = "mistral-ocr"; },
       R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":"hello"},{"role":"user","content":"and \u003cnow\u003e?"}],)"
       R"("model":"openai/gpt-5.5","plugins":[{"id":"file-parser","pdf":{"engine":"mistral-ocr"}}],)"
       R"("provider":{"zdr":true},"stream":true,"usage":{"include":true}})"},
      {"an image prompt", Kind::Image, image, imageBody},
      {"an image from a reference", Kind::ImageWithReference, image, imageWithReferenceBody},
  };
  const ContentPart png = ContentPart::image("data:image/png;base64,iVBORw0KGgo=");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    Session session;
    session.Setup.Model = "openai/gpt-5.5";
    session.Setup.SystemPrompt = "Be brief.";
    session.Conversation.Turns = {Turn{buildMessage("user", "hi", {})}, Turn{buildMessage("assistant", "hello", {})}};
    c.set(settings, session);
    const RequestOptions options = requestOptions(settings, session);
    std::string body;
    if (c.kind == Kind::Image || c.kind == Kind::ImageWithReference) {
      body = imageRequestBody(options, "a red bicycle",
                              c.kind == Kind::Image ? std::vector<ContentPart>{} : std::vector<ContentPart>{png});
    } else {
      RequestMessages messages;
      messages.take(buildMessage("system", session.Setup.SystemPrompt, session.Setup.SystemParts));
      for (const Turn& turn : session.Conversation.Turns) messages.borrow(turn.message);
      messages.take(buildMessage("user", "and <now>?",
                                 c.kind == Kind::Text ? std::vector<ContentPart>{} : std::vector<ContentPart>{png}));
      body = chatRequestBody(options, std::move(messages));
    }
    EXPECT_EQ(body, c.body);
  }
}

}  // namespace
}  // namespace nusk
