#include "service/http_client.h"

#include <curl/curl.h>

#include <memory>

namespace nusk {
namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kIdleConnectionSeconds = 90;
// Upper bound on one wait for network activity; cancellation also wakes the wait at once.
constexpr int kPollIntervalMs = 100;

// One easy handle and one multi handle for the process, so that connections are reused.
class SharedClient {
 public:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
  }
  ~SharedClient() {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  CURLM* multi() { return multi_; }
  CURL* easy() { return easy_; }

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

SharedClient& sharedClient() {
  static SharedClient client;
  return client;
}

struct Transfer {
  CURL* easy;
  HttpResponseSink* sink;
  bool statusSent = false;
  bool stoppedBySink = false;

  void sendStatus() {
    if (statusSent) return;
    statusSent = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_header* retryAfter = nullptr;
    if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK && retryAfter) {
      sink->onRetryAfter(retryAfter->value);
    }
    sink->onStatus(code);
  }
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->sendStatus();
  if (!transfer->sink->onBody(std::string_view(data, bytes))) {
    transfer->stoppedBySink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Status httpPost(const HttpRequest& request, CancelToken& cancel, HttpResponseSink& sink) {
  SharedClient& client = sharedClient();
  const std::string prefix = "Post \"" + request.url + "\": ";
  if (!client.easy() || !client.multi()) return Error::failed(prefix + "cannot start the HTTP client");

  CURL* easy = client.easy();
  curl_easy_reset(easy);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& h : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    (void)headers.release();
    headers.reset(grown);
  }
  // Without this, large bodies wait for a "100 Continue" that many servers never send.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Transfer transfer{easy, &sink};
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");

  CURLM* multi = client.multi();
  curl_multi_add_handle(multi, easy);
  cancel.setWaker([multi] { curl_multi_wakeup(multi); });

  bool cancelled = false;
  int running = 1;
  while (running) {
    if (cancel.isCancelled()) {
      cancelled = true;
      break;
    }
    CURLMcode mc = curl_multi_perform(multi, &running);
    sink.onReadBatch();
    if (mc != CURLM_OK) break;
    if (!running) break;
    curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
  }
  cancel.setWaker(nullptr);

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  curl_multi_remove_handle(multi, easy);

  const bool bodyStarted = transfer.statusSent;
  if (cancelled) {
    return Error::cancelled(bodyStarted ? std::string("request cancelled") : prefix + "request cancelled");
  }
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.stoppedBySink)) {
    transfer.sendStatus();
    return ok();
  }
  long headStatus = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &headStatus);
  if (headStatus == 0 && (result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR)) {
    sink.onDroppedBeforeHead();
  }
  std::string cause = errorText[0] ? errorText : curl_easy_strerror(result);
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  if (bodyStarted) return Error::failed(cause);
  return Error::failed(prefix + cause);
}

}  // namespace nusk
