// Adding texts as pending items under nodes, and listing them back.
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "storage/content_cipher.h"
#include "storage/content_key_check.h"
#include "storage/sql_value.h"
#include "tree/item_commands.h"
#include "tree/node_commands.h"
#include "tree/tree_fixture.h"
#include "tree/tree_names.h"

namespace zelva::tree {
namespace {

using testing::TreeTest;

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ItemTextTest, TokenEstimate) {
  const struct {
    std::size_t chars;
    std::int64_t tokens;
  } cases[] = {{1, 1}, {7, 1}, {8, 2}, {8195, 2048}, {8196, 2049}, {25600, 6400}};
  for (const auto& c : cases) EXPECT_EQ(token_estimate(c.chars), c.tokens) << c.chars;
}

TEST(ItemTextTest, DisplayNameIsTheFirstLineCutAt80Characters) {
  const std::string long_line = repeat("\xC3\xA9", 100);
  const struct {
    std::string content;
    std::string name;
  } cases[] = {
      {"word\r\nmore text", "word"}, {"trailing  \nnext", "trailing  "},
      {"one line", "one line"},      {long_line + "\nsecond", repeat("\xC3\xA9", 80)},
      {"a\rb\nc", "a\rb"},
  };
  for (const auto& c : cases) EXPECT_EQ(fact_display_name(c.content), c.name) << c.content;
}

class ItemCommandsTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    open_new_store(sign_in());
    nabha_ = insert_nabha("n");
    surya_ = insert_node(nabha_, std::nullopt, 0, 1);
  }
  std::string nabha_;
  std::string surya_;
};

TEST_F(ItemCommandsTest, ContentIsCheckedBeforeAnyStoreAccess) {
  state_->active_zelva.set(std::nullopt);
  for (auto add : {&add_fact_under_surya, &add_fact_under_node}) {
    EXPECT_EQ(add(*state_, "g_x", " \n\t\r\n ").error(), "empty content");
    EXPECT_EQ(add(*state_, "g_x", std::string(20484, 'a')).error(), "content exceeds 20483 chars (~5120 tokens)");
    EXPECT_EQ(add(*state_, "g_x", "ok").error(), "no active Zelva \xE2\x80\x94 open one first");
  }
  EXPECT_EQ(list_facts_under_surya(*state_, "g_x").error(), "no active Zelva \xE2\x80\x94 open one first");
}

// With sealed texts in the store and the content key's entry gone, an add is
// refused at once with the text naming the entry, even while another writer
// holds the store, and nothing is written.
TEST_F(ItemCommandsTest, WithoutTheContentKeyAnAddIsRefusedAtOnce) {
  storage::install_content_key_check(state_->master_pool);
  ASSERT_TRUE(add_fact_under_surya(*state_, surya_, "sealed first").ok());
  // An installation from before the check value: only the sealed text shows
  // that a key was there.
  ASSERT_TRUE(state_->master_pool.execute("DELETE FROM zelva_key_checks").ok());
  storage::install_content_key_check(state_->master_pool);
  ASSERT_TRUE(home_.credentials().remove(platform::kCredentialService, storage::kContentKeyAccount).ok());

  // Another writer holds the store's write turn until the adds have answered.
  auto writer = store().acquire();
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_TRUE(writer->get()->begin_immediate().ok());
  for (auto add : {&add_fact_under_surya, &add_fact_under_node}) {
    auto added = add(*state_, surya_, "refused");
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().find("content-key-v1"), std::string::npos) << added.error();
  }
  ASSERT_TRUE(writer->get()->execute("ROLLBACK").ok());
  storage::reset_content_key_check_for_testing();
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE parent_graha_id = ?", {surya_}), 1);
  EXPECT_FALSE(home_.credentials().peek(storage::kContentKeyAccount)) << "no key is made over sealed texts";
}

TEST_F(ItemCommandsTest, StoresASealedPendingRootItem) {
  auto id = add_fact_under_surya(*state_, surya_, "  \nFirst line  \r\nsecond line\n ");
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE id = ? AND parent_graha_id = ? AND "
                  "nabha_id = ? AND depth = 1 AND position = 1 AND name = 'First line  ' AND "
                  "is_default_surya = 0",
                  {*id, surya_, nabha_}),
            1);
  auto item = store().query(
      "SELECT raw_text, content_tokens, display_name, extraction_status, is_root, "
      "parent_patra_id, extracted_at, id FROM zelva_patra WHERE graha_id = ?",
      {*id});
  ASSERT_TRUE(item.ok()) << item.error();
  ASSERT_EQ(item->size(), 1U);
  const auto& row = item->rows.front();
  const auto sealed = storage::as_blob(row[0]).value();
  ASSERT_GE(sealed.size(), 4U);
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "KE01");
  EXPECT_EQ(storage::decrypt_content(sealed), "First line  \r\nsecond line");
  EXPECT_EQ(storage::as_int(row[1]), 6);  // 25 characters
  EXPECT_EQ(storage::as_text(row[2]), "First line  ");
  EXPECT_EQ(storage::as_text(row[3]), "pending");
  EXPECT_EQ(storage::as_int(row[4]), 1);
  EXPECT_TRUE(storage::is_null(row[5]));
  EXPECT_TRUE(storage::is_null(row[6]));
  EXPECT_EQ(storage::as_text(row[7])->rfind("p_", 0), 0U);
}

