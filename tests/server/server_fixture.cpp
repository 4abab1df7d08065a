/*
 * Runs a LocalServer on a background thread for each test, over a master database in a temporary
 * home, and gives tests an HTTP client plus helpers that write users and migrated encrypted
 * stores. SetUp opens master.db, fills the shared context, signs user "1" in and starts the
 * server; restart_with stops any running server before binding the next one. TearDown stops the
 * server, then waits for the kept store's vector reading before closing that store. Pools made by
 * add_store stay in a map so store_pool can hand them back, and StoreToolTest layers a fake model
 * server and one nabha on top.
 */
#include "server/server_fixture.h"

#include <chrono>

#include "platform/text.h"
#include "server/search/candidate_vectors.h"
#include "server/tools/model_server_address.h"
#include "server/tools/store_access.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/sql_value.h"
#include "storage/store_schema.h"
#include "support/http_exchange.h"

namespace zelva::server::testing {
namespace {

// How long a request or the server's start may take before the test calls it
// a hang: far beyond any answer, even on a machine busy with other work.
constexpr std::chrono::seconds kHangGuard{120};

}  // namespace

std::optional<std::string> Reply::header(const std::string& name) const {
  // Stored names are lower-cased in send, so the asked name is lowered too; when a header repeats,
  // only one of its values is answered.
  auto it = headers.find(platform::ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// nlohmann::json::parse throws on text that is not JSON, such as the empty body of a Reply from a
// failed send.
nlohmann::json Reply::json() const { return nlohmann::json::parse(body); }

void ServerTest::SetUp() {
  auto master = storage::open_master(home_.data_dir() / storage::kMasterFileName);
  ASSERT_TRUE(master.ok()) << master.error();
  context_.data_dir = home_.data_dir();
  context_.master_pool = *master;
  // Both switches start on and are shared with the server through the context, so a test can flip
  // them while it runs.
  context_.api_enabled = std::make_shared<std::atomic<bool>>(true);
  context_.mcp_enabled = std::make_shared<std::atomic<bool>>(true);
  context_.session = std::make_shared<SessionSlot>();
  sign_in_person();
  // The server starts with no extra allowed origins.
  restart({});
}

void ServerTest::sign_in_person() {
  context_.session->set(storage::SessionUser{"g_1", "1", "u1@example.com", "User 1", false});
}

void ServerTest::sign_out_person() { context_.session->set(std::nullopt); }

void ServerTest::TearDown() {
  stop();
  // A background reading of the kept store's vectors ends with the test: it
  // must outlive neither the test's files nor the process's libraries.
  if (auto kept = kept_store_now()) kept->companion<CandidateVectors>()->wait_until_idle();
  close_kept_store();
}

void ServerTest::stop() {
  if (server_) server_->stop();
  // Joined before reset because the serving thread calls through server_; destroying the server
  // first would leave serve() running on a freed object.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void ServerTest::restart(std::vector<std::string> allowed_origins) {
  ServerOptions options;
  options.port = 0;
  options.allowed_origins = std::move(allowed_origins);
  restart_with(std::move(options));
}

void ServerTest::restart_with(ServerOptions options) {
  // Assigning a new thread to a thread_ that is still joinable would call std::terminate, so the
  // old server and thread must be gone first.
  stop();
  auto bound = LocalServer::bind(context_, std::move(options));
  ASSERT_TRUE(bound.ok()) << bound.error();
  server_ = std::move(bound).value();
  thread_ = std::thread([this] { server_->serve(); });
  // Waits for the server itself; the limit only guards against a hang.
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  // Polls every millisecond; after 120 seconds the loop gives up and the assertion below fails the
  // test.
  while (!server_->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(server_->is_running());
}

Reply ServerTest::send(const std::string& method, const std::string& target, const std::string& body,
                       const std::optional<std::string>& origin, const std::optional<std::string>& host) {
  platform::HttpRequest req;
  req.method = method;
  req.url = zelva::testing::loopback_url(port(), target);
  // Content-Type is sent only with a body, so a GET carries neither.
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (origin) req.headers.emplace_back("Origin", *origin);
  if (host) req.headers.emplace_back("Host", *host);
  // A busy machine may take long; only a hang fails.
  auto res = zelva::testing::http_send(std::move(req), {.timeout = kHangGuard});
  // On a transport or body error the failure is recorded and an empty Reply with status 0 is
  // answered, so the test goes on to its own checks.
  if (!res.ok()) {
    ADD_FAILURE() << method << " " << target << ": " << res.error();
    return {};
  }
  if (res->body_error) {
    ADD_FAILURE() << method << " " << target << ": " << *res->body_error;
    return {};
  }
  Reply reply;
  reply.status = res->status;
  for (const auto& [k, v] : res->headers) reply.headers.emplace(k, v);  // names lower-cased
  reply.body = std::move(res->body);
  return reply;
}

Reply ServerTest::mcp(const nlohmann::json& message) { return send("POST", "/mcp", message.dump()); }

nlohmann::json ServerTest::call_tool(const std::string& name, const nlohmann::json& arguments) {
  auto reply = mcp({{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", arguments}}}});
  EXPECT_EQ(reply.status, 200);
  auto j = reply.json();
  EXPECT_TRUE(j.contains("result")) << reply.body;
  // Answers a null JSON value when "result" is absent, after the failure above is recorded.
  return j.value("result", nlohmann::json());
}

std::string ServerTest::add_user(const std::string& subject) {
  const std::string id = "g_" + subject;
  auto done =
      context_.master_pool.execute("INSERT OR IGNORE INTO zelva_users (id, google_id, email, name) VALUES (?, ?, ?, ?)",
                                   {id, subject, "u" + subject + "@example.com", "User " + subject});
  EXPECT_TRUE(done.ok()) << done.error();
  return id;
}

std::string ServerTest::add_store(const std::string& owner, const std::string& display_name, bool active) {
  const std::string id = storage::new_store_id(storage::slug(display_name));
  const auto path = home_.data_dir() / "zelvas" / storage::store_file_name(id);
  auto pool = storage::open_encrypted_pool(path, 2);
  EXPECT_TRUE(pool.ok()) << pool.error();
  auto migrated = storage::apply_zelva_migrations(*pool);
  EXPECT_TRUE(migrated.ok()) << migrated.error();
  auto dbs = pool->execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES (?, ?, ?)",
                           {id, owner, storage::new_store_self_name(storage::slug(display_name))});
  EXPECT_TRUE(dbs.ok()) << dbs.error();
  if (active) {
    // Clearing every store first leaves the new store as the only active one.
    auto cleared = context_.master_pool.execute("UPDATE zelva_registry SET is_active = 0");
    EXPECT_TRUE(cleared.ok()) << cleared.error();
  }
  auto registered = context_.master_pool.execute(
      "INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active) VALUES (?, ?, ?, ?, ?)",
      {id, display_name, storage::store_file_name(id), owner, std::int64_t{active ? 1 : 0}});
  EXPECT_TRUE(registered.ok()) << registered.error();
  // Kept so store_pool can answer it later; stores_.at throws std::out_of_range for an id not made
  // here.
  stores_[id] = *pool;
  return id;
}

storage::DbPool ServerTest::store_pool(const std::string& store_id) { return stores_.at(store_id); }

std::string StoreToolTest::node(const std::optional<std::string>& parent, std::int64_t depth, std::int64_t position,
                                const std::string& name) {
  const auto id = storage::new_node_id();
  ok(pool_.execute(
      "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES (?, ?, ?, ?, ?, ?)",
      {id, nabha_, storage::sql_opt(parent), depth, position, name}));
  return id;
}

void StoreToolTest::SetUp() {
  ServerTest::SetUp();
  // The tools are pointed at the fake before any test sends a call; TearDown empties this again
  // before the base class stops the server.
  set_tool_model_server(fake_.model_server());
  store_id_ = add_store(add_user("1"), "Tree", true);
  pool_ = store_pool(store_id_);
  nabha_ = storage::new_nabha_id();
  ok(
      pool_.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template)"
                    " VALUES (?, ?, 'g_1', 'main', 'empty')",
                    {nabha_, store_id_}));
}

void StoreToolTest::TearDown() {
  set_tool_model_server({});
  ServerTest::TearDown();
}

}  // namespace zelva::server::testing
