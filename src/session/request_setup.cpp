#include "session/request_setup.h"

#include "models/variants.h"

namespace nusk {

RequestOptions requestOptions(const Settings& /*settings*/, const Session& session) {
  RequestOptions options;
  // A model chosen with ":online" is asked for by its base identifier; modelAsksForWebSearch is
  // where such a model asks for the web-search tool.
  options.model = modelForRequest(session.Model);
  return options;
}

}  // namespace nusk
