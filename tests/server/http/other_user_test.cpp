// Another account of the computer reaches 127.0.0.1 as well: its programs
// are refused on every route, before the doors, and the connection closed;
// the same requests from the program's own user are served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "server/http/doors.h"
#include "server/server_fixture.h"
#include "support/descriptor_shortage.h"
#include "support/other_user.h"
#include "support/raw_client.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

// One request, as a client would write it.
struct RouteCase {
  const char* method;
  const char* target;
  std::string body;
  bool speaks_jsonrpc;  // the refusal is a JSON-RPC error
};

// `c` to the server on `port` with a loopback Host and its body's length.
std::string request_text(const RouteCase& c, std::uint16_t port, const std::string& extra_headers = "") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
      c.method, c.target, port, extra_headers, c.body.size(), c.body);
}

// The status and body of a raw reply, and whether it carries a CORS header.
struct RawReply {
  int status = 0;
  std::string body;
  bool cors = false;
};

RawReply read_reply(const std::string& text) {
  RawReply reply;
  if (text.size() > 12 && text.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(text.substr(9, 3));
  const auto end_of_head = text.find("\r\n\r\n");
  const std::string head = text.substr(0, end_of_head);
  if (end_of_head != std::string::npos) reply.body = text.substr(end_of_head + 4);
  reply.cors = head.find("Access-Control-Allow-Origin") != std::string::npos;
  return reply;
}

std::vector<RouteCase> every_route() {
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"zelva_search_memory","arguments":{"query":"boiler"}}})";
  return {
      {"GET", "/api/health", "", false},
      {"GET", "/api/status", "", false},
      {"GET", "/api/zelvas", "", false},
      {"POST", "/api/run", R"({"command":"list zelvas"})", false},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", true},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", true},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", true},
      {"POST", "/mcp", call, true},
      {"POST", "/mcp?session=1", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", true},
      {"GET", "/mcp", "", false},
      {"OPTIONS", "/mcp", "", false},
      {"POST", "/sql", R"({"zelvaId":"","sql":"SELECT 1"})", false},
      {"GET", "/nowhere", "", false},
  };
}

