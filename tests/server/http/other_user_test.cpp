// Another account of the computer reaches 127.0.0.1 as well: its programs
// are refused on every route, before the doors, and the connection closed;
// the same requests from the program's own user are served.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "server/http/doors.h"
#include "server/server_fixture.h"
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

}  // namespace
}  // namespace zelva::server::testing
