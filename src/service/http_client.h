// The program's one HTTP client: POST with a body, the response streamed to a sink as it arrives,
// cancellation at any point. The only place that knows the HTTP library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/cancel.h"

namespace nusk {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes a header the client would add
  std::string body;
};

class HttpResponseSink {
 public:
  virtual ~HttpResponseSink() = default;
  // The status code, once, before any body byte.
  virtual void onStatus(long status) = 0;
  // The answer's Retry-After header, just before onStatus, when it has one.
  virtual void onRetryAfter(std::string_view /*value*/) {}
  // The connection was reset or closed before the answer head arrived (httpPost then fails).
  virtual void onDroppedBeforeHead() {}
  // The next body bytes; returning false ends the transfer early, which is not an error.
  virtual bool onBody(std::string_view bytes) = 0;
  // Called after the body bytes of each network read have been handed on.
  virtual void onReadBatch() {}
};

// Sends the request and streams the answer. Failures before the response head read
// `Post "URL": cause`; a failure while the body is read is the cause alone. Kind Cancelled when
// `cancel` was triggered. 30 s to connect, no overall limit; proxies from the environment.
Status httpPost(const HttpRequest& request, CancelToken& cancel, HttpResponseSink& sink);

}  // namespace nusk
