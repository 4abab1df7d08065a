// The local server over real HTTP: its doors, the preflight, the switches,
// the routes and the status endpoints.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/server_fixture.h"
#include "support/free_port.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

// The exact 404 body: its keys are sorted, and it lists the routes in a fixed order.
constexpr const char* kNotFound =
    R"x({"available_endpoints":["GET  /api/health","GET  /api/status","GET  /api/zelvas","POST /mcp",)x"
    R"x("POST /sql  (DEV-only, SELECT-only)"],"error":"not_found","ok":false})x";
// The 503 bodies for a switched-off REST API or MCP endpoint carry no "ok" key, unlike the 404
// body.
constexpr const char* kRestOff =
    R"({"error":"endpoint_disabled","reason":"Local REST API disabled in ZELVA Settings"})";
constexpr const char* kMcpOff = R"({"error":"endpoint_disabled","reason":"MCP endpoint disabled in ZELVA Settings"})";

TEST_F(ServerTest, HostMustNameThisServerOnLoopback) {
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {fmt::format("127.0.0.1:{}", port()), 200},
      {fmt::format("localhost:{}", port()), 200},
      {fmt::format("LocalHost:{}", port()), 200},
      {fmt::format("[::1]:{}", port()), 200},
      {fmt::format("[::1]:{}", port() + 1), 403},
      {fmt::format("[::2]:{}", port()), 403},
      {"evil.example", 403},
      {fmt::format("evil.example:{}", port()), 403},
      {fmt::format("127.0.0.1:{}", port() + 1), 403},
      {"127.0.0.1", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    auto reply = send("GET", "/api/health", "", std::nullopt, c.host);
    EXPECT_EQ(reply.status, c.status) << "Host: " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(reply.json()["error"], "forbidden");
      EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));
    }
  }
  // The doors come before every route, the preflight and the SQL console included.
  EXPECT_EQ(send("OPTIONS", "/mcp", "", std::nullopt, "evil.example:80").status, 403);
  // The SQL console is refused on the host alone, before its body is answered.
  EXPECT_EQ(send("POST", "/sql", "{}", std::nullopt, "evil.example:80").status, 403);
}

TEST_F(ServerTest, OriginIsEchoedOnlyWhenAdmitted) {
  restart({"https://tool.example"});
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200},
      {fmt::format("http://127.0.0.1:{}", port()), 200},
      {fmt::format("http://localhost:{}", port()), 200},
      {fmt::format("http://[::1]:{}", port()), 200},
      {fmt::format("http://[::1]:{}", port() + 1), 403},
      {"zelva://localhost", 200},
      {"https://tool.example", 200},
      {"https://tool.example.evil", 403},
      {"https://evil.example", 403},
      {fmt::format("http://127.0.0.1:{}", port() + 1), 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    auto reply = send("GET", "/api/health", "", c.origin);
    const std::string label = c.origin.value_or("(none)");
    EXPECT_EQ(reply.status, c.status) << label;
    if (c.status == 200 && c.origin) {
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.origin) << label;
    } else {
      EXPECT_FALSE(reply.header("Access-Control-Allow-Origin")) << label;
    }
    // Every 200 carries Vary: Origin, even with no Origin sent, since the CORS header depends on
    // it.
    if (c.status == 200) {
      EXPECT_EQ(reply.header("Vary"), "Origin") << label;
    }
  }
}

// With both switches off, OPTIONS still answers 204 on every path, even an unknown one. It sends
// an empty body and no Content-Type, and echoes the origin with fixed method and header lists.
TEST_F(ServerTest, PreflightAnswersBeforeTheSwitches) {
  context_.mcp_enabled->store(false);
  context_.api_enabled->store(false);
  for (const char* path : {"/mcp", "/api/zelvas", "/nowhere"}) {
    auto reply = send("OPTIONS", path, "", std::string("zelva://localhost"));
    EXPECT_EQ(reply.status, 204) << path;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "zelva://localhost");
    EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_FALSE(reply.header("Content-Type"));
  }
}

