/*
 * Gives each AI command test its own home with an opened master database and, on request, a store
 * made active through the same create and activate calls the app uses. SetUp runs first, and
 * open_store must come before any helper that calls store() or reads the active store's id, since
 * those dereference it. The insert helpers write rows straight through SQL, so no command checks
 * apply. They report a failed write with a non-fatal EXPECT, so the test goes on and still gets
 * the new id.
 */
#include "ai_command_fixture.h"

#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/store_lifecycle.h"

namespace zelva::ai::testing {

void AiCommandTest::SetUp() {
  auto master = storage::open_master(home_.data_dir() / storage::kMasterFileName);
  // A fatal failure in SetUp makes gtest skip the test body.
  ASSERT_TRUE(master.ok()) << master.error();
  state_ = std::make_shared<AppState>();
  state_->data_dir = home_.data_dir();
  state_->master_pool = *master;
}

void AiCommandTest::open_store() {
  // OR IGNORE lets a second open_store in one test reuse the user row; 'g_1' is also the owner
  // that insert_nabha writes.
  auto user = state_->master_pool.execute(
      "INSERT OR IGNORE INTO zelva_users (id, google_id, email, name) VALUES ('g_1', '1', 'u@example.com', 'U')");
  ASSERT_TRUE(user.ok()) << user.error();
  auto created = storage::create_zelva_internal(state_->master_pool, state_->data_dir, "Test", "g_1");
  ASSERT_TRUE(created.ok()) << created.error();
  auto active = storage::activate_zelva(state_->master_pool, state_->data_dir, created->id);
  ASSERT_TRUE(active.ok()) << active.error();
  state_->active_zelva.set(*active);
}

std::int64_t AiCommandTest::count(const std::string& sql, const std::vector<storage::SqlValue>& params) {
  auto rows = store().query(sql, params);
  EXPECT_TRUE(rows.ok()) << rows.error();
  // -1 marks a failed query, no row or a non-integer first cell, so it cannot be confused with a
  // real count of 0.
  if (!rows.ok() || rows->empty()) return -1;
  return storage::as_int(rows->rows.front()[0]).value_or(-1);
}

std::optional<std::string> AiCommandTest::text_of(const std::string& sql,
                                                  const std::vector<storage::SqlValue>& params) {
  auto rows = store().query(sql, params);
  EXPECT_TRUE(rows.ok()) << rows.error();
  // nullopt for a failed query or no row; for a present row, as_text decides.
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return storage::as_text(rows->rows.front()[0]);
}

std::string AiCommandTest::insert_nabha(const std::string& name) {
  const std::string id = storage::new_nabha_id();
  // The nabha's zelva_id is the active store's id, and its template is fixed at 'empty'.
  auto done = store().execute(
      "INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template) VALUES (?, ?, 'g_1', ?, 'empty')",
      {id, state_->active_zelva.get()->id, name});
  EXPECT_TRUE(done.ok()) << done.error();
  return id;
}

std::string AiCommandTest::insert_node(const std::string& nabha_id, const std::optional<std::string>& parent,
                                       const std::string& name, std::int64_t depth, std::int64_t position) {
  const std::string id = storage::new_node_id();
  // Depth and position are written as given; nothing here derives them from the parent or checks
  // them against the tree limits.
  auto done = store().execute(
      "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES (?, ?, ?, ?, ?, ?)",
      {id, nabha_id, storage::sql_opt(parent), depth, position, name});
  EXPECT_TRUE(done.ok()) << done.error();
  return id;
}

std::string AiCommandTest::insert_item(const std::string& graha_id, const std::string& text, const std::string& status,
                                       const std::optional<std::string>& parent_item, bool sealed) {
  const std::string id = storage::new_item_id();
  storage::SqlValue raw = storage::Blob(text.begin(), text.end());
  // When encryption fails, the EXPECT records it and the plain bytes from above are stored
  // instead.
  if (sealed) {
    auto blob = storage::encrypt_content(text);
    EXPECT_TRUE(blob.ok()) << blob.error();
    if (blob.ok()) raw = *blob;
  }
  auto done = store().execute(
      "INSERT INTO zelva_patra (id, graha_id, raw_text, extraction_status, parent_patra_id, is_root) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {id, graha_id, raw, status, storage::sql_opt(parent_item), std::int64_t{parent_item ? 0 : 1}});
  EXPECT_TRUE(done.ok()) << done.error();
  return id;
}

std::string AiCommandTest::insert_fact(const std::string& item_id,
                                       const std::vector<std::pair<std::string, std::string>>& roles,
                                       const std::optional<std::string>& unresolved_role, const std::string& pronoun,
                                       const std::string& created_at) {
  const std::string id = storage::new_fact_id();
  auto done = store().execute(
      "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal, pronoun_unresolved, original_pronoun, "
      "unresolved_role, created_at) VALUES (?, ?, 'ASSERTION', 5, ?, ?, ?, ?)",
      {id, item_id, std::int64_t{unresolved_role ? 1 : 0},
       unresolved_role ? storage::SqlValue(pronoun) : storage::SqlValue(nullptr), storage::sql_opt(unresolved_role),
       created_at});
  EXPECT_TRUE(done.ok()) << done.error();
  // One UPDATE per role after the insert, in the given order, so a column listed twice keeps its
  // last value.
  for (const auto& [column, value] : roles) {
    // Test-only: columns come from the test's own literals.
    auto set = store().execute("UPDATE zelva_ashru SET " + column + " = ? WHERE id = ?", {value, id});
    EXPECT_TRUE(set.ok()) << set.error();
  }
  return id;
}

}  // namespace zelva::ai::testing
