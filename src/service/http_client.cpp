#include "service/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
// The kernel's own header: glibc's <netinet/tcp.h> has a shorter tcp_info, without bytes_acked.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "service/ca_trust.h"
#include "service/endpoint.h"
#include "sys/io.h"

namespace nusk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 30'000;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kIdleConnectionSeconds = 90;
// Upper bound on one wait for network activity; cancellation also wakes the wait at once.
constexpr int kPollIntervalMs = 100;
// How long the end of a finished answer's body may take before its connection is given up.
constexpr auto kDrainLimit = std::chrono::milliseconds(100);

// TCP keep-alive on idle connections: the first probe after 30 s without traffic, then one every
// 10 s. With the limit on unacknowledged data below, a connection whose first probe goes
// unanswered is ended when the next one is due: one that died silently while idle is known dead
// 40 s after its last traffic, well inside the 90 s for which an idle connection is offered for reuse; a
// network that is gone for less than half a minute does not end one.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

// TCP_USER_TIMEOUT on the connection a request goes out on: data of ours unacknowledged for this
// long fails the transfer. Without it a request written on a connection that died in silence
// waits for the kernel's own retransmissions to give up, a quarter of an hour.
constexpr unsigned kUnacknowledgedLimitMs = 20'000;

// The socket a request was written on, and what the kernel had acknowledged on it before and
// after. Owned by the client, not by one call, because the library closes sockets (and tells
// onSocketClosed) whenever it drops a connection, also between requests.
struct RequestSocket {
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::uint64_t ackedBeforeRequest = 0;
  std::optional<std::uint64_t> ackedAtClose;  // read as the library closed the socket
  bool timedOut = false;                      // it was closed after the kernel gave up on unacknowledged data
};

// The sockets of the connections open now, and the one the current request went out on.
struct ClientSockets {
  std::vector<curl_socket_t> open;
  RequestSocket request;
};

// TCP_CLOSE in the kernel's tcp_states.h, which is not a header for programs.
constexpr int kTcpClosed = 7;

struct Acknowledgements {
  std::uint64_t bytes = 0;  // of ours, acknowledged by the peer since the connection opened
  bool timedOut = false;    // closed by the kernel after unanswered retransmissions or probes
};

std::optional<Acknowledgements> acknowledgements(curl_socket_t fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  // A reset closes a connection without retransmissions; the limit on unacknowledged data closes
  // it with the count of those it tried still there (the error itself went to the read that saw it).
  const bool timedOut = info.tcpi_state == kTcpClosed && (info.tcpi_retransmits > 0 || info.tcpi_probes > 0);
  return Acknowledgements{info.tcpi_bytes_acked, timedOut};
}

// libcurl is loaded when the first request needs it, not when the program starts: the dynamic
// loader's work for its dependency tree (TLS, Kerberos, LDAP, IDN and more, several thousand
// symbols) was most of what a short run such as `nusk --version` or the way to the first prompt
// cost. The Debian package still depends on the library.
struct CurlApi {
  bool loaded = false;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_header) easy_header = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  return function != nullptr;
}

CurlApi loadCurl() {
  CurlApi api;
  // Never closed: the library stays for the rest of the run.
  void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return api;
  bool bound = true;
  bound &= bind(library, "curl_easy_cleanup", api.easy_cleanup);
  bound &= bind(library, "curl_easy_getinfo", api.easy_getinfo);
  bound &= bind(library, "curl_easy_header", api.easy_header);
  bound &= bind(library, "curl_easy_init", api.easy_init);
  bound &= bind(library, "curl_easy_reset", api.easy_reset);
  bound &= bind(library, "curl_easy_setopt", api.easy_setopt);
  bound &= bind(library, "curl_easy_strerror", api.easy_strerror);
  bound &= bind(library, "curl_global_cleanup", api.global_cleanup);
  bound &= bind(library, "curl_global_init", api.global_init);
  bound &= bind(library, "curl_multi_add_handle", api.multi_add_handle);
  bound &= bind(library, "curl_multi_cleanup", api.multi_cleanup);
  bound &= bind(library, "curl_multi_info_read", api.multi_info_read);
  bound &= bind(library, "curl_multi_init", api.multi_init);
  bound &= bind(library, "curl_multi_perform", api.multi_perform);
  bound &= bind(library, "curl_multi_poll", api.multi_poll);
  bound &= bind(library, "curl_multi_remove_handle", api.multi_remove_handle);
  bound &= bind(library, "curl_multi_wakeup", api.multi_wakeup);
  bound &= bind(library, "curl_slist_append", api.slist_append);
  bound &= bind(library, "curl_slist_free_all", api.slist_free_all);
  api.loaded = bound;
  return api;
}

