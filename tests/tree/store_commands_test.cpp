// Creating, opening, listing, describing and wiping the user's stores.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "storage/sql_value.h"
#include "tree/store_commands.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using testing::TreeTest;

class StoreCommandsTest : public TreeTest {
 protected:
  std::int64_t master_count(const std::string& sql, const std::vector<storage::SqlValue>& params = {}) {
    auto rows = state_->master_pool.query(sql, params);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? storage::as_int(rows->rows.front()[0]).value_or(-1) : -1;
  }
  std::filesystem::path store_path(const std::string& file_name) {
    return home_.data_dir() / "zelvas" / file_name;
  }
};

bool is_epoch_stamp(const std::string& text) {
  return std::regex_match(text, std::regex("epoch_[0-9]+"));
}

TEST_F(StoreCommandsTest, SignedOutCallsAreRefused) {
  EXPECT_EQ(create_zelva(*state_, "A", std::nullopt).error(), "not signed in");
  EXPECT_EQ(open_zelva(*state_, "z_x").error(), "not signed in");
  EXPECT_EQ(list_zelvas(*state_).error(), "not signed in");
  EXPECT_EQ(wipe_and_clean_all_zelvas(*state_).error(), "not signed in");
  auto summary = get_active_zelva_summary(*state_);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_FALSE(summary->has_value());
}

TEST_F(StoreCommandsTest, CreateOpenListAndSummarise) {
  sign_in();
  auto created = create_zelva(*state_, "Work Notes", std::string("developer"));
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(std::regex_match(created->id, std::regex("z_work_notes_[0-9a-f]{32}")));
  EXPECT_EQ(created->file_name, created->id + ".db");
  EXPECT_TRUE(std::filesystem::exists(store_path(created->file_name)));
  EXPECT_FALSE(created->is_active);
  EXPECT_TRUE(is_epoch_stamp(created->created_at));
  EXPECT_FALSE(created->last_opened_at.has_value());
  EXPECT_FALSE(state_->active_zelva.get().has_value());
  EXPECT_FALSE(get_active_zelva_summary(*state_)->has_value());

  auto blank = create_zelva(*state_, "  ", std::nullopt);  // stored as received
  ASSERT_TRUE(blank.ok()) << blank.error();
  EXPECT_EQ(blank->display_name, "  ");
  ASSERT_TRUE(state_->master_pool.execute(
      "UPDATE zelva_registry SET created_at = '2000-01-01 00:00:00' WHERE id = ?", {blank->id}).ok());

  auto listed = list_zelvas(*state_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].id, blank->id);  // oldest first
  EXPECT_EQ((*listed)[1].id, created->id);
  EXPECT_FALSE(is_epoch_stamp((*listed)[1].created_at));
  EXPECT_FALSE((*listed)[1].is_active);

  auto opened = open_zelva(*state_, created->id);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_active);
  EXPECT_EQ(opened->display_name, "Work Notes");
  EXPECT_EQ(opened->file_name, created->file_name);
  EXPECT_TRUE(is_epoch_stamp(opened->created_at));
  EXPECT_EQ(opened->last_opened_at, opened->created_at);
  ASSERT_TRUE(state_->active_zelva.get().has_value());
  EXPECT_EQ(state_->active_zelva.get()->id, created->id);

  auto summary = get_active_zelva_summary(*state_);
  ASSERT_TRUE(summary.ok() && summary->has_value());
  EXPECT_EQ((*summary)->id, created->id);
  EXPECT_TRUE((*summary)->is_active);
  EXPECT_TRUE((*summary)->last_opened_at.has_value());
  EXPECT_EQ(storage::to_json(**summary).dump().substr(0, 7), "{\"id\":\"");

  // Opening the older store moves the active mark; opening again works too.
  ASSERT_TRUE(open_zelva(*state_, blank->id).ok());
  ASSERT_TRUE(open_zelva(*state_, blank->id).ok());
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1 AND id = ?",
                         {blank->id}),
            1);
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1"), 1);

  // The summary is null once the active store's row is gone.
  ASSERT_TRUE(state_->master_pool.execute("DELETE FROM zelva_registry WHERE id = ?", {blank->id}).ok());
  EXPECT_FALSE(get_active_zelva_summary(*state_)->has_value());
}

TEST_F(StoreCommandsTest, OtherUsersStoresAreInvisible) {
  const std::string theirs = [&] {
    sign_in("2002");
    return create_zelva(*state_, "Theirs", std::nullopt).value().id;
  }();
  sign_in("1001");
  EXPECT_TRUE(list_zelvas(*state_)->empty());
  EXPECT_EQ(open_zelva(*state_, theirs).error(), "Zelva " + theirs + " not in registry");
  EXPECT_EQ(open_zelva(*state_, "z_unknown").error(), "Zelva z_unknown not in registry");
  EXPECT_FALSE(state_->active_zelva.get().has_value());
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1"), 0);
}

TEST_F(StoreCommandsTest, WipeRemovesTheUsersFilesAndRowsOnly) {
  const std::string other = sign_in("2002");
  auto theirs = create_zelva(*state_, "Theirs", std::nullopt);
  ASSERT_TRUE(theirs.ok());
  const std::string user = sign_in("1001");

  auto kept_open = create_zelva(*state_, "One", std::nullopt);
  ASSERT_TRUE(kept_open.ok());
  ASSERT_TRUE(open_zelva(*state_, kept_open->id).ok());
  auto second = create_zelva(*state_, "Two", std::nullopt);
  ASSERT_TRUE(second.ok());
  for (const char* side : {"-wal", "-shm"}) {
    std::ofstream(store_path(second->file_name).string() + side) << "x";
  }
  // A row whose file is already gone, and one whose file name would lead outside the store folder.
  ASSERT_TRUE(state_->master_pool.execute(
      "INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id) VALUES "
      "('z_gone', 'Gone', 'z_gone.db', ?), ('z_evil', 'Evil', '../victim.db', ?)",
      {user, user}).ok());
  const auto victim = home_.data_dir() / "victim.db";
  std::ofstream(victim) << "not a store";

  auto wiped = wipe_and_clean_all_zelvas(*state_);
  ASSERT_TRUE(wiped.ok()) << wiped.error();
  EXPECT_EQ(*wiped, 4);
  EXPECT_FALSE(state_->active_zelva.get().has_value());
  for (const auto* e : {&*kept_open, &*second}) {
    EXPECT_FALSE(std::filesystem::exists(store_path(e->file_name)));
    EXPECT_FALSE(std::filesystem::exists(store_path(e->file_name + "-wal")));
    EXPECT_FALSE(std::filesystem::exists(store_path(e->file_name + "-shm")));
  }
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_TRUE(std::filesystem::exists(store_path(theirs->file_name)));
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE owner_user_id = ?", {user}), 0);
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE owner_user_id = ?", {other}), 1);
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_users"), 2);

  // Nothing left: 0, and the slot is emptied all the same.
  ASSERT_TRUE(open_zelva(*state_, theirs->id).error().find("not in registry") != std::string::npos);
  EXPECT_EQ(wipe_and_clean_all_zelvas(*state_).value(), 0);
}

}  // namespace
}  // namespace zelva::tree
