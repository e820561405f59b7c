#include "session/request_setup.h"

#include <functional>

#include <gtest/gtest.h>

#include "models/model_list.h"
#include "service/chat_request.h"
#include "service/image_request.h"

namespace nusk {
namespace {

// The bodies of every kind of request, made through requestOptions from the settings and the
// session as the shell and the one-shot mode make them. With every option unset each body is the
// one the service has always been sent; an option is one row more, with the body it makes.
// A listed model that takes tools, one whose list row names its parameters without "tools", and one
// that draws (its output modalities include "image").
class ListedForRequests {
 public:
  ListedForRequests() {
    setListedModels([this] { return &list_; });
  }
  ~ListedForRequests() { setListedModels({}); }
  ListedForRequests(const ListedForRequests&) = delete;
  ListedForRequests& operator=(const ListedForRequests&) = delete;

 private:
  ModelList list_{std::vector<ListedRow>{
      {"vendor/no-tools", "Vendor", 0.1, 0.4, 8192, "text", {}, true},
      {"vendor/tools", "Vendor", 0.1, 0.4, 8192, "text", {}, false},
      {"vendor/painter", "Vendor", 0.1, 0.4, 8192, "text", {}, false, true},
  }};
};

TEST(RequestOptions, EveryKindOfBodyFromTheSettingsAndTheSession) {
  const ListedForRequests listed;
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
  const auto replaced = [](std::string body, std::string_view from, std::string_view to) {
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const std::string webTool =
      R"("stream":true,"tools":[{"type":"openrouter:web_search","parameters":{"max_results":5,"max_uses":3}}],)";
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
      {"an effort", Kind::Text, [](Settings&, Session& session) { session.Setup.Effort = "high"; },
       replaced(textBody, R"("stream":true,)", R"("reasoning":{"effort":"high"},"stream":true,)")},
      {"the default effort", Kind::Text, [](Settings&, Session& session) { session.Setup.Effort.clear(); }, textBody},
      {"web search", Kind::Attachment, [](Settings&, Session& session) { session.Setup.WebOn = true; },
       replaced(attachmentBody, R"("stream":true,)", webTool)},
      {"both", Kind::Text,
       [](Settings&, Session& session) {
         session.Setup.WebOn = true;
         session.Setup.Effort = "none";
       },
       replaced(textBody, R"("stream":true,)", R"("reasoning":{"effort":"none"},)" + webTool)},
      // ":online" is the base identifier with the tool, whatever "/web" says.
      {":online", Kind::Text, [](Settings&, Session& session) { session.Setup.Model = "openai/gpt-5.5:online"; },
       replaced(textBody, R"("stream":true,)", webTool)},
      {"a listed model that takes tools", Kind::Text,
       [](Settings&, Session& session) {
         session.Setup.Model = "vendor/tools";
         session.Setup.WebOn = true;
       },
       replaced(replaced(textBody, "openai/gpt-5.5", "vendor/tools"), R"("stream":true,)", webTool)},
      {"a model that takes no tools", Kind::Text,
       [](Settings&, Session& session) {
         session.Setup.Model = "vendor/no-tools:online";
         session.Setup.WebOn = true;
       },
       replaced(textBody, "openai/gpt-5.5", "vendor/no-tools")},
      // A model that draws is asked for pictures too; a picture it drew goes back as the turn's text.
      {"a model that draws", Kind::Text,
       [](Settings&, Session& session) {
         session.Setup.Model = "vendor/painter";
         session.recordTurn(ChatTurn{"draw",
                                     "draw",
                                     "Here you go: ",
                                     false,
                                     std::nullopt,
                                     {},
                                     "vendor/painter",
                                     {},
                                     std::chrono::nanoseconds{0},
                                     {},
                                     {},
                                     {"data:image/png;base64,iVBORw0KGgo="}});
       },
       replaced(replaced(replaced(textBody, "openai/gpt-5.5", "vendor/painter"), R"({"role":"user","content":"and)",
                         R"({"role":"user","content":"draw"},{"role":"assistant","content":"Here you go: \n)"
                         R"([generated image]"},{"role":"user","content":"and)"),
                R"(],"model")", R"(],"modalities":["image","text"],"model")")},
      {"a model that does not draw, after a turn with a picture", Kind::Text,
       [](Settings&, Session& session) {
         session.recordTurn(ChatTurn{"draw",
                                     "draw",
                                     "",
                                     false,
                                     std::nullopt,
                                     {},
                                     "vendor/painter",
                                     {},
                                     std::chrono::nanoseconds{0},
                                     {},
                                     {},
                                     {"data:image/png;base64,iVBORw0KGgo="}});
       },
       replaced(textBody, R"({"role":"user","content":"and)",
                R"({"role":"user","content":"draw"},{"role":"assistant","content":"[generated image]"},)"
                R"({"role":"user","content":"and)")},
      // An image request takes neither.
      {"an image prompt with an effort and web search", Kind::Image,
       [&image](Settings& settings, Session& session) {
         image(settings, session);
         session.Setup.Effort = "high";
         session.Setup.WebOn = true;
       },
       imageBody},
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

// The line before a request that asks for web search of a model whose list row says it takes no
// tools; nothing for the others.
TEST(RequestOptions, TheLineWhenTheModelTakesNoTools) {
  const ListedForRequests listed;
  const struct {
    std::string model;
    bool webOn;
    std::optional<std::string> line;
  } cases[] = {
      {"vendor/no-tools", true, "[vendor/no-tools takes no tools: sent without web search]"},
      {"vendor/no-tools:online", false, "[vendor/no-tools:online takes no tools: sent without web search]"},
      {"vendor/no-tools", false, std::nullopt},
      {"vendor/tools", true, std::nullopt},
      {"openai/gpt-5.5", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Session session;
    session.Setup.Model = c.model;
    session.Setup.WebOn = c.webOn;
    EXPECT_EQ(webSearchLeftOut(session), c.line);
  }
}

}  // namespace
}  // namespace nusk
