// Clients that send slowly or not at all hold only their own connection:
// other requests are answered meanwhile, and a request that does not arrive
// whole by the deadline has its connection closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server_fixture.h"

namespace zelva::server::testing {
namespace {

using namespace std::chrono_literals;

// A raw loopback connection that sends whatever it is told, as slowly as it likes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool send_text(const std::string& text) {
    if (closed_by_server()) return false;
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // True when the server has closed its side (or reset it); looks without waiting.
  bool closed_by_server() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // Everything the server sends until it closes.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Events in the order they happened.
class Timeline {
 public:
  void note(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ServerTest, AHealthCheckIsAnsweredWhileAnotherClientTricklesItsHeaders) {
  Timeline timeline;
  std::atomic<bool> started{false};
  std::atomic<bool> finish{false};
  std::thread slow([&] {
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    bool open = client.send_text("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n");
    started = true;
    // One header line every 100 ms for up to 30 s, until told to finish.
    for (int i = 0; open && !finish && i < 300; ++i) {
      std::this_thread::sleep_for(100ms);
      open = client.send_text("X-Slow-" + std::to_string(i) + ": 1\r\n");
    }
    if (open) open = client.send_text("\r\n");
    const std::string reply = open ? client.read_all() : "";
    timeline.note(reply.rfind("HTTP/1.1 200", 0) == 0 ? "slow answered" : "slow cut");
  });
  while (!started) std::this_thread::yield();

  const auto reply = send("GET", "/api/health");
  timeline.note("health answered");
  EXPECT_EQ(reply.status, 200);
  finish = true;
  slow.join();

  const auto events = timeline.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "health answered");
}

TEST_F(ServerTest, SilentConnectionsDoNotHoldTheServer) {
  ServerOptions options;
  options.port = 0;
  options.request_deadline = 2s;
  restart_with(std::move(options));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // Each silent connection sends nothing at all; the health check must not
  // wait for any of them.
  Timeline timeline;
  std::thread watcher([&] {
    for (auto& client : silent) client->read_all();  // returns once the server closes it
    timeline.note("silent closed");
  });
  const auto reply = send("GET", "/api/health");
  timeline.note("health answered");
  EXPECT_EQ(reply.status, 200);
  watcher.join();
  EXPECT_EQ(timeline.events().front(), "health answered");
}

TEST_F(ServerTest, ARequestThatDoesNotArriveByTheDeadlineIsCut) {
  ServerOptions options;
  options.port = 0;
  options.request_deadline = 500ms;
  restart_with(std::move(options));

  RawClient client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                               "\r\nContent-Length: 1000\r\n\r\n"));
  // The body comes one byte every 50 ms: 1000 bytes would take 50 s, each
  // read well inside any per-read time-out. The server closes first.
  int sent = 0;
  while (sent < 1000 && client.send_text("x")) {
    ++sent;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(sent, 1000);
  // The server goes on answering.
  EXPECT_EQ(send("GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace zelva::server::testing