// The functions of the library, loaded on the first call (by whichever thread comes first).
const CurlApi& curl() {
  static const CurlApi api = loadCurl();
  return api;
}

// The connection opened ahead of the first request (preconnect), until a request takes it or
// its 90 s are up. Never destroyed: the thread that opened it may still wait when the program ends.
struct OpenedAhead {
  std::mutex lock;
  std::condition_variable changed;
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
};

OpenedAhead& openedAhead() {
  static auto* const ahead = new OpenedAhead;  // NOLINT(cppcoreguidelines-owning-memory)
  return *ahead;
}

// The host (without the brackets of an IPv6 address) and the port of an http or https address.
// Read here rather than by the library, which is not loaded before the first request: an address
// read differently only means that the connection opened ahead goes unused.
std::optional<std::pair<std::string, std::string>> hostAndPort(const std::string& url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, schemeEnd);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  std::string port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (port.empty()) return std::nullopt;
  std::string authority = url.substr(schemeEnd + 3, url.find_first_of("/?#", schemeEnd + 3) - schemeEnd - 3);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  std::string after;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) after = authority.substr(colon);
  }
  if (!after.empty()) {
    if (after.front() != ':') return std::nullopt;
    if (after.size() > 1) port = after.substr(1);
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(std::move(host), std::move(port));
}

// A TCP connection to the first address of host:port, within the connect timeout of a request; -1
// when there is none.
int connectTo(const std::string& host, const std::string& port, sockaddr_storage& peer, socklen_t& peerLength) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  if (found->ai_addrlen > sizeof peer) return -1;
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK, found->ai_protocol);
  if (fd < 0) return -1;
  bool connected = connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = poll(&writable, 1, static_cast<int>(kConnectTimeoutMs)) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  // Back to blocking, as the library's own sockets start.
  if (!connected || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  std::memcpy(&peer, found->ai_addr, found->ai_addrlen);
  peerLength = found->ai_addrlen;
  return fd;
}

// The thread of preconnect: opens the connection, offers it, and closes it if no request has
// taken it when an idle connection would be let go.
void openAhead(const std::string& url) {
  const std::optional<std::pair<std::string, std::string>> address = hostAndPort(url);
  if (!address) return;
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  const int fd = connectTo(address->first, address->second, peer, peerLength);
  if (fd < 0) return;
  OpenedAhead& ahead = openedAhead();
  std::unique_lock<std::mutex> held(ahead.lock);
  ahead.fd = fd;
  ahead.peer = peer;
  ahead.peerLength = peerLength;
  if (!ahead.changed.wait_for(held, std::chrono::seconds(kIdleConnectionSeconds), [&] { return ahead.fd != fd; })) {
    close(fd);
    ahead.fd = -1;
  }
}

// The connection opened ahead, when it goes to `address` and has not been closed by the other
// end meanwhile; CURL_SOCKET_BAD otherwise.
curl_socket_t takeOpenedAhead(const curl_sockaddr& address) {
  OpenedAhead& ahead = openedAhead();
  const std::lock_guard<std::mutex> held(ahead.lock);
  if (ahead.fd < 0 || address.addrlen != ahead.peerLength ||
      std::memcmp(&address.addr, &ahead.peer, ahead.peerLength) != 0) {
    return CURL_SOCKET_BAD;
  }
  const int fd = ahead.fd;
  ahead.fd = -1;
  ahead.changed.notify_all();
  // Nothing was sent on it, so nothing should have come: anything readable is its end.
  pollfd quiet{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&quiet, 1, 0) != 0) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// One easy handle and one multi handle for the process, so that connections are reused.