// Body is compared only when the case gives one. /api/health answers whatever the switches say and
// ignores a query string. Its trailing-slash form falls under the /api/ prefix, so it gets 503
// when REST is off and 404 when on. "/api" alone is 404. With MCP off, every path starting with
// /mcp, "/mcpx" included, gets 503. With MCP on, only the exact "/mcp" matches. Paths are matched
// case-sensitively and without percent-decoding. DELETE on /api/status gets 200.
TEST_F(ServerTest, RoutesAndSwitches) {
  struct Case {
    bool api;
    bool mcp;
    std::string method;
    std::string target;
    int status;
    std::string body;  // exact when not empty
  };
  const std::string health = fmt::format(R"({{"ok":true,"port":{},"service":"zelva","version":"1.5.0"}})", port());
  const std::vector<Case> cases = {
      {true, true, "GET", "/api/health", 200, health},
      {false, false, "GET", "/api/health", 200, health},
      {false, true, "GET", "/api/health?x=1", 200, health},
      {false, true, "GET", "/api/health/", 503, kRestOff},
      {true, true, "GET", "/api/health/", 404, kNotFound},
      {false, true, "GET", "/api/zelvas", 503, kRestOff},
      {false, true, "POST", "/api/run", 503, kRestOff},
      {false, true, "GET", "/api", 404, kNotFound},
      {true, false, "POST", "/mcp", 503, kMcpOff},
      {true, false, "GET", "/mcpx", 503, kMcpOff},
      {true, false, "POST", "/mcp/", 503, kMcpOff},
      {true, true, "POST", "/mcp/", 404, kNotFound},
      {true, true, "PUT", "/mcp", 404, kNotFound},
      {true, true, "GET", "/api/run", 404, kNotFound},
      {true, true, "POST", "/api/run", 501,
       R"({"error":"not_implemented_yet","hint":"Use POST /mcp with method='tools/call' and the desired zelva_* tool. /api/run is reserved for V1.4.3+.","ok":false})"},
      {true, true, "GET", "/mcp", 200,
       R"({"hint":"POST a JSON-RPC 2.0 request to this URL. Try `initialize`.","ok":true,"service":"zelva-mcp","transport":"http-json-rpc","version":"1.5.0"})"},
      {true, true, "DELETE", "/api/status", 200, ""},
      {true, true, "GET", "/API/health", 404, kNotFound},
      {true, true, "GET", "/api/%68ealth", 404, kNotFound},
  };
  for (const auto& c : cases) {
    context_.api_enabled->store(c.api);
    context_.mcp_enabled->store(c.mcp);
    auto reply = send(c.method, c.target);
    const std::string label = fmt::format("{} {} api={} mcp={}", c.method, c.target, c.api, c.mcp);
    EXPECT_EQ(reply.status, c.status) << label;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << label;
    }
    // Only the switch replies use bare application/json; every other reply, the 404 included, adds
    // charset=utf-8.
    if (c.status == 503) {
      EXPECT_EQ(reply.header("Content-Type"), "application/json") << label;
    } else {
      EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << label;
    }
    // No Origin is sent, so no reply may carry the CORS header.
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin")) << label;
  }
}

// With both switches off, /sql is neither switched off (503) nor missing (404).
TEST_F(ServerTest, SqlRouteIsGovernedByNoSwitch) {
  context_.api_enabled->store(false);
  context_.mcp_enabled->store(false);
  auto reply = send("POST", "/sql", R"({"db":"master","sql":"SELECT 1"})");
  EXPECT_NE(reply.status, 503);
  EXPECT_NE(reply.status, 404);
}

// With no stores, the active id is null and the count is 0. The paths come from the fixture's
// temporary home.
TEST_F(ServerTest, StatusAndRegistryOfAnEmptyRegistry) {
  auto status = send("GET", "/api/status").json();
  EXPECT_EQ(status["active_zelva_id"], nullptr);
  EXPECT_EQ(status["zelva_count"], 0);
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["data_dir"], home_.data_dir().string());
  EXPECT_EQ(status["master_db"], (home_.data_dir() / "master.db").string());
  EXPECT_EQ(status["version"], "1.5.0");
  EXPECT_EQ(send("GET", "/api/zelvas").body, R"({"ok":true,"zelvas":[]})");
}

