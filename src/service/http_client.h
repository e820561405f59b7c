// The program's one HTTP client: POST with a body or a plain GET, the response streamed to a sink
// as it arrives, cancellation at any point. The only place that knows the HTTP library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/cancel.h"

namespace nusk {

// A POST body made while it is sent, read from the first byte again for every try.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // The number of bytes the body holds, given as its Content-Length.
  virtual std::uint64_t size() const = 0;
  // Back to the first byte, before a try and when the connection must send it again; an error
  // fails the request.
  virtual Status rewind() = 0;
  // The next bytes, at most `room` of them into `buffer`; 0 only at the end. An error (or ending
  // short of `size`) fails the request, which is then not tried again.
  virtual Result<std::size_t> read(char* buffer, std::size_t room) = 0;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes a header the client would add
  std::string body;                  // POST only
  std::shared_ptr<RequestBodySource> bodySource = nullptr;  // POST only: when set, sent in the place of `body`
  long timeoutMs = 0;                                       // limit on the whole transfer; 0 for none
};

// How much of a request the kernel saw acknowledged by the other end before its connection failed.
enum class Acknowledged { Nothing, Partly };

class HttpResponseSink {
 public:
  virtual ~HttpResponseSink() = default;
  // The status code, once, before any body byte; also when the connection fails after the head
  // but before the body.
  virtual void onStatus(long status) = 0;
  // The answer's Retry-After header, just before onStatus, when it has one.
  virtual void onRetryAfter(std::string_view /*value*/) {}
  // The answer's Content-Length, just before onStatus, when it gives one.
  virtual void onContentLength(std::uint64_t /*bytes*/) {}
  // The connection was reset or closed before the answer head arrived (httpPost then fails).
  virtual void onDroppedBeforeHead() {}
  // The connection gave up before the answer head because data sent on it went unacknowledged for
  // 20 s (a connection that died in silence); `acknowledged` says whether any byte of this request
  // had been acknowledged, in which case the service may have it. httpPost then fails.
  virtual void onTimedOutBeforeHead(Acknowledged /*acknowledged*/) {}
  // The next body bytes; returning false ends the transfer early, which is not an error.
  virtual bool onBody(std::string_view bytes) = 0;
  // Asked once onBody has returned false. True: the answer ended where it should, and the rest of
  // the body is read and dropped after the call returns, so that the connection can be reused.
  // False: the answer was abandoned and its connection is closed.
  virtual bool answerComplete() const { return false; }
  // Called after the body bytes of each network read have been handed on.
  virtual void onReadBatch() {}
};

// The most of an error answer's body that is read: enough for any message a service writes.
inline constexpr std::size_t kErrorBodyBytes = 1u << 20;

// The start of an error answer's body, for the error line that shows it.
class ErrorBody {
 public:
  // Keeps the bytes up to kErrorBodyBytes in all; false once the body goes past that, so that the
  // sink ends the transfer there and the rest is never read.
  bool add(std::string_view bytes);
  // The kept body without white space around it. When there was more, " … (N more bytes)" follows,
  // N being what the answer's `contentLength` leaves unread, or " … (more not read)" without one.
  std::string text(std::optional<std::uint64_t> contentLength) const;

 private:
  std::string kept_;
  bool cut_ = false;
};

// An answer read whole, up to `limit` bytes: the body of a 200 answer (past the limit the
// transfer ends there and tooLarge() says so), or the start of any other answer's body for its
// error line.
class AnswerCollector : public HttpResponseSink {
 public:
  explicit AnswerCollector(std::size_t limit) : limit_(limit) {}
  void onStatus(long status) override {
    status_ = status;
    // Room made once for a 200 body of known size: grown by doubling it would hold up to twice.
    if (status == 200 && contentLength_ && *contentLength_ <= limit_) {
      body_.reserve(static_cast<std::size_t>(*contentLength_));
    }
  }
  void onContentLength(std::uint64_t bytes) override { contentLength_ = bytes; }
  bool onBody(std::string_view bytes) override {
    if (status_ != 200) return errorBody_.add(bytes);
    if (body_.size() + bytes.size() > limit_) {
      tooLarge_ = true;
      return false;
    }
    body_.append(bytes);
    return true;
  }
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  bool tooLarge() const { return tooLarge_; }
  std::string errorText() const { return errorBody_.text(contentLength_); }

 private:
  std::size_t limit_;
  long status_ = 0;
  std::string body_;
  bool tooLarge_ = false;
  std::optional<std::uint64_t> contentLength_;
  ErrorBody errorBody_;
};

// Sends the request and streams the answer. Failures before the response head read
// `Post "URL": cause`; a failure while the body is read is the cause alone. Kind Cancelled when
// `cancel` was triggered. 30 s to connect, 10 s for a TLS handshake, 20 s for data sent to be
// acknowledged by the other end (TCP_USER_TIMEOUT), no overall limit; proxies and
// extra certificate authorities from the environment (service/ca_trust.h). A connection is kept
// for the next request only after a transfer that finished; one that was cancelled, failed or cut
// short closes every connection.
// Opens one TCP connection to the host and port of `url` in the background and returns at once;
// once in a run, on the first call, and not when a proxy variable is set. The next request whose connection goes to
// that address takes it instead of connecting: the connect's round trip is done before the request is made. Nothing is
// sent on it; a failure is silent, and it is closed unused after the 90 s for which the pool keeps an idle connection.
void preconnect(const std::string& url);

Status httpPost(const HttpRequest& request, CancelToken& cancel, HttpResponseSink& sink);

// The same for a GET without a body; failures before the response head read `Get "URL": cause`.
Status httpGet(const HttpRequest& request, CancelToken& cancel, HttpResponseSink& sink);

}  // namespace nusk