class SharedClient {
 public:
  // Without the library there are no handles, and every request fails to start.
  SharedClient() : trust_(caTrustFromEnvironment()) {
    if (!curl().loaded) return;
    curl().global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl().multi_init();
    easy_ = curl().easy_init();
  }
  ~SharedClient() {
    if (!curl().loaded) return;
    detach();
    if (easy_) curl().easy_cleanup(easy_);
    if (multi_) curl().multi_cleanup(multi_);
    curl().global_cleanup();
  }
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  CURLM* multi() { return multi_; }
  CURL* easy() { return easy_; }
  ClientSockets& sockets() { return sockets_; }
  const CaTrust& trust() const { return trust_; }

  // The certificates of NUSK_CA_BUNDLE, read once.
  const Result<std::string>& extraCertificates() {
    if (!extraCertificates_) {
      Result<std::string> read = readWholeFile(trust_.path);
      if (!read) read = Error::failed(trust_.variable + ": " + trust_.path + ": " + read.error().message);
      extraCertificates_.emplace(std::move(read));
    }
    return *extraCertificates_;
  }

  void attach() {
    curl().multi_add_handle(multi_, easy_);
    attached_ = true;
  }
  // Takes the easy handle out of the multi handle. A transfer that has not finished is abandoned.
  void detach() {
    if (attached_) curl().multi_remove_handle(multi_, easy_);
    attached_ = false;
    draining_.reset();
  }

  // Closes every connection, so that the next request opens a fresh one: after a transfer that was
  // cancelled, failed or cut short, its connection may be dead or in an unknown state.
  void dropConnections() {
    detach();
    if (multi_) curl().multi_cleanup(multi_);
    multi_ = curl().multi_init();
  }

  // The answer is complete but the end of its body is still to come: leave the transfer running so
  // that finishDrain can read that end and the connection can be reused.
  void startDrain(HeaderList headers) { draining_.emplace(Drain{Clock::now() + kDrainLimit, std::move(headers)}); }

  // Reads the end of a finished answer's body, waiting at most until its limit (reading once more
  // if that is already past); if it does not come, the connection is closed.
  void finishDrain() {
    if (!draining_) return;
    const Clock::time_point deadline = draining_->deadline;
    int running = 1;
    for (int pass = 0;; ++pass) {
      if (curl().multi_perform(multi_, &running) != CURLM_OK) break;
      if (!running) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 && pass > 0) break;
      curl().multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(left.count(), 0)), nullptr);
    }
    bool clean = false;
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) clean = message->data.result == CURLE_OK;
    }
    if (clean) {
      detach();
    } else {
      dropConnections();
    }
  }

 private:
  struct Drain {
    Clock::time_point deadline;
    HeaderList headers;  // still named by the running transfer
  };

  CaTrust trust_;
  std::optional<Result<std::string>> extraCertificates_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool attached_ = false;
  std::optional<Drain> draining_;
  ClientSockets sockets_;
};

// One client a thread: the main flow's requests share their connections, and a request made in
// the background (the cost of a cancelled reply) never touches them.
SharedClient& sharedClient() {
  thread_local SharedClient client;
  return client;
}

struct Transfer {
  Transfer(CURL* e, HttpResponseSink* s) : easy(e), sink(s) {}

  CURL* easy;
  HttpResponseSink* sink;
  bool statusSent = false;
  bool stoppedBySink = false;
  bool answerComplete = false;                   // the sink has all it wants; the rest of the body is dropped
  std::vector<curl_socket_t> openedSockets;      // the sockets of connections this transfer opened
  std::optional<Clock::time_point> connectedAt;  // when the first of them was connected
  curl_socket_t openedAhead = CURL_SOCKET_BAD;   // the socket of preconnect this transfer took
  const char* errorText = nullptr;               // the library's error buffer
  int requestStarts = 0;                         // how often the request was about to be written
  // The error of a try that timed out with part of the request acknowledged, when the library
  // was stopped from sending it again.
  std::optional<std::string> timedOutAfterSending;

