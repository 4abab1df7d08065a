// The pieces every tool shares: its text arguments, its result envelope and
// the store it works on.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/http/mcp_endpoint.h"
#include "server/server_fixture.h"
#include "server/tools/dispatch.h"
#include "server/tools/store_access.h"
#include "support/db_dump.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

TEST(RequiredStrArg, TakesOnlyTexts) {
  const json args = {{"empty", ""},     {"blank", "  "},         {"text", " x "},       {"num", 1},
                     {"null", nullptr}, {"obj", json::object()}, {"arr", json::array()}};
  EXPECT_EQ(*required_str_arg(args, "empty"), "");
  EXPECT_EQ(*required_str_arg(args, "blank"), "  ");
  EXPECT_EQ(*required_str_arg(args, "text"), " x ");
  for (const char* key : {"num", "null", "obj", "arr", "absent"}) {
    auto r = required_str_arg(args, key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), "missing or non-string argument '" + std::string(key) + "'");
  }
  EXPECT_EQ(required_str_arg(nullptr, "name").error(), "missing or non-string argument 'name'");
  EXPECT_EQ(required_str_arg(json::array({"name"}), "name").error(), "missing or non-string argument 'name'");
}

TEST(ToolResultEnvelope, KeysInSortedOrder) {
  EXPECT_EQ(tool_result_envelope("a\nb", false).dump(),
            R"({"content":[{"text":"a\nb","type":"text"}],"isError":false})");
}

TEST_F(ServerTest, ActiveStoreForToolCalls) {
  constexpr const char* kNoActive = "No active Zelva. Open or create one in the ZELVA app first.";
  // No active store.
  auto none = open_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kNoActive);

  // The active store of one person is found only for that person.
  const auto owner = add_user("7");
  const auto first = add_store(owner, "First", true);
  EXPECT_EQ(open_active_store(context_.master_pool, context_.data_dir, "g_1").error(), kNoActive);
  EXPECT_EQ(kept_active_store(context_.master_pool, context_.data_dir, "g_1").error(), kNoActive);
  {
    auto pool = open_active_store(context_.master_pool, context_.data_dir, owner);
    ASSERT_TRUE(pool.ok()) << pool.error();
    auto rows = pool->query("SELECT id FROM zelva_dbs");
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(storage::as_text(rows->rows.at(0)[0]), first);
  }

  // Another store activated between calls is used by the next one.
  const auto second = add_store(owner, "Second", true);
  {
    auto pool = open_active_store(context_.master_pool, context_.data_dir, owner);
    ASSERT_TRUE(pool.ok()) << pool.error();
    EXPECT_EQ(storage::as_text(pool->query("SELECT id FROM zelva_dbs")->rows.at(0)[0]), second);
    // The call's pool is closed when the call ends.
    ToolStore store(*pool);
  }
}

TEST_F(ServerTest, ToolStoreClosesItsPool) {
  add_store(add_user("1"), "Only", true);
  auto pool = open_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(pool.ok()) << pool.error();
  storage::DbPool kept = *pool;
  { ToolStore store(std::move(pool).value()); }
  EXPECT_FALSE(kept.query("SELECT 1").ok());
}

TEST_F(ServerTest, MissingOrStrayStoreFilesAreNeverCreated) {
  const auto id = add_store(add_user("1"), "Gone", true);
  const auto path = home_.data_dir() / "zelvas" / (id + ".db");
  store_pool(id).close();
  ASSERT_TRUE(std::filesystem::remove(path));
  auto gone = open_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Active Zelva file not found: " + path.string());
  EXPECT_FALSE(std::filesystem::exists(path));

  // A registry file name that would lead out of the stores' folder.
  ASSERT_TRUE(context_.master_pool.execute("UPDATE zelva_registry SET file_name = '../master.db'").ok());
  auto stray = open_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().rfind("bad store file name: ", 0), 0u) << stray.error();
}

// The files under `dir` but the databases' side files, which come and go as
// connections open and close.
std::set<std::string> files_under(const std::filesystem::path& dir) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    const auto ends_with = [&](std::string_view end) { return path.ends_with(end); };
    if (!entry.is_regular_file() || ends_with("-wal") || ends_with("-shm") || ends_with("-journal")) continue;
    files.insert(path);
  }
  return files;
}

