// The status report and the per-store flavour setting.
#include <gtest/gtest.h>

#include "tree/store_commands.h"
#include "tree/store_status.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using testing::TreeTest;

const char* const kInvalidCosmic =
    "invalid flavor 'Cosmic' \xE2\x80\x94 must be one of: original, cosmic, organic, palace, "
    "enterprise";

class StoreStatusTest : public TreeTest {};

// With no store open, every store field is empty or zero, and the master database lives at
// data_dir/master.db. The JSON dump fixes both the key order and null for each unset optional.
TEST_F(StoreStatusTest, StatusWithoutAStore) {
  const auto report = get_status(*state_);
  EXPECT_EQ(report.app_version, "1.5.0");
  EXPECT_FALSE(report.active_zelva_path.has_value());
  EXPECT_EQ(report.active_zelva_size_bytes, 0U);
  EXPECT_EQ(report.active_zelva_table_count, 0);
  EXPECT_FALSE(report.schema_initialized);
  EXPECT_EQ(report.master_db_path, (home_.data_dir() / "master.db").string());
  EXPECT_EQ(report.localhost_port, 4096);
  EXPECT_EQ(to_json(report).dump(),
            "{\"app_version\":\"1.5.0\",\"active_zelva_path\":null,\"active_zelva_size_bytes\":0,"
            "\"active_zelva_table_count\":0,\"schema_initialized\":false,\"master_db_path\":\"" +
                report.master_db_path +
                "\",\"localhost_port\":4096,\"restore_problem\":null,"
                "\"extraction_failed\":0,\"wipe_finished\":null}");

  // A restore at start-up that could not open the store leaves its reason for the page.
  state_->restore_problem.set("the Zelva \"Mine\" (/z/mine.db) is damaged or sealed with another key: x");
  EXPECT_EQ(to_json(get_status(*state_))["restore_problem"],
            "the Zelva \"Mine\" (/z/mine.db) is damaged or sealed with another key: x");
}

TEST_F(StoreStatusTest, StatusOfAnActiveStore) {
  open_new_store(sign_in());
  const auto report = get_status(*state_);
  const auto path = state_->active_zelva.get()->path;
  EXPECT_EQ(report.active_zelva_path, path.string());
  // The file and its write-ahead log: commits not yet checkpointed count.
  std::filesystem::path log = path;
  log += "-wal";
  std::error_code ec;
  const auto log_size = std::filesystem::file_size(log, ec);
  EXPECT_EQ(report.active_zelva_size_bytes, std::filesystem::file_size(path) + (ec ? 0 : log_size));
  EXPECT_GT(report.active_zelva_table_count, 6);
  EXPECT_TRUE(report.schema_initialized);
  EXPECT_EQ(report.extraction_failed, 0);

  // Root items whose extraction failed are counted; child items, and items of any other state, are not.
  const auto pool = state_->active_zelva.get()->pool;
  // These rows give the test items a node to hang from.
  ASSERT_TRUE(pool.execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES ('z_s', 'u', 's')").ok());
  ASSERT_TRUE(pool.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template)"
                           " VALUES ('n_s', 'z_s', 'u', 'main', 'empty')")
                  .ok());
  ASSERT_TRUE(pool.execute("INSERT INTO zelva_graha (id, nabha_id, depth, position, name)"
                           " VALUES ('g_s', 'n_s', 0, 1, 'Top')")
                  .ok());
  // Of the six items, two are failed roots, so the count is 2. The failed child (is_root 0) is not
  // counted, and neither are the pending, offline or extracted roots.
  int n = 0;
  for (const auto& [status, root] : std::vector<std::pair<std::string, int>>{
           {"failed", 1}, {"failed", 1}, {"failed", 0}, {"pending", 1}, {"offline", 1}, {"extracted", 1}}) {
    ASSERT_TRUE(pool.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, extraction_status, is_root)"
                             " VALUES (?, 'g_s', x'00', ?, ?)",
                             {"p_" + std::to_string(++n), status, std::int64_t{root}})
                    .ok());
  }
  EXPECT_EQ(get_status(*state_).extraction_failed, 2);
  EXPECT_EQ(to_json(get_status(*state_))["extraction_failed"], 2);
}

