// Signing out through the command table ends the session and closes what the
// MCP tools kept open of the memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "platform/task_pool.h"
#include "server/tools/store_access.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "storage/db_pool.h"
#include "storage/migration.h"
#include "support/temp_home.h"

namespace zelva::shell {
namespace {

// Signs in a user whose registry row marks one store active, opens that store through the MCP
// tools' keeper, then dispatches sign_out and checks that the kept handle stops working.
TEST(SignOutDispatch, ClosesTheToolsKeptStore) {
  zelva::testing::TempHome home;
  auto state = std::make_shared<AppState>();
  state->data_dir = home.data_dir();
  auto master = storage::open_master(state->data_dir / storage::kMasterFileName);
  ASSERT_TRUE(master.ok()) << master.error();
  state->master_pool = *master;
  auto store = storage::open_encrypted_pool(state->data_dir / "zelvas" / "z_one.db", 1);
  ASSERT_TRUE(store.ok()) << store.error();
  // The user and registry rows tie z_one.db to g_1 as its active store, which is what
  // kept_active_store looks up.
  ASSERT_TRUE(
      master->execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_1', '1', 'a@b', 'A')").ok());
  ASSERT_TRUE(master
                  ->execute("INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active)"
                            " VALUES ('z_one', 'One', 'z_one.db', 'g_1', 1)")
                  .ok());
  storage::SessionUser user;
  user.user_id = "g_1";
  user.google_id = "1";
  state->session->set(user);

  auto kept = server::kept_active_store(state->master_pool, state->data_dir, user.user_id);
  ASSERT_TRUE(kept.ok()) << kept.error();
  // SELECT 1 shows the kept handle works before sign-out, so the failure at the end can only come
  // from sign-out.
  ASSERT_TRUE(kept->query("SELECT 1").ok());

  auto shell = HeadlessHost::create({});
  shell->manage(state);
  platform::TaskPool pool{1, "test-task"};
  std::promise<std::string> answer;
  // The callback fulfils the promise with the JSON, or with "err:" and the message, so the test
  // blocks on the future until the task pool has run the command.
  ASSERT_TRUE(dispatch({"sign_out", nlohmann::json::object(), false,
                        [&](platform::CommandAnswer a) { answer.set_value(a.ok() ? a->dump() : "err:" + a.error()); }},
                       shell, pool, command_table()));
  EXPECT_EQ(answer.get_future().get(), "null");
  EXPECT_FALSE(state->session->get().has_value());
  // The same handle now fails, because sign-out closed it.
  EXPECT_FALSE(kept->query("SELECT 1").ok());
}

}  // namespace
}  // namespace zelva::shell