  void sendStatus() {
    if (statusSent) return;
    statusSent = true;
    long code = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_header* retryAfter = nullptr;
    if (curl().easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK && retryAfter) {
      sink->onRetryAfter(retryAfter->value);
    }
    curl_off_t length = -1;
    if (curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      sink->onContentLength(static_cast<std::uint64_t>(length));
    }
    sink->onStatus(code);
  }
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->answerComplete) return bytes;
  transfer->sendStatus();
  if (!transfer->sink->onBody(std::string_view(data, bytes))) {
    transfer->stoppedBySink = true;
    if (transfer->sink->answerComplete()) {
      transfer->answerComplete = true;
      return bytes;
    }
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

void setKeepAliveProbes(curl_socket_t fd) {
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// Every new connection's socket, the service's or a proxy's.
int onSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    setKeepAliveProbes(fd);
    sharedClient().sockets().open.push_back(fd);
    if (user) static_cast<Transfer*>(user)->openedSockets.push_back(fd);
  }
  if (user && fd == static_cast<Transfer*>(user)->openedAhead) return CURL_SOCKOPT_ALREADY_CONNECTED;
  return CURL_SOCKOPT_OK;
}

// A new connection's socket: the one opened ahead when it goes to the same address, else a new
// one, as the library would make it.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  if (user && purpose == CURLSOCKTYPE_IPCXN) {
    const curl_socket_t ahead = takeOpenedAhead(*address);
    if (ahead != CURL_SOCKET_BAD) {
      static_cast<Transfer*>(user)->openedAhead = ahead;
      return ahead;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

// The local port of a socket, or 0.
int localPort(curl_socket_t fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// Whether the kernel acknowledged any byte of the request: the service may have it.
bool requestAcknowledged(const RequestSocket& request) {
  std::optional<std::uint64_t> now = request.ackedAtClose;
  if (!now && request.fd != CURL_SOCKET_BAD) {
    if (std::optional<Acknowledgements> acked = acknowledgements(request.fd)) now = acked->bytes;
  }
  return !now || *now > request.ackedBeforeRequest;
}

// Just before the request is written, on a new connection or a kept one: the limit on
// unacknowledged data, and how much the kernel had acknowledged on it until now. The library
// names the connection only by its ports here, so its socket is found among the open ones.
int onRequestStarting(void* user, char*, char*, int, int connLocalPort) {
  ClientSockets& sockets = sharedClient().sockets();
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer && transfer->requestStarts++ > 0 && sockets.request.timedOut && requestAcknowledged(sockets.request)) {
    // The library sends a request again by itself, on a fresh connection, when a kept one gave
    // nothing back. After a timeout with some of the request acknowledged the service may be
    // answering it already, so it is not sent twice: the first failure is reported.
    transfer->timedOutAfterSending = std::string(transfer->errorText ? transfer->errorText : "");
    return CURL_PREREQFUNC_ABORT;
  }
  sockets.request = RequestSocket{};
  for (curl_socket_t fd : sockets.open) {
    if (localPort(fd) != connLocalPort) continue;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedLimitMs, sizeof kUnacknowledgedLimitMs);
    if (std::optional<Acknowledgements> acked = acknowledgements(fd)) {
      sockets.request.fd = fd;
      sockets.request.ackedBeforeRequest = acked->bytes;
    }
    break;
  }
  return CURL_PREREQFUNC_OK;
}

// Every socket the library closes: the request's last count of acknowledged bytes is read first,
// as a failed connection is closed before its transfer reports the failure.
int onSocketClosed(void* user, curl_socket_t fd) {
  auto* sockets = static_cast<ClientSockets*>(user);
  if (sockets) {
    std::erase(sockets->open, fd);
    RequestSocket& request = sockets->request;
    if (fd == request.fd) {
      // Unknown counts as acknowledged: the request is then not sent again.
      const std::optional<Acknowledgements> acked = acknowledgements(fd);
      request.ackedAtClose = acked ? acked->bytes : request.ackedBeforeRequest + 1;
      request.timedOut = acked && acked->timedOut;
      request.fd = CURL_SOCKET_BAD;
    }
  }
  return ::close(fd);
}

