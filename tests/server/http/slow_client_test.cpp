// Clients that send slowly or not at all hold only their own connection:
// other requests are answered meanwhile, and a request that does not arrive
// whole by the deadline has its connection closed.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/server_fixture.h"
#include "support/raw_client.h"
#include "support/timeline.h"

namespace zelva::server::testing {
namespace {

using namespace std::chrono_literals;
using zelva::testing::RawClient;
using zelva::testing::Timeline;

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

// Silent sockets, clients that trickle their headers and clients that trickle
// their bodies, all open at once: a health check and a tools/list from
// another client are answered before any of them is cut by its deadline.
TEST_F(ServerTest, HostileClientsCostOthersNothing) {
  ServerOptions options;
  options.port = 0;
  options.head_deadline = 5s;
  restart_with(std::move(options));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  std::vector<std::unique_ptr<RawClient>> silent, slow_head, slow_body;
  for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<RawClient>(port()));
  for (int i = 0; i < 16; ++i) {
    slow_head.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(slow_head.back()->send_text("POST /mcp HTTP/1.1\r\n" + host));
    slow_body.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(slow_body.back()->send_text("POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n{"));
  }
  for (const auto& c : silent) ASSERT_TRUE(c->connected());

  Timeline timeline;
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    for (int i = 0; !done; ++i) {
      for (auto& c : slow_head) c->send_text("X-Slow-" + std::to_string(i) + ": 1\r\n");
      for (auto& c : slow_body) c->send_text(" ");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread watcher([&] {
    for (auto* group : {&silent, &slow_head, &slow_body}) {
      for (auto& c : *group) c->read_all();  // returns once the server closes it
    }
    timeline.note("a hostile client was cut");
  });

  const auto health = send("GET", "/api/health");
  timeline.note("health answered");
  const auto tools = mcp({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  timeline.note("tools/list answered");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(tools.status, 200);
  EXPECT_TRUE(tools.json()["result"].contains("tools"));

  watcher.join();
  done = true;
  trickler.join();
  EXPECT_EQ(timeline.events(),
            (std::vector<std::string>{"health answered", "tools/list answered", "a hostile client was cut"}));
}

TEST_F(ServerTest, AKeptAliveConnectionServesAgainAndIsClosedWhenIdle) {
  ServerOptions options;
  options.port = 0;
  options.idle_timeout = 1s;
  restart_with(std::move(options));
  RawClient client(port());
  const std::string get = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send_text(get + get));
  // Both answers come on the one connection, which then closes for idling,
  // but no sooner than twice the time the client is told it may keep it: a
  // client that keeps to it never sends on a connection the server closed.
  const std::string replies = client.read_all();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_NE(replies.find("\r\nKeep-Alive: timeout=1\r\n"), std::string::npos) << replies;
  const std::string body =
      R"({"ok":true,"port":)" + std::to_string(port()) + R"(,"service":"zelva","version":"1.5.0"})";
  const auto first = replies.find(body);
  ASSERT_NE(first, std::string::npos) << replies;
  EXPECT_NE(replies.find(body, first + body.size()), std::string::npos) << replies;
  EXPECT_EQ(replies.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ServerTest, ABodyOverTheLimitIsRefusedBeforeItIsRead) {
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::size_t nine_mib = 9u << 20;
  // The client's own bodies are in memory before the first measure: only what
  // the server holds counts (a sanitizer keeps freed memory a while).
  const std::string body(nine_mib, ' ');
  const std::string chunk = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
  const long before = resident_kib();
  {
    // The whole body is sent; the refusal comes from the declared length.
    RawClient client(port());
    ASSERT_TRUE(client.send_text(head + "Content-Length: " + std::to_string(nine_mib) + "\r\n\r\n"));
    std::thread sender([&] { client.send_text(body); });
    const std::string reply = client.read_all();
    sender.join();
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find(R"({"error":"payload_too_large","ok":false,"reason":"request body larger than 8 MiB"})"),
              std::string::npos)
        << reply;
  }
  // The server held none of it.
  EXPECT_LT(resident_kib() - before, 4 * 1024);
  {
    // Asked to go ahead first: refused without any of the body.
    RawClient client(port());
    ASSERT_TRUE(
        client.send_text(head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(nine_mib) + "\r\n\r\n"));
    EXPECT_EQ(client.read_all().rfind("HTTP/1.1 413 ", 0), 0u);
  }
  {
    // A chunked body is cut once it passes the limit.
    RawClient client(port());
    ASSERT_TRUE(client.send_text(head + "Transfer-Encoding: chunked\r\n\r\n"));
    std::thread sender([&] {
      for (int i = 0; i < 9 && client.send_text(chunk); ++i) {
      }
    });
    const std::string reply = client.read_all();
    sender.join();
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply.substr(0, 200);
  }
  // A body under the limit is read as usual.
  const std::string padded =
      R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":")" + std::string(1u << 20, 'p') + "\"}}";
  const auto ping = send("POST", "/mcp", padded);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"id":7,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace zelva::server::testing