TEST_F(StoreStatusTest, SchemaInitializedNeedsMoreThanSixTables) {
  // A bare file whose tables are made by hand; "zelva_%" lets the underscore match any character.
  const auto path = home_.data_dir() / "zelvas" / "bare.db";
  auto pool = storage::open_encrypted_pool(path, 1);
  ASSERT_TRUE(pool.ok()) << pool.error();
  // "zelva_a", "zelva_b", "zelva_d", "zelva_e", "zelva_f" and "zelvaXc" all match the pattern,
  // which makes 6. "other" and "zelv_g" do not match.
  for (const char* table : {"zelva_a", "zelva_b", "zelvaXc", "zelva_d", "zelva_e", "zelva_f", "other", "zelv_g"}) {
    ASSERT_TRUE(pool->execute(std::string("CREATE TABLE ") + table + " (x)").ok());
  }
  // The slot is filled directly, without open_zelva, so no schema is applied to the file.
  state_->active_zelva.set(storage::ActiveZelva{"z_bare", "Bare", path, *pool});
  // Six matching tables is not enough, and a seventh makes the schema count as initialized.
  EXPECT_EQ(get_status(*state_).active_zelva_table_count, 6);
  EXPECT_FALSE(get_status(*state_).schema_initialized);
  ASSERT_TRUE(pool->execute("CREATE TABLE zelva_h (x)").ok());
  EXPECT_EQ(get_status(*state_).active_zelva_table_count, 7);
  EXPECT_TRUE(get_status(*state_).schema_initialized);
}

TEST_F(StoreStatusTest, FlavourIsCheckedFirstAndKeptPerStore) {
  // The word is checked before the active store. Case and a leading space both matter, and each is
  // rejected even when no store is open.
  EXPECT_EQ(set_ui_flavor(*state_, "Cosmic").error(), kInvalidCosmic);
  EXPECT_EQ(set_ui_flavor(*state_, " cosmic").error().rfind("invalid flavor ' cosmic' ", 0), 0U);
  // A valid word fails only because no store is open.
  EXPECT_EQ(set_ui_flavor(*state_, "cosmic").error(), "no active Zelva \xE2\x80\x94 open one first");
  EXPECT_EQ(get_ui_flavor(*state_).error(), "no active Zelva \xE2\x80\x94 open one first");

  const std::string user = sign_in();
  open_new_store(user, "First");
  const auto first = state_->active_zelva.get();
  // A new store starts with "original".
  EXPECT_EQ(get_ui_flavor(*state_).value(), "original");
  ASSERT_TRUE(set_ui_flavor(*state_, "cosmic").ok());
  EXPECT_EQ(get_ui_flavor(*state_).value(), "cosmic");

  const std::string second_id = open_new_store(user, "Second");
  EXPECT_EQ(get_ui_flavor(*state_).value(), "original");
  ASSERT_TRUE(set_ui_flavor(*state_, "palace").ok());

  // Opening the first store again reads its own flavour back from its file.
  ASSERT_TRUE(open_zelva(*state_, first->id).ok());
  // The flavour is stored in each store's own file, so reopening reads each store's value back.
  EXPECT_EQ(get_ui_flavor(*state_).value(), "cosmic");
  ASSERT_TRUE(open_zelva(*state_, second_id).ok());
  EXPECT_EQ(get_ui_flavor(*state_).value(), "palace");
}

TEST_F(StoreStatusTest, MissingSettingsRowReadsOriginal) {
  open_new_store(sign_in());
  ASSERT_TRUE(store().execute("DELETE FROM zelva_settings").ok());
  // Setting succeeds even though no row is there to change, and a missing row reads as "original".
  EXPECT_TRUE(set_ui_flavor(*state_, "organic").ok());
  EXPECT_EQ(get_ui_flavor(*state_).value(), "original");
}

}  // namespace
}  // namespace zelva::tree