// The certificate authorities the environment asks for, for the service and for an HTTPS proxy.
Status applyCaTrust(CURL* easy, SharedClient& client) {
  const CaTrust& trust = client.trust();
  switch (trust.kind) {
    case CaTrust::Kind::System: return ok();
    case CaTrust::Kind::ExtraFile: {
      // Besides the system's bundle and directory, which stay as they are.
      const Result<std::string>& pem = client.extraCertificates();
      if (!pem) return pem.error();
      curl_blob blob{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_NOCOPY};
      curl().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
      return ok();
    }
    case CaTrust::Kind::ReplacingFile:
      curl().easy_setopt(easy, CURLOPT_CAINFO, trust.path.c_str());
      curl().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO, trust.path.c_str());
      curl().easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
      return ok();
    case CaTrust::Kind::ReplacingDirectory:
      curl().easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl().easy_setopt(easy, CURLOPT_CAPATH, trust.path.c_str());
      curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
      curl().easy_setopt(easy, CURLOPT_PROXY_CAPATH, trust.path.c_str());
      return ok();
  }
  return ok();
}

// How connections are opened and kept: the connect limit, the idle limit, keep-alive probes, the
// limit on unacknowledged data.
void setConnectionOptions(CURL* easy, Transfer& transfer) {
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdleSeconds));
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveIntervalSeconds));
  curl().easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl().easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestStarting);
  curl().easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onSocketClosed);
  curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sharedClient().sockets());
}

