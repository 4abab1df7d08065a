// The pieces every tool shares: its text arguments, its result envelope and
// the store it works on.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/server_fixture.h"
#include "server/tools/store_access.h"
#include "server/tools/dispatch.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

TEST(RequiredStrArg, TakesOnlyTexts) {
  const json args = {{"empty", ""}, {"blank", "  "}, {"text", " x "}, {"num", 1},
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
  // No active store.
  auto none = open_active_store(context_.master_pool, context_.data_dir);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No active Zelva. Open or create one in the ZELVA app first.");

  // A store of another user, with nobody signed in, opens all the same.
  const auto owner = add_user("7");
  const auto first = add_store(owner, "First", true);
  {
    auto pool = open_active_store(context_.master_pool, context_.data_dir);
    ASSERT_TRUE(pool.ok()) << pool.error();
    auto rows = pool->query("SELECT id FROM zelva_dbs");
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(storage::as_text(rows->rows.at(0)[0]), first);
  }

  // Another store activated between calls is used by the next one.
  const auto second = add_store(owner, "Second", true);
  {
    auto pool = open_active_store(context_.master_pool, context_.data_dir);
    ASSERT_TRUE(pool.ok()) << pool.error();
    EXPECT_EQ(storage::as_text(pool->query("SELECT id FROM zelva_dbs")->rows.at(0)[0]), second);
    // The call's pool is closed when the call ends.
    ToolStore store(*pool);
  }
}

TEST_F(ServerTest, ToolStoreClosesItsPool) {
  add_store(add_user("1"), "Only", true);
  auto pool = open_active_store(context_.master_pool, context_.data_dir);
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
  auto gone = open_active_store(context_.master_pool, context_.data_dir);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Active Zelva file not found: " + path.string());
  EXPECT_FALSE(std::filesystem::exists(path));

  // A registry file name that would lead out of the stores' folder.
  ASSERT_TRUE(context_.master_pool.execute("UPDATE zelva_registry SET file_name = '../master.db'").ok());
  auto stray = open_active_store(context_.master_pool, context_.data_dir);
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().rfind("bad store file name: ", 0), 0u) << stray.error();
}

}  // namespace
}  // namespace zelva::server::testing
