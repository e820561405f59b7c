#include "session/request_setup.h"

namespace nusk {

RequestOptions requestOptions(const Settings& /*settings*/, const Session& session) {
  RequestOptions options;
  options.model = session.Setup.Model;
  return options;
}

}  // namespace nusk
