#include "session/request_setup.h"

#include "models/catalogue.h"
#include "models/variants.h"
#include "service/chat_request.h"
#include "session/spending.h"

namespace nusk {

RequestOptions requestOptions(const Settings& settings, const Session& session) {
  RequestOptions options;
  if (settings.cacheAuto) options.sessionId = session.Conversation.SessionId;
  // A model chosen with ":online" is asked for by its base identifier; modelAsksForWebSearch is
  // where such a model asks for the web-search tool.
  options.model = modelForRequest(session.Setup.Model);
  options.pdfEngine = settings.pdfEngine;
  return options;
}

void addPromptCaching(const Settings& settings, const Session& session, std::string& body) {
  if (!settings.cacheAuto || promptTokenEstimate(measureBody(body)) < kCachedPromptTokens) return;
  const ModelInfo* info = findModel(session.Setup.Model);
  // Anthropic's models cache only what a request marks; the others of the catalogue cache on their own.
  const bool asked = (info && info->WritesCache) || session.Setup.Model.starts_with("anthropic/");
  if (asked) addCacheControl(body);
}

}  // namespace nusk
