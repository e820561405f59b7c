// What a request asks of the service besides its messages or its prompt: the model and the options
// the settings and the session's switches add to the body. One value, built in one place
// (requestOptions, session/request_setup.h) and read by the two body writers, chatRequestBody and
// imageRequestBody. An option is a member whose unset value leaves the body as it is without it.
#pragma once

#include <string>

namespace nusk {

struct RequestOptions {
  std::string model;  // the model asked for: the session's, which "/model" and a resumed conversation change
};

}  // namespace nusk