TEST_F(ServerTest, AnotherUsersProgramIsRefusedOnEveryRouteAndTheOwnUserServed) {
  if (!zelva::testing::can_act_as_other_user()) GTEST_SKIP() << "acting as another user needs root";
  const json jsonrpc_refusal = {
      {"error", {{"code", -32001}, {"message", kOtherUserRefused}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
  const json plain_refusal = {{"error", "forbidden"}, {"ok", false}, {"reason", kOtherUserRefused}};

  ::testing::internal::CaptureStderr();
  for (const auto& c : every_route()) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    // Another user's program, even with an admitted Origin: 403, and the connection closes.
    auto theirs =
        zelva::testing::exchange_as_other_user(port(), request_text(c, port(), "Origin: zelva://localhost\r\n"));
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    EXPECT_TRUE(theirs->closed_by_server);
    const RawReply refused = read_reply(theirs->received);
    EXPECT_EQ(refused.status, 403) << theirs->received;
    EXPECT_FALSE(refused.cors);
    if (c.method != std::string("OPTIONS")) {
      EXPECT_EQ(json::parse(refused.body, nullptr, false), c.speaks_jsonrpc ? jsonrpc_refusal : plain_refusal)
          << refused.body;
    }

    // The program's own user, on the same route: served as before (POST /sql
    // still refuses a person who is no developer, for that reason).
    zelva::testing::RawClient own(port());
    ASSERT_TRUE(own.connected());
    ASSERT_TRUE(own.send_text(request_text(c, port(), "Connection: close\r\n")));
    const RawReply served = read_reply(own.read_all());
    EXPECT_GT(served.status, 0);
    EXPECT_EQ(served.body.find(kOtherUserRefused), std::string::npos) << served.body;
  }
  // A body too large is refused as well, before its size is judged.
  auto theirs = zelva::testing::exchange_as_other_user(
      port(),
      fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{{", port(), 64u << 20));
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  EXPECT_EQ(read_reply(theirs->received).status, 403) << theirs->received;
  const std::string err = ::testing::internal::GetCapturedStderr();

  // One line for the user, however many connections it made.
  const std::string line =
      fmt::format("[ZELVA-SERVER] refused a connection from user {}: only programs run by user {} may connect\n",
                  zelva::testing::kOtherUser, ::geteuid());
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
}

// [::1] at `port`, as a socket address.
sockaddr_in6 ipv6_loopback(std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  return address;
}

// Whether binding [::1] at `port` fails as taken for another program that
// asks to share it every way it can (SO_REUSEADDR and SO_REUSEPORT); the
// errno of the failure, 0 when it bound.
int bind_ipv6_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  const sockaddr_in6 address = ipv6_loopback(port);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return bound;
}

// Everything the server at [::1]:`port` answers to `request`, until it closes.
std::string exchange_over_ipv6(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in6 address = ipv6_loopback(port);
  std::string received;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

// A program short of descriptors cannot always tell who calls, and must keep
// its last descriptors for its keyring, stores and log: the person's own
// client is then told that ZELVA ran out of descriptors (a JSON-RPC error on
// /mcp, its id echoed; 503 elsewhere), never that it is another user.
TEST_F(ServerTest, ACallerMetShortOfDescriptorsIsToldSoNotRefusedAsAnotherUser) {
  const std::string shortage_text = "cannot open another connection: ZELVA has run out of file descriptors";
  for (const auto& c : {RouteCase{"GET", "/api/health", "", false},
                        RouteCase{"POST", "/mcp", R"({"jsonrpc":"2.0","id":9,"method":"ping"})", true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    // Made before the shortage, connected during it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const timeval hang_guard{120, 0};  // only a hang reaches it
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang_guard, sizeof hang_guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port());
    const std::string request = request_text(c, port(), "Connection: close\r\n");
    std::string received;
    {
      zelva::testing::DescriptorShortage shortage;
      ASSERT_TRUE(shortage.in_force());
      ASSERT_TRUE(shortage.give_back_one());  // for the server to accept the connection with
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const RawReply reply = read_reply(received);
    EXPECT_EQ(reply.body.find(kOtherUserRefused), std::string::npos) << received;
    const json body = json::parse(reply.body, nullptr, false);
    if (c.speaks_jsonrpc) {
      EXPECT_EQ(reply.status, 200) << received;
      EXPECT_EQ(body["id"], 9) << received;
      EXPECT_EQ(body["error"]["message"].get<std::string>().rfind(shortage_text, 0), 0u) << received;
    } else {
      EXPECT_EQ(reply.status, 503) << received;
      EXPECT_EQ(body["reason"].get<std::string>().rfind(shortage_text, 0), 0u) << received;
    }
  }
  // Served again once descriptors are free.
  EXPECT_EQ(send("GET", "/api/health").status, 200);
}

// A client that says "localhost" may reach ::1 first: the server holds [::1]
// at its port, so no other program can take it, and checks its callers there
// as on 127.0.0.1.
TEST_F(ServerTest, TheIpv6LoopbackAtThePortIsHeldAndItsCallersChecked) {
  if (bind_ipv6_loopback(0) == EADDRNOTAVAIL || bind_ipv6_loopback(0) == EAFNOSUPPORT) {
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  }
  EXPECT_EQ(bind_ipv6_loopback(port()), EADDRINUSE);

  const RouteCase ping{"POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", true};
  const std::string request = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: [::1]:{}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      port(), ping.body.size(), ping.body);
  const RawReply own = read_reply(exchange_over_ipv6(port(), request));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(json::parse(own.body, nullptr, false)["id"], 2) << own.body;

  if (!zelva::testing::can_act_as_other_user()) return;
  auto theirs = zelva::testing::exchange_as_other_user(port(), request, AF_INET6);
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  const RawReply refused = read_reply(theirs->received);
  EXPECT_EQ(refused.status, 403) << theirs->received;
  EXPECT_NE(refused.body.find(kOtherUserRefused), std::string::npos) << refused.body;
}

}  // namespace
}  // namespace zelva::server::testing