// The status routes name only the stores of the person signed in; while no
// one is, none.
TEST_F(ServerTest, StatusAndRegistryListOnlyTheSignedInPersonsStores) {
  const auto alice = add_user("1");  // the person signed in
  const auto bob = add_user("2");
  const auto first = add_store(alice, "First", false);
  const auto second = add_store(alice, "Second", false);
  const auto theirs = add_store(bob, "Theirs", true);
  // Backdating the first store makes it the oldest, which the listing order below relies on, and
  // gives it a known last_opened_at.
  ASSERT_TRUE(context_.master_pool
                  .execute("UPDATE zelva_registry SET created_at = '2020-01-01 00:00:00', "
                           "last_opened_at = '2021-02-03 04:05:06' WHERE id = ?",
                           {first})
                  .ok());

  // Another person's active store is neither counted nor named.
  auto status = send("GET", "/api/status").json();
  // Bob's store is marked active but is neither counted nor reported as the active id.
  EXPECT_EQ(status["zelva_count"], 2);
  EXPECT_EQ(status["active_zelva_id"], nullptr);
  auto zelvas = send("GET", "/api/zelvas").json()["zelvas"];
  ASSERT_EQ(zelvas.size(), 2u);
  EXPECT_EQ(send("GET", "/api/zelvas").body.find(theirs), std::string::npos);

  // Clearing every flag and then setting only the second store leaves exactly one active store of
  // this person.
  ASSERT_TRUE(context_.master_pool.execute("UPDATE zelva_registry SET is_active = 0").ok());
  ASSERT_TRUE(context_.master_pool.execute("UPDATE zelva_registry SET is_active = 1 WHERE id = ?", {second}).ok());
  status = send("GET", "/api/status").json();
  EXPECT_EQ(status["active_zelva_id"], second);
  auto list = send("GET", "/api/zelvas");
  zelvas = list.json()["zelvas"];
  ASSERT_EQ(zelvas.size(), 2u);
  EXPECT_EQ(zelvas[0]["id"], first);  // oldest first
  EXPECT_EQ(zelvas[0]["is_active"], false);
  EXPECT_EQ(zelvas[0]["last_opened_at"], "2021-02-03 04:05:06");
  EXPECT_EQ(zelvas[1]["id"], second);
  EXPECT_EQ(zelvas[1]["is_active"], true);
  // The second store was never given a last-opened time, so the field is null.
  EXPECT_EQ(zelvas[1]["last_opened_at"], nullptr);
  EXPECT_EQ(zelvas[1]["display_name"], "Second");
  EXPECT_EQ(zelvas[1]["file_name"], second + ".db");
  // Keys come out sorted.
  EXPECT_NE(list.body.find(R"({"created_at":)"), std::string::npos);

  // After sign-out, the same registry rows produce a count of 0 and an empty list.
  sign_out_person();
  status = send("GET", "/api/status").json();
  EXPECT_EQ(status["zelva_count"], 0);
  EXPECT_EQ(status["active_zelva_id"], nullptr);
  EXPECT_EQ(send("GET", "/api/zelvas").body, R"({"ok":true,"zelvas":[]})");
}

// A second server on the port the fixture already holds must fail. The failure goes to stderr,
// beginning with the prefix (rfind at 0) and followed by the advice line, and the first server is
// left running.
TEST_F(ServerTest, ABusyPortIsReportedAndNotShared) {
  ::testing::internal::CaptureStderr();
  run_local_server(context_, ServerOptions{port(), {}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind(fmt::format("[ZELVA-SERVER] FAILED to bind 127.0.0.1:{} \u2014 ", port()), 0), 0u) << err;
  EXPECT_NE(err.find("\n[ZELVA-SERVER] If another ZELVA instance is running, close it.\n"), std::string::npos);
  // The first server still answers.
  EXPECT_EQ(send("GET", "/api/health").status, 200);
}

TEST(LocalServerStart, BindsTheGivenPort) {
  zelva::testing::TempHome home;
  LocalServerContext context;
  context.data_dir = home.data_dir();
  // The fixture's server is not used here: a fresh context is bound to a port from the helper, and
  // the bound server must report that same number.
  const auto free = static_cast<std::uint16_t>(zelva::testing::closed_loopback_port());
  auto bound = LocalServer::bind(context, ServerOptions{free, {}});
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ((*bound)->port(), free);
}

}  // namespace
}  // namespace zelva::server::testing
