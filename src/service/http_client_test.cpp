#include "service/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace nusk {
namespace {

// A loopback server that accepts one connection, reads the request head, sends `reply` and then
// keeps the connection open without a word until the test ends.
class StallingServer {
 public:
  explicit StallingServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      client_ = accept(listener_, nullptr, nullptr);
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(client_, buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)write(client_, reply_.data(), reply_.size());
    });
  }
  ~StallingServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (client_ >= 0) close(client_);
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/path"; }
  int port() const { return port_; }

 private:
  std::string reply_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class CollectingSink : public HttpResponseSink {
 public:
  void onStatus(long code) override { status = code; }
  bool onBody(std::string_view bytes) override {
    body.append(bytes);
    gotBody = true;
    return true;
  }
  long status = 0;
  std::string body;
  std::atomic<bool> gotBody{false};  // read by the cancelling thread
};

// Cancels `token` from another thread once `ready` holds, as the interrupt watcher does.
std::thread cancelWhen(CancelToken& token, std::function<bool()> ready) {
  return std::thread([&token, ready = std::move(ready)] {
    while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
}

TEST(ErrorBody, KeepsTheFirstMebibyteAndSaysHowMuchWasLeft) {
  const std::string mib(kErrorBodyBytes, 'a');
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::uint64_t> contentLength;
    std::string text;
    std::size_t accepted;  // pieces taken before the body was given up
  } cases[] = {
      {"short, trimmed", {" \n hi", " there\r\n"}, 14, "hi there", 2},
      {"exactly the limit", {mib.substr(0, 10), mib.substr(10)}, std::nullopt, mib, 2},
      {"one byte more, no length", {mib, "b", "c"}, std::nullopt, mib + " \u2026 (more not read)", 1},
      {"one byte more, with its length", {mib + "b"}, kErrorBodyBytes + 1, mib + " \u2026 (1 more bytes)", 0},
      {"a length that does not add up", {mib + "bc"}, 5, mib + " \u2026 (more not read)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorBody body;
    std::size_t accepted = 0;
    while (accepted < c.pieces.size() && body.add(c.pieces[accepted])) ++accepted;
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(body.text(c.contentLength), c.text);
  }
  // The cut is not made inside a character: the bytes of one cut in two would show as a replacement.
  std::string characters = "x";
  while (characters.size() <= kErrorBodyBytes) characters += "\xc3\xa9";
  const std::string expected = characters.substr(0, kErrorBodyBytes - 1) + " \u2026 (" +
                               std::to_string(characters.size() - (kErrorBodyBytes - 1)) + " more bytes)";
  // Whole, and in pieces split so that the cut character began in an earlier piece, up to the
  // last byte before the limit.
  for (std::size_t split : {std::size_t{0}, kErrorBodyBytes - 1, kErrorBodyBytes - 3, kErrorBodyBytes}) {
    SCOPED_TRACE(split);
    ErrorBody body;
    if (split > 0) {
      ASSERT_TRUE(body.add(std::string_view(characters).substr(0, split)));
    }
    EXPECT_FALSE(body.add(std::string_view(characters).substr(split)));
    EXPECT_EQ(body.text(characters.size()), expected);
  }
}

TEST(HttpPost, CancelEndsTheWaitForTheResponseHead) {
  StallingServer server("");
  CancelToken token;
  CollectingSink sink;
  std::thread canceller = cancelWhen(token, [] { return true; });
  Status result = httpPost({server.url(), {}, "{}"}, token, sink);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, Error::Kind::Cancelled);
  EXPECT_EQ(result.error().message, "Post \"" + server.url() + "\": request cancelled");
}

TEST(HttpPost, CancelEndsAStalledBodyAndKeepsWhatArrived) {
  StallingServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n");
  CancelToken token;
  CollectingSink sink;
  std::thread canceller = cancelWhen(token, [&sink] { return sink.gotBody.load(); });
  Status result = httpPost({server.url(), {}, "{}"}, token, sink);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, Error::Kind::Cancelled);
  EXPECT_EQ(result.error().message, "request cancelled");
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.body, "hello");
}

TEST(HttpPost, ConnectionFailureNamesMethodAndAddress) {
  CancelToken token;
  CollectingSink sink;
  // Port 1 on loopback: nothing listens there.
  Status result = httpPost({"http://127.0.0.1:1/x", {}, ""}, token, sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, Error::Kind::Failed);
  EXPECT_EQ(result.error().message.rfind("Post \"http://127.0.0.1:1/x\": ", 0), 0u) << result.error().message;
}

// This process's descriptors of TCP connections to `port` on loopback.
std::vector<int> socketsConnectedTo(int port) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::stoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port) found.push_back(fd);
  }
  closedir(dir);
  return found;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

TEST(HttpPost, AnIdleConnectionIsProbedAfterThirtySecondsAndGivenUpWithinAMinute) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  CancelToken token;
  CollectingSink sink;
  Status result = httpPost({server.url(), {}, "{}"}, token, sink);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(sink.body, "ok");
  // The finished transfer's connection waits in the pool for the next request.
  const std::vector<int> sockets = socketsConnectedTo(server.port());
  ASSERT_EQ(sockets.size(), 1u);
  const int fd = sockets[0];
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = intOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_EQ(idle, 30);
  EXPECT_GT(interval, 0);
  EXPECT_GT(probes, 0);
  // Dead at most a minute after the last traffic, before the 90 s an idle connection is offered.
  EXPECT_LE(idle + interval * probes, 60) << "interval " << interval << ", probes " << probes;
}

}  // namespace
}  // namespace nusk