bool isHttps(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

bool isConnected(curl_socket_t fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

// Whether the TLS handshake on a connection this transfer opened has run past its limit: counted
// from when its socket was seen connected (the library reports no time before the handshake is
// over), while the handshake is not done and nothing of the answer has arrived.
bool handshakeOverdue(Transfer& transfer) {
  if (transfer.openedSockets.empty() || transfer.statusSent) return false;
  curl_off_t handshakeDoneUs = 0;
  curl().easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDoneUs);
  if (handshakeDoneUs > 0) return false;
  const Clock::time_point now = Clock::now();
  if (!transfer.connectedAt) {
    for (curl_socket_t fd : transfer.openedSockets) {
      if (isConnected(fd)) transfer.connectedAt = now;
    }
    return false;
  }
  return now - *transfer.connectedAt >= kHandshakeLimit;
}

std::uint64_t bodySize(const HttpRequest& request) {
  return request.bodySource ? request.bodySource->size() : request.body.size();
}

// Whether all of the request body went out, so that nothing of the caller's is needed any more.
bool requestSent(CURL* easy, const HttpRequest& request) {
  curl_off_t uploaded = 0;
  curl().easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  return uploaded == static_cast<curl_off_t>(bodySize(request));
}

// The upload buffer of a body read from a source (the library's largest).
constexpr long kUploadBufferBytes = 2L << 20;

// A body read from a RequestBodySource; its first error is kept for the caller, and the transfer
// is stopped there.
struct SourceReader {
  RequestBodySource* source = nullptr;
  std::uint64_t sent = 0;
  std::optional<Error> error;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<SourceReader*>(user);
  if (!reader || reader->error) return CURL_READFUNC_ABORT;
  Result<std::size_t> got = reader->source->read(buffer, size * count);
  if (!got) {
    reader->error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 && reader->sent < reader->source->size()) {
    reader->error = Error::failed("the request body ended early");
    return CURL_READFUNC_ABORT;
  }
  reader->sent += *got;
  return *got;
}

// The library rewinds the body when it must send it again on a new connection.
int seekBody(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<SourceReader*>(user);
  if (!reader || reader->error || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (Status rewound = reader->source->rewind(); !rewound) {
    reader->error = rewound.error();
    return CURL_SEEKFUNC_FAIL;
  }
  reader->sent = 0;
  return CURL_SEEKFUNC_OK;
}

size_t endOfBody(char*, size_t, size_t, void*) { return 0; }

// Leaves a transfer whose answer is complete running without pointers into this call's frame.
void detachFromCaller(CURL* easy) {
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl().easy_setopt(easy, CURLOPT_READFUNCTION, endOfBody);
  curl().easy_setopt(easy, CURLOPT_READDATA, nullptr);
  curl().easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
  curl().easy_setopt(easy, CURLOPT_SOCKOPTDATA, nullptr);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  curl().easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
}

enum class Method { Post, Get };

// Whether a request has been made in this run (the main flow's alone, as every request is).
bool requestMade = false;

Status perform(Method method, const HttpRequest& request, CancelToken& cancel, HttpResponseSink& sink) {
  requestMade = true;
  SharedClient& client = sharedClient();
  // A password in the address is never shown.
  const std::string prefix = (method == Method::Post ? "Post \"" : "Get \"") + withoutUserInfo(request.url) + "\": ";
  if (!client.easy() || !client.multi()) return Error::failed(prefix + "cannot start the HTTP client");
  client.finishDrain();
  if (!client.multi()) return Error::failed(prefix + "cannot start the HTTP client");
  client.sockets().request = RequestSocket{};

  CURL* easy = client.easy();
  curl().easy_reset(easy);
  HeaderList headers;
  for (const std::string& h : request.headers) {
    curl_slist* grown = curl().slist_append(headers.get(), h.c_str());
    (void)headers.release();
    headers.reset(grown);
  }
  // Without this, large bodies wait for a "100 Continue" that many servers never send.
  headers.reset(curl().slist_append(headers.release(), "Expect:"));

  Transfer transfer(easy, &sink);
  char errorText[CURL_ERROR_SIZE] = {0};
  transfer.errorText = errorText;
  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  SourceReader reader;
  if (method == Method::Post && request.bodySource) {
    reader.source = request.bodySource.get();
    if (Status rewound = reader.source->rewind(); !rewound) return Error::failed(prefix + rewound.error().message);
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
    curl().easy_setopt(easy, CURLOPT_READDATA, &reader);
    curl().easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekBody);
    curl().easy_setopt(easy, CURLOPT_SEEKDATA, &reader);
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.source->size()));
    // Larger reads of a large body: fewer calls of the callback and of the system.
    curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  } else if (method == Method::Post) {
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (request.timeoutMs > 0) curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setConnectionOptions(easy, transfer);
  if (Status trusted = applyCaTrust(easy, client); !trusted) return Error::failed(prefix + trusted.error().message);

  CURLM* multi = client.multi();
  client.attach();
  cancel.setWaker([multi] { curl().multi_wakeup(multi); });

  const bool tls = isHttps(request.url);
  bool cancelled = false;
  bool handshakeTimedOut = false;
  int running = 1;
  while (running) {
    if (cancel.isCancelled()) {
      cancelled = true;
      break;
    }
    CURLMcode mc = curl().multi_perform(multi, &running);
    sink.onReadBatch();
    if (mc != CURLM_OK) break;
    if (!running || transfer.answerComplete) break;
    if (tls && handshakeOverdue(transfer)) {
      handshakeTimedOut = true;
      break;
    }
    curl().multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
  }
  cancel.setWaker(nullptr);

  std::optional<CURLcode> finished;
  int queued = 0;
  while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) finished = message->data.result;
  }

  const bool bodyStarted = transfer.statusSent;
  if (cancelled) {
    client.dropConnections();
    return Error::cancelled(bodyStarted ? std::string("request cancelled") : prefix + "request cancelled");
  }
  if (handshakeTimedOut) {
    client.dropConnections();
    return Error::failed(prefix + "TLS handshake timed out after 10 seconds");
  }
  if (transfer.answerComplete && !finished) {
    if (requestSent(easy, request)) {
      detachFromCaller(easy);
      client.startDrain(std::move(headers));
    } else {
      client.dropConnections();
    }
    return ok();
  }
  const CURLcode result = finished.value_or(CURLE_RECV_ERROR);
  if (result == CURLE_OK) {
    client.detach();
    transfer.sendStatus();
    return ok();
  }
  client.dropConnections();
  if (transfer.stoppedBySink) return ok();
  // The body could not be made: that is the failure, whatever the library made of the stop.
  if (reader.error) return Error::failed(prefix + reader.error->message);
  long headStatus = 0;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &headStatus);
  if (transfer.timedOutAfterSending) {
    // The failure of the try on the dead connection, not the stop of the library's resend.
    sink.onTimedOutBeforeHead(Acknowledged::Partly);
    std::string cause = transfer.timedOutAfterSending->empty() ? std::string(curl().easy_strerror(CURLE_RECV_ERROR))
                                                               : *transfer.timedOutAfterSending;
    while (!cause.empty() && cause.back() == '\n') cause.pop_back();
    return Error::failed(prefix + cause);
  }
  const RequestSocket& sent = client.sockets().request;
  const bool timedOut = sent.timedOut && (result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR);
  if (headStatus == 0 && timedOut) {
    sink.onTimedOutBeforeHead(requestAcknowledged(sent) ? Acknowledged::Partly : Acknowledged::Nothing);
  } else if (headStatus == 0 &&
             (result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR)) {
    sink.onDroppedBeforeHead();
  }
  // A head that arrived without any body byte still gives its status.
  if (!bodyStarted && headStatus >= 200) transfer.sendStatus();
  std::string cause = errorText[0] ? errorText : curl().easy_strerror(result);
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  if (bodyStarted) return Error::failed(cause);
  return Error::failed(prefix + cause);
}

}  // namespace

