// A local server on a free loopback port over a temporary home with
// master.db, and an HTTP client that sends whatever a test needs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.h"
#include "server/http/local_server.h"
#include "storage/db_pool.h"
#include "support/temp_home.h"

namespace zelva::server::testing {

// One reply as the client saw it.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const;
};

// Someone is signed in (the session slot holds user "1") unless a test empties it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server with these extra admitted origins (SetUp starts it with none).
  void restart(std::vector<std::string> allowed_origins);
  // Starts the server with `options`; a port of 0 picks a free one.
  void restart_with(ServerOptions options);

  // Sends one request. `host` replaces the client's own Host header; nothing
  // is sent for an absent `origin`.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::optional<std::string>& origin = std::nullopt,
             const std::optional<std::string>& host = std::nullopt);
  // POST /mcp with `message` written as JSON.
  Reply mcp(const nlohmann::json& message);
  // The "result" of a tools/call of `name` with `arguments`.
  nlohmann::json call_tool(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object());

  // A user row in master.db; answers its id.
  std::string add_user(const std::string& subject);
  // A migrated store registered to `owner`; active when `active`. Answers its registry id.
  std::string add_store(const std::string& owner, const std::string& display_name, bool active);
  // The pool of a store made by add_store.
  storage::DbPool store_pool(const std::string& store_id);

  // Fills the session slot with user "1", or empties it.
  void sign_in_person();
  void sign_out_person();

  std::uint16_t port() const { return server_->port(); }

  zelva::testing::TempHome home_;
  LocalServerContext context_;

 private:
  void stop();
  std::unique_ptr<LocalServer> server_;
  std::thread thread_;
  std::map<std::string, storage::DbPool> stores_;
};

// A server whose tools speak to a fake model server, over an active store
// (registered to user "1") holding one empty nabha named "main".
class StoreToolTest : public ServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void ok(const Result<std::int64_t>& done) { ASSERT_TRUE(done.ok()) << done.error(); }
  // A node of the test's nabha; answers its id.
  std::string node(const std::optional<std::string>& parent, std::int64_t depth, std::int64_t position,
                   const std::string& name);

  zelva::testing::FakeModelServer fake_;
  std::string store_id_;
  std::string nabha_;
  storage::DbPool pool_;
};

}  // namespace zelva::server::testing
