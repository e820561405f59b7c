#include "session/request_setup.h"

#include "models/catalogue.h"
#include "models/variants.h"
#include "service/chat_request.h"
#include "session/spending.h"

namespace nusk {
namespace {

// Whether the request asks for the web-search tool, before the model's row is asked whether it
// takes tools: "/web on", or a model chosen with ":online", whatever "/web" says.
bool wantsWebSearch(const Session& session) {
  return session.Setup.WebOn || modelAsksForWebSearch(session.Setup.Model);
}

bool takesNoTools(const Session& session) {
  const ModelInfo* row = findModel(session.Setup.Model);
  return row != nullptr && row->TakesNoTools;
}

}  // namespace

RequestOptions requestOptions(const Settings& settings, const Session& session) {
  RequestOptions options;
  if (settings.cacheAuto) options.sessionId = session.Conversation.SessionId;
  // A model chosen with ":online" is asked for by its base identifier and with the web-search tool.
  options.model = modelForRequest(session.Setup.Model);
  options.pdfEngine = settings.pdfEngine;
  options.effort = session.Setup.Effort;
  options.webSearch = wantsWebSearch(session) && !takesNoTools(session);
  const ModelInfo* row = findModel(session.Setup.Model);
  options.pictures = row != nullptr && row->DrawsInChat;
  return options;
}

std::optional<std::string> webSearchLeftOut(const Session& session) {
  if (!wantsWebSearch(session) || !takesNoTools(session)) return std::nullopt;
  return "[" + session.Setup.Model + " takes no tools: sent without web search]";
}

void addPromptCaching(const Settings& settings, const Session& session, std::string& body) {
  if (!settings.cacheAuto || promptTokenEstimate(measureBody(body)) < kCachedPromptTokens) return;
  const ModelInfo* info = findModel(session.Setup.Model);
  // Anthropic's models cache only what a request marks; the others of the catalogue cache on their own.
  const bool asked = (info && info->WritesCache) || session.Setup.Model.starts_with("anthropic/");
  if (asked) addCacheControl(body);
}

}  // namespace nusk