// While no one is signed in, nothing of the memory is open to other programs:
// every tool and the store listing refuse, and no file changes; the same
// calls work once someone signs in again.
TEST_F(StoreToolTest, NothingIsReadOrWrittenWhileNoOneIsSignedIn) {
  ok(pool_.execute("INSERT INTO zelva_graha (id, nabha_id, depth, position, name) VALUES ('g_w', ?, 0, 1, 'Work')",
                   {nabha_}));
  const std::vector<std::pair<std::string, json>> calls = {
      {"zelva_create", {{"name", "Another"}}},
      {"zelva_create_nabha", {{"name", "side"}}},
      {"zelva_create_graha", {{"name", "Job"}, {"parent_path", "Work"}}},
      {"zelva_ingest_patra", {{"content", "The boiler service is on March 3."}, {"hint", "Work"}}},
      {"zelva_ingest", {{"content", "x"}, {"hint", "Work"}}},
      {"zelva_search_memory", {{"query", "boiler"}}},
      {"zelva.summary", json::object()},
      {"zelva_compute_embeddings", json::object()},
      {"zelva_supersede_node", {{"old_patra_id", "p_x"}, {"new_content", "x"}}},
      {"zelva_converse", {{"question", "boiler?"}}},
      {"zelva_delete", json::object()},
  };
  const json list = {{"id", 7}, {"method", "resources/list"}};

  // The kept pool of an earlier call is closed by the sign-out.
  ASSERT_EQ(call_tool("zelva_search_memory", {{"query", "work"}})["isError"], false);
  auto kept = kept_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(kept.ok()) << kept.error();
  sign_out_person();
  close_kept_store();
  EXPECT_FALSE(kept->query("SELECT 1").ok());

  // What is written, not the files' bytes: a checkpoint of an earlier commit
  // may move pages meanwhile.
  const auto before = files_under(home_.data_dir());
  const std::string master_before = zelva::testing::dump_database(context_.master_pool);
  const std::string store_before = zelva::testing::dump_database(pool_);
  ASSERT_FALSE(master_before.empty());
  ASSERT_FALSE(store_before.empty());
  const auto asked = fake_.requests().size();
  for (const auto& [tool, args] : calls) {
    EXPECT_EQ(call_tool(tool, args), tool_result_envelope(kNobodySignedIn, true)) << tool;
  }
  EXPECT_EQ(mcp(list).json(),
            json({{"error", {{"code", -32601}, {"message", kNobodySignedIn}}}, {"id", 7}, {"jsonrpc", "2.0"}}));
  EXPECT_EQ(mcp({{"id", 1}, {"method", "tools/call"}}).json()["error"]["message"], "missing 'name'");
  EXPECT_EQ(files_under(home_.data_dir()), before);
  EXPECT_EQ(zelva::testing::dump_database(context_.master_pool), master_before);
  EXPECT_EQ(zelva::testing::dump_database(pool_), store_before);
  EXPECT_EQ(fake_.requests().size(), asked);
  // What holds no memory is still answered.
  EXPECT_TRUE(mcp({{"id", 1}, {"method", "tools/list"}}).json().contains("result"));

  sign_in_person();
  EXPECT_EQ(mcp(list).json()["result"]["resources"].size(), 1u);
  const json ingested = call_tool("zelva_ingest_patra", calls[3].second);
  ASSERT_EQ(ingested["isError"], false) << ingested.dump();
  const json found = call_tool("zelva_search_memory", {{"query", "boiler"}});
  EXPECT_NE(found["content"][0]["text"].get<std::string>().find("March 3"), std::string::npos) << found.dump();
}

// A call admitted before a sign-out closed the kept pool is served on a pool
// of its own, which is not kept: the sign-out is not undone.
TEST_F(ServerTest, ACallAdmittedBeforeAClosingKeepsNoPool) {
  struct Marker {};
  add_store(add_user("1"), "Only", true);
  std::shared_ptr<Marker> during;
  {
    const AdmittedToolCall admitted;
    close_kept_store();
    auto pool = kept_active_store(context_.master_pool, context_.data_dir, "g_1");
    ASSERT_TRUE(pool.ok()) << pool.error();
    during = pool->companion<Marker>();
  }
  const AdmittedToolCall next;
  auto first = kept_active_store(context_.master_pool, context_.data_dir, "g_1");
  auto second = kept_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->companion<Marker>(), during);
  EXPECT_EQ(first->companion<Marker>(), second->companion<Marker>());
}

}  // namespace
}  // namespace zelva::server::testing
