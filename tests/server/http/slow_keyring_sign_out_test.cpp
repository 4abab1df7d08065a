// A sign-out that waits on a slow keyring holds up no other client: the
// session is held only to read and to empty it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "identity/session_persistence.h"
#include "server/server_fixture.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

// As many requests that ask who is signed in as the server has handlers for
// requests answered at once: were the session held, none would be left.
constexpr int kQuickHandlers = 8;

// Lets the keyring's held deletes go when it goes, whatever the test found.
struct ReleaseDeletes {
  zelva::testing::FakeCredentialStore& store;
  ~ReleaseDeletes() { store.release_deletes(); }
};

TEST_F(ServerTest, ASignOutWaitingOnTheKeyringHoldsUpNoClient) {
  AppState state;
  state.data_dir = context_.data_dir;
  state.master_pool = context_.master_pool;
  state.session = context_.session;  // the server's own slot
  home_.credentials().put("oauth-refresh-v1-1", "rt");
  home_.credentials().put("last-signed-in-sub", "1");
  home_.credentials().hold_deletes();

  std::future<void> signing_out;
  std::vector<std::future<Reply>> statuses;
  const ReleaseDeletes release{home_.credentials()};  // goes first, so the futures above can end
  signing_out = std::async(std::launch::async, [&state] { identity::sign_out(state); });
  home_.credentials().wait_for_held_delete();

  // While the sign-out waits on the keyring: who is signed in, on every
  // quick handler at once, then ping, tools/list and health.
  statuses.reserve(kQuickHandlers);
  for (int i = 0; i < kQuickHandlers; ++i) {
    statuses.push_back(std::async(std::launch::async, [this] { return send("GET", "/api/status"); }));
  }
  const Reply ping = mcp({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
  const Reply list = mcp({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  const Reply health = send("GET", "/api/health");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["result"]["tools"].size(), 8u) << list.body;
  EXPECT_EQ(health.status, 200);
  for (auto& status : statuses) {
    const Reply reply = status.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json().value("ok", false), true) << reply.body;
  }
  // All of it answered before the keyring let the sign-out go on.
  EXPECT_EQ(signing_out.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  home_.credentials().release_deletes();
  signing_out.get();
  EXPECT_FALSE(context_.session->get().has_value());
  EXPECT_FALSE(home_.credentials().peek("oauth-refresh-v1-1").has_value());
  EXPECT_FALSE(home_.credentials().peek("last-signed-in-sub").has_value());
}

}  // namespace
}  // namespace zelva::server::testing
