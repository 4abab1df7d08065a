// What extraction filed for one item under another item's node: listed once,
// never removed with that node, and never lost to a disk that refuses writes.
#include <gtest/gtest.h>

#include "storage/content_cipher.h"
#include "storage/sql_value.h"
#include "support/faulty_disk.h"
#include "tree/item_commands.h"
#include "tree/node_commands.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using testing::TreeTest;

class OtherItemsTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    open_new_store(sign_in());
    nabha_ = insert_nabha("n");
    surya_ = insert_node(nabha_, std::nullopt, 0, 1);
  }

  // The root item of a node made by add_fact_under_surya.
  std::string root_item_of(const std::string& node) {
    auto rows = store().query("SELECT id FROM zelva_patra WHERE graha_id = ? AND is_root = 1", {node});
    EXPECT_TRUE(rows.ok() && !rows->empty());
    return storage::as_text(rows->rows.front()[0]).value_or("");
  }

  // A group of `root` filed by extraction under `node`, with one fact.
  void file_group(const std::string& root, const std::string& node, const std::string& id, const std::string& text) {
    auto sealed = storage::encrypt_content(text);
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(store()
                    .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, extraction_status, is_root, "
                             "parent_patra_id) VALUES (?, ?, ?, 'extracted', 0, ?)",
                             {id, node, *sealed, root})
                    .ok());
    ASSERT_TRUE(
        store()
            .execute("INSERT INTO zelva_ashru (id, patra_id, karta_actor, vakya_type, gurut_personal, hash_key) "
                     "VALUES (?, ?, 'x', 'ASSERTION', 5, ?)",
                     {"a_" + id, id, "h_" + id})
            .ok());
    ASSERT_TRUE(store().execute("UPDATE zelva_patra SET extraction_status = 'extracted' WHERE id = ?", {root}).ok());
  }

  // Every connection of the test goes through it (made before the store).
  zelva::testing::FaultyDisk disk_;
  std::string nabha_;
  std::string surya_;
};

TEST_F(OtherItemsTest, DeletingANoteLeavesWhatAnotherNoteProduced) {
  auto a = add_fact_under_surya(*state_, surya_, "note A");
  auto b = add_fact_under_surya(*state_, surya_, "note B");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string root_a = root_item_of(*a);
  const std::string root_b = root_item_of(*b);
  file_group(root_a, *a, "p_a1", "A's own group");
  file_group(root_b, *a, "p_b1", "B's group under A");  // routed into A's node
  file_group(root_b, *b, "p_b2", "B's group under B");

  auto removed = delete_graha(*state_, *a);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(count("SELECT count(*) FROM zelva_patra WHERE parent_patra_id = ?", {root_a}), 0);
  // B's group that was filed under A goes back under B's own node, with its fact.
  EXPECT_EQ(count("SELECT count(*) FROM zelva_patra WHERE parent_patra_id = ? AND graha_id = ?", {root_b, *b}), 2);
  EXPECT_EQ(count("SELECT count(*) FROM zelva_ashru WHERE patra_id IN ('p_b1', 'p_b2')"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM zelva_patra WHERE id = ? AND extraction_status = 'extracted'", {root_b}), 1);
}

TEST_F(OtherItemsTest, ListingShowsEachChildOnceWithItsOwnText) {
  auto a = add_fact_under_surya(*state_, surya_, "note A");
  auto b = add_fact_under_surya(*state_, surya_, "note B");
  ASSERT_TRUE(a.ok() && b.ok());
  file_group(root_item_of(*a), *a, "p_a1", "A's own group");
  file_group(root_item_of(*b), *a, "p_b1", "B's group under A");
  auto listed = list_facts_under_surya(*state_, surya_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2U);
  for (const auto& item : *listed) {
    EXPECT_EQ(item.content, item.id == *a ? "note A" : "note B") << item.id;
  }
}

TEST_F(OtherItemsTest, FullDiskRefusesNewItemsAndDeletesAndKeepsEarlierOnes) {
  auto kept = add_fact_under_surya(*state_, surya_, "acknowledged");
  ASSERT_TRUE(kept.ok()) << kept.error();
  {
    disk_.fail_writes_after(0);
    auto added = add_fact_under_surya(*state_, surya_, "refused");
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().find("database or disk is full"), std::string::npos) << added.error();
    auto removed = delete_graha(*state_, *kept);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().rfind("delete: ", 0), 0u) << removed.error();
    EXPECT_GT(disk_.refusals(), 0u);
    disk_.heal();
  }
  auto listed = list_facts_under_surya(*state_, surya_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].content, "acknowledged");
  // Once the disk has room again, writing goes on.
  EXPECT_TRUE(add_fact_under_surya(*state_, surya_, "later").ok());
}

}  // namespace
}  // namespace zelva::tree
