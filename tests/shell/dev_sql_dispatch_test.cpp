// The developer SQL console command reached through the dispatcher, as the
// console page calls it.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "storage/db_pool.h"
#include "storage/migration.h"
#include "support/temp_home.h"

namespace zelva::shell {
namespace {

const std::string kDevOnly =
    "err:Internal SQL Console is restricted to DEV users. This account is not on the dev list.";

class DevSqlDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->data_dir = home_.data_dir();
    auto master = storage::open_master(state_->data_dir / storage::kMasterFileName);
    ASSERT_TRUE(master.ok()) << master.error();
    state_->master_pool = *master;
    std::filesystem::create_directories(state_->data_dir / "zelvas");
    auto store = storage::open_encrypted_pool(state_->data_dir / "zelvas" / "z_one.db", 1);
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store
                    ->execute("CREATE TABLE t(name TEXT, id INTEGER, score REAL, data BLOB);"
                              "INSERT INTO t VALUES('ann', 1, 1.5, x'00112233445566778899aabbccddeeff');"
                              "INSERT INTO t VALUES('bob', -2, NULL, NULL);")
                    .ok());
    // The store is the signed-in developer's own: the console reaches only those.
    ASSERT_TRUE(state_->master_pool
                    .execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_1', '1', "
                             "'dev@example.com', 'Dev');"
                             "INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id) "
                             "VALUES ('z_one', 'One', 'z_one.db', 'g_1')")
                    .ok());
    shell_->manage(state_);
  }

  void sign_in(bool is_dev) {
    storage::SessionUser user;
    user.user_id = "g_1";
    user.email = "dev@example.com";
    user.is_dev = is_dev;
    state_->session->set(user);
  }

  std::string call(const std::string& db, const std::string& sql) {
    std::promise<std::string> answer;
    const bool handled =
        dispatch({"dev_sql_query",
                  {{"db", db}, {"sql", sql}},
                  false,
                  [&](platform::CommandAnswer a) { answer.set_value(a.ok() ? a->dump() : "err:" + a.error()); }},
                 shell_, pool_, command_table());
    if (!handled) return "unhandled";
    return answer.get_future().get();
  }

  zelva::testing::TempHome home_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<HeadlessHost> shell_ = HeadlessHost::create({});
  platform::TaskPool pool_{1, "test-task"};
};

TEST_F(DevSqlDispatch, OnlyASignedInDeveloperMayRunSql) {
  EXPECT_EQ(call("z_one", "SELECT 1"), kDevOnly);
  sign_in(false);
  EXPECT_EQ(call("z_one", "SELECT 1"), kDevOnly);
  sign_in(true);
  EXPECT_EQ(call("z_one", "SELECT 1 AS one"), R"({"ok":true,"columns":["one"],"row_count":1,"rows":[{"one":1}]})");
  // The flag is read on every call: signing out closes the console again.
  state_->session->set(std::nullopt);
  EXPECT_EQ(call("z_one", "SELECT 1"), kDevOnly);
}

TEST_F(DevSqlDispatch, RendersColumnsAndCellsByStoredValue) {
  sign_in(true);
  EXPECT_EQ(call("z_one", "SELECT name, id, score, data FROM t ORDER BY name"),
            R"({"ok":true,"columns":["name","id","score","data"],"row_count":2,"rows":[)"
            R"({"data":"<BLOB len=16>","id":1,"name":"ann","score":1.5},)"
            R"({"data":null,"id":-2,"name":"bob","score":null}]})");
  // A file named by its full name works as well as by its id; master is master.db.
  EXPECT_EQ(call("z_one.db", "SELECT count(*) AS n FROM t"),
            R"({"ok":true,"columns":["n"],"row_count":1,"rows":[{"n":2}]})");
  EXPECT_EQ(call("master", "SELECT count(*) AS n FROM zelva_registry"),
            R"({"ok":true,"columns":["n"],"row_count":1,"rows":[{"n":1}]})");
  // Two columns of one name keep the later value; no row means no columns.
  EXPECT_EQ(call("z_one", "SELECT 1 AS a, 2 AS a"),
            R"({"ok":true,"columns":["a","a"],"row_count":1,"rows":[{"a":2}]})");
  EXPECT_EQ(call("z_one", "SELECT name FROM t WHERE 0"), R"({"ok":true,"columns":[],"row_count":0,"rows":[]})");
  // Writing statements run: that is the console's job.
  EXPECT_EQ(call("z_one", "UPDATE t SET id = 5 WHERE name = 'bob'"),
            R"({"ok":true,"columns":[],"row_count":0,"rows":[]})");
  EXPECT_EQ(call("z_one", "SELECT id FROM t WHERE name = 'bob'"),
            R"({"ok":true,"columns":["id"],"row_count":1,"rows":[{"id":5}]})");
}

TEST_F(DevSqlDispatch, ErrorsAnswerTheCall) {
  sign_in(true);
  EXPECT_EQ(call("z_one", "SELEC nonsense"), "err:sql: near \"SELEC\": syntax error");
  EXPECT_EQ(call("z_one", "  \n "), "err:empty sql");
  const auto missing = state_->data_dir / "zelvas" / "z_none.db";
  EXPECT_EQ(call("z_none", "SELECT 1"), "err:db not found: " + missing.string());
  // A long name is shown cut to 80 characters: the name given, then ".db".
  const std::string long_db(10'000, 'q');
  EXPECT_EQ(call(long_db, "SELECT 1"),
            "err:db not found: " + (state_->data_dir / "zelvas" / std::string(80, 'q')).string());
}

TEST_F(DevSqlDispatch, RefusesADbValueThatCouldReachAnotherPath) {
  sign_in(true);
  // A file outside the zelvas folder that a path could reach.
  auto outside = storage::open_encrypted_pool(home_.data_dir() / "other.db", 1);
  ASSERT_TRUE(outside.ok()) << outside.error();
  for (const std::string& db :
       std::vector<std::string>{"../other.db", "..", ".", "", "a/b", "/etc/passwd", "..\\other.db", "x..y",
                                std::string("z_one\0x", 7), "../master"}) {
    SCOPED_TRACE(db);
    EXPECT_EQ(call(db, "SELECT 1"), "err:invalid db: " + db);
  }
  // "master" is exact: any other spelling is a store name, not master.db.
  EXPECT_EQ(call("Master", "SELECT 1").rfind("err:db not found: ", 0), 0u);
}

}  // namespace
}  // namespace zelva::shell