// The window takes what the assistants' ingest takes: 20,483 characters (not
// bytes), of which the item records 2,048 estimated tokens.
TEST_F(ItemCommandsTest, LengthLimitCountsCharactersNotBytes) {
  auto ascii = add_fact_under_node(*state_, surya_, std::string(20484, 'a'));
  EXPECT_EQ(ascii.error(), "content exceeds 20483 chars (~5120 tokens)");
  for (auto add : {&add_fact_under_surya, &add_fact_under_node}) {
    auto wide = add(*state_, surya_, repeat("\xE2\x82\xAC", 20483));
    ASSERT_TRUE(wide.ok()) << wide.error();
    EXPECT_EQ(count("SELECT content_tokens FROM zelva_patra WHERE graha_id = ?", {*wide}), 2048);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE parent_graha_id = ?", {surya_}), 2);
}

TEST_F(ItemCommandsTest, ParentRulesOfEachCommand) {
  const std::string child = insert_node(nabha_, surya_, 1, 1);
  EXPECT_EQ(add_fact_under_surya(*state_, child, "x").error(), "invalid surya_id");
  EXPECT_EQ(add_fact_under_surya(*state_, "g_none", "x").error(), "invalid surya_id");
  EXPECT_EQ(add_fact_under_node(*state_, "g_none", "x").error(), "parent_id not found in this Zelva");
  auto deeper = add_fact_under_node(*state_, child, "x");
  ASSERT_TRUE(deeper.ok()) << deeper.error();
  EXPECT_EQ(count("SELECT depth FROM zelva_graha WHERE id = ?", {*deeper}), 2);

  const std::string d6 = insert_node(nabha_, std::nullopt, 6, 2);
  auto d7 = add_fact_under_node(*state_, d6, "x");
  ASSERT_TRUE(d7.ok()) << d7.error();
  EXPECT_EQ(add_fact_under_node(*state_, *d7, "x").error(), "Max depth (7) reached. ZELVA's octree caps at 8 levels.");

  // A full parent is refused before the token cap, even for the longest content.
  insert_node(nabha_, surya_, 1, 8);
  const std::string longest(20483, 'a');
  EXPECT_EQ(add_fact_under_surya(*state_, surya_, longest).error(),
            "This SURYA is full \xE2\x80\x94 8 children max in V0.5. Nesting beyond depth 1 "
            "ships in V1.0.");
  EXPECT_EQ(add_fact_under_node(*state_, surya_, longest).error(),
            "This node is full \xE2\x80\x94 8 children max per parent.");
}

TEST_F(ItemCommandsTest, AFailedItemInsertLeavesNoNode) {
  // A trigger makes every item insert fail after the node insert succeeded.
  ASSERT_TRUE(store()
                  .execute("CREATE TRIGGER refuse_items BEFORE INSERT ON zelva_patra "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  auto added = add_fact_under_surya(*state_, surya_, "text");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().rfind("insert patra: ", 0), 0U) << added.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE parent_graha_id = ?", {surya_}), 0);
  ASSERT_TRUE(store().execute("DROP TRIGGER refuse_items").ok());
  auto again = add_fact_under_surya(*state_, surya_, "text");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(count("SELECT position FROM zelva_graha WHERE id = ?", {*again}), 1);
}

TEST_F(ItemCommandsTest, ListsNewestFirstWithOpenedTexts) {
  auto older = add_fact_under_surya(*state_, surya_, "older text");
  ASSERT_TRUE(older.ok());
  auto empty_node = create_graha_under(*state_, surya_, "no items");
  ASSERT_TRUE(empty_node.ok()) << empty_node.error();
  auto newer = add_fact_under_surya(*state_, surya_, "newer text");
  ASSERT_TRUE(newer.ok());
  ASSERT_TRUE(store().execute("UPDATE zelva_graha SET created_at = '2001-01-01 00:00:00' WHERE id = ?", {*older}).ok());
  ASSERT_TRUE(
      store().execute("UPDATE zelva_graha SET created_at = '2002-01-01 00:00:00' WHERE id = ?", {*empty_node}).ok());
  ASSERT_TRUE(store().execute("UPDATE zelva_graha SET created_at = '2003-01-01 00:00:00' WHERE id = ?", {*newer}).ok());
  auto listed = list_facts_under_surya(*state_, surya_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[0].id, *newer);
  EXPECT_EQ((*listed)[0].content, "newer text");
  EXPECT_EQ((*listed)[0].position, 3);
  EXPECT_EQ((*listed)[1].id, *empty_node);
  EXPECT_FALSE((*listed)[1].content.has_value());
  EXPECT_EQ((*listed)[2].content, "older text");
  EXPECT_EQ((*listed)[2].created_at, "2001-01-01 00:00:00");
  EXPECT_EQ(to_json((*listed)[1]).dump(),
            "{\"id\":\"" + *empty_node +
                "\",\"name\":\"no items\",\"content\":null,\"position\":2,\"created_at\":\"2002-"
                "01-01 00:00:00\"}");
  EXPECT_TRUE(list_facts_under_surya(*state_, "g_none")->empty());
}

}  // namespace
}  // namespace zelva::tree