bool ErrorBody::add(std::string_view bytes) {
  if (cut_) return false;
  if (kept_.size() + bytes.size() <= kErrorBodyBytes) {
    kept_.append(bytes);
    return true;
  }
  const std::size_t room = kErrorBodyBytes - kept_.size();
  kept_.append(bytes.substr(0, room));
  cut_ = true;
  // Not inside a character: the bytes of one cut in two would show as a replacement. The
  // character may have begun in an earlier piece, so its start is looked for in what is kept.
  auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (!continues(bytes[room])) return false;
  std::size_t end = kept_.size();
  std::size_t following = 0;  // continuation bytes kept after the character's first byte
  while (following < 3 && end > 0 && continues(kept_[end - 1])) {
    --end;
    ++following;
  }
  if (end == 0) return false;
  const auto first = static_cast<unsigned char>(kept_[end - 1]);
  const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
  if (length > following + 1) kept_.resize(end - 1);  // the character does not end within the limit
  return false;
}

std::string ErrorBody::text(std::optional<std::uint64_t> contentLength) const {
  const std::string_view body = trimSpace(kept_);
  std::string shown(body);
  if (!cut_) return shown;
  if (contentLength && *contentLength > kept_.size()) {
    return shown + " \u2026 (" + std::to_string(*contentLength - kept_.size()) + " more bytes)";
  }
  return shown + " \u2026 (more not read)";
}

void preconnect(const std::string& url) {
  // After a request (a fetch of the model lists at start-up), the pool has its connection.
  static bool done = false;
  if (done || requestMade) return;
  // Through a proxy the connection goes to the proxy, as the library decides.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(proxy);  // NOLINT(concurrency-mt-unsafe): read before the thread starts
    if (value != nullptr && *value != '\0') return;
  }
  done = true;
  try {
    std::thread([url] { openAhead(url); }).detach();
  } catch (const std::system_error&) {
    // No thread: the first request connects, as it would without this.
  }
}

Status httpPost(const HttpRequest& request, CancelToken& cancel, HttpResponseSink& sink) {
  return perform(Method::Post, request, cancel, sink);
}

Status httpGet(const HttpRequest& request, CancelToken& cancel, HttpResponseSink& sink) {
  return perform(Method::Get, request, cancel, sink);
}

}  // namespace nusk
