/*
 * Sets up each tree test with a master database in a temporary home and an AppState pointing at
 * it, then offers helpers that write straight to storage without going through the commands.
 * sign_in must come before open_new_store, whose owner is normally the id sign_in returns. count,
 * insert_nabha and insert_node all go through store(), so they need an active store first. The
 * helpers report failures with EXPECT rather than ASSERT, so each one still returns its id after a
 * failed write and the test keeps running.
 */
#include "tree/tree_fixture.h"

#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/sql_value.h"
#include "storage/store_lifecycle.h"

namespace zelva::tree::testing {

// The ASSERT ends the test before state_ exists when master.db cannot be opened, so no helper runs
// against a missing pool.
void TreeTest::SetUp() {
  auto master = storage::open_master(home_.data_dir() / storage::kMasterFileName);
  ASSERT_TRUE(master.ok()) << master.error();
  state_ = std::make_shared<AppState>();
  state_->data_dir = home_.data_dir();
  state_->master_pool = *master;
}

std::string TreeTest::sign_in(const std::string& subject) {
  storage::SessionUser user{"g_" + subject, subject, "u" + subject + "@example.com", "User " + subject, false};
  // INSERT OR IGNORE lets a second sign_in with the same subject pass, because the existing row is
  // kept.
  auto inserted =
      state_->master_pool.execute("INSERT OR IGNORE INTO zelva_users (id, google_id, email, name) VALUES (?, ?, ?, ?)",
                                  {user.user_id, user.google_id, user.email, user.name});
  EXPECT_TRUE(inserted.ok()) << inserted.error();
  state_->session->set(user);
  return user.user_id;
}

std::string TreeTest::open_new_store(const std::string& owner, const std::string& display_name) {
  // The store is created, then activated through master, and only then placed in the active slot;
  // store() reads that slot.
  auto created = storage::create_zelva_internal(state_->master_pool, state_->data_dir, display_name, owner);
  EXPECT_TRUE(created.ok()) << created.error();
  auto active = storage::activate_zelva(state_->master_pool, state_->data_dir, created->id);
  EXPECT_TRUE(active.ok()) << active.error();
  state_->active_zelva.set(*active);
  return active->id;
}

std::int64_t TreeTest::count(const std::string& sql, const std::vector<storage::SqlValue>& params) {
  auto rows = store().query(sql, params);
  EXPECT_TRUE(rows.ok()) << rows.error();
  // Answers -1 when the query fails, returns no rows, or its first column is not an integer, so a
  // broken query cannot pass for a count of 0.
  if (!rows.ok() || rows->empty()) return -1;
  return storage::as_int(rows->rows.front()[0]).value_or(-1);
}

std::string TreeTest::insert_nabha(const std::string& name) {
  const auto active = state_->active_zelva.get();
  const std::string id = storage::new_nabha_id();
  // The owner is the fixed 'g_test' and the template is 'empty', whatever user is signed in.
  auto done = store().execute(
      "INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template) "
      "VALUES (?, ?, 'g_test', ?, 'empty')",
      {id, active->id, name});
  EXPECT_TRUE(done.ok()) << done.error();
  return id;
}

std::string TreeTest::insert_node(const std::string& nabha_id, const std::optional<std::string>& parent,
                                  std::int64_t depth, std::int64_t position, bool default_surya) {
  const std::string id = storage::new_node_id();
  auto done = store().execute(
      "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, "
      "is_default_surya) VALUES (?, ?, ?, ?, ?, 'n', ?)",
      {id, nabha_id, storage::sql_opt(parent), depth, position, std::int64_t{default_surya ? 1 : 0}});
  EXPECT_TRUE(done.ok()) << done.error();
  return id;
}

}  // namespace zelva::tree::testing
