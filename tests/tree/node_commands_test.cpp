// Node listing, creation, renaming and deletion.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "tree/lang_executor.h"
#include "tree/nabha_commands.h"
#include "tree/node_commands.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using testing::TreeTest;

// The missing-store refusal that every node command returns.
const char* const kNoStore = "no active Zelva \xE2\x80\x94 open one first";
// Width refusal: a parent, or a nabha's top level, holds at most 8 children.
const char* const kFull = "Cannot create \xE2\x80\x94 parent is full (8 children max). ZELVA caps width at 8.";

// Each test starts signed in, with a fresh store open and no nabhas in it.
class NodeCommandsTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    open_new_store(sign_in());
  }
};

// No fixture is needed: checked_node_name works on the string alone.
TEST(NodeNameTest, TrimsAndCountsCharacters) {
  std::string name80, name81;
  // 80 characters of four bytes each make 320 bytes and still pass; one more ASCII character makes
  // 81 characters and is refused.
  for (int i = 0; i < 80; ++i) name80 += "\xF0\x9F\x98\x80";  // four bytes each
  name81 = name80 + "x";
  EXPECT_EQ(checked_node_name("  \n\t ").error(), "empty name");
  // Whitespace, \r included, is trimmed from both ends, while the inner space is kept.
  EXPECT_EQ(checked_node_name(" \r\n Day Job \n").value(), "Day Job");
  EXPECT_EQ(checked_node_name(name80).value(), name80);
  EXPECT_EQ(checked_node_name(name81).error(), "name too long (max 80 chars)");
}

TEST_F(NodeCommandsTest, WithoutAnActiveStoreEveryCommandSaysSo) {
  // This clears the store that SetUp opened.
  state_->active_zelva.set(std::nullopt);
  EXPECT_EQ(list_suryas(*state_).error(), kNoStore);
  EXPECT_EQ(list_children(*state_, std::string("g_x")).error(), kNoStore);
  EXPECT_EQ(create_graha_under(*state_, std::nullopt, "A").error(), kNoStore);
  EXPECT_EQ(rename_graha(*state_, "g_x", "A").error(), kNoStore);
  EXPECT_EQ(delete_graha(*state_, "g_x").error(), kNoStore);
  // Name checks come first.
  EXPECT_EQ(create_graha_under(*state_, std::nullopt, " ").error(), "empty name");
  // An empty name is refused before the missing store is noticed.
  EXPECT_EQ(rename_graha(*state_, "g_x", "").error(), "empty name");
}

TEST_F(NodeCommandsTest, TopLevelGoesIntoThePersonalNabha) {
  // With no nabha, a top-level create has nowhere to go.
  EXPECT_EQ(create_graha_under(*state_, std::nullopt, "Top").error(), "default nabha missing");
  ASSERT_TRUE(create_nabha(*state_, "Personal", std::nullopt).ok());  // letter case counts
  // "Personal" does not count as the default nabha.
  EXPECT_EQ(create_graha_under(*state_, std::nullopt, "Top").error(), "default nabha missing");
  // Only a nabha named exactly "personal" is used for top-level nodes when no nabha is given.
  auto personal = create_nabha(*state_, "personal", std::nullopt);
  ASSERT_TRUE(personal.ok());
  // The name is trimmed to "Top", and the first top-level node gets position 1 with
  // is_default_surya = 0.
  auto top = create_graha_under(*state_, std::nullopt, "  Top  ");
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(top->rfind("g_", 0), 0U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE id = ? AND nabha_id = ? AND depth = 0 "
                  "AND position = 1 AND parent_graha_id IS NULL AND name = 'Top' AND "
                  "is_default_surya = 0",
                  {*top, personal->id}),
            1);
  // Positions 2 to 8 fill the top level, so the ninth create is refused.
  for (int i = 2; i <= 8; ++i) ASSERT_TRUE(create_graha_under(*state_, std::nullopt, "T").ok());
  EXPECT_EQ(create_graha_under(*state_, std::nullopt, "Ninth").error(), kFull);
}

// A top-level node goes into the nabha it is asked for, numbered among that
// nabha's own top-level nodes; a child always goes into its parent's nabha.
TEST_F(NodeCommandsTest, TopLevelGoesIntoTheNabhaAskedFor) {
  const std::string personal = insert_nabha("personal");
  const std::string work = insert_nabha("work");
  // With no nabha argument, all eight nodes go into "personal", which fills it.
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(create_graha_under(*state_, std::nullopt, "P").ok());
  EXPECT_EQ(create_graha_under(*state_, std::nullopt, "Ninth").error(), kFull);

  // The fourth argument picks the nabha. "work" numbers from 1 although "personal" is full, so
  // width is counted per nabha.
  auto top = create_graha_under(*state_, std::nullopt, " Clients ", work);
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE id = ? AND nabha_id = ? AND depth = 0 "
                  "AND position = 1 AND parent_graha_id IS NULL AND name = 'Clients'",
                  {*top, work}),
            1);
  // An unknown nabha id is refused.
  EXPECT_EQ(create_graha_under(*state_, std::nullopt, "A", std::string("n_none")).error(), "nabha not found");
  // With an unknown nabha and a blank name, the name check fails first.
  EXPECT_EQ(create_graha_under(*state_, std::nullopt, " ", std::string("n_none")).error(), "empty name");

  // When a parent is given, the nabha argument is ignored: Acme goes into work, its parent's
  // nabha, at depth 1.
  auto child = create_graha_under(*state_, *top, "Acme", personal);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE id = ? AND nabha_id = ? AND depth = 1", {*child, work}), 1);
  // work now holds only Clients and Acme.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ?", {work}), 2);
}

TEST_F(NodeCommandsTest, ParentLimitsDepthAndWidth) {
  const std::string nabha = insert_nabha("personal");
  // An unknown parent id and an empty one fail alike.
  EXPECT_EQ(create_graha_under(*state_, std::string("g_missing"), "A").error(), "parent_id not found");
  EXPECT_EQ(create_graha_under(*state_, std::string(""), "A").error(), "parent_id not found");

  // This node is inserted straight at depth 6, with no chain above it.
  const std::string d6 = insert_node(nabha, std::nullopt, 6, 1);
  // A child's depth is its parent's plus one, here 7, which is still allowed.
  auto d7 = create_graha_under(*state_, d6, "deep");
  ASSERT_TRUE(d7.ok()) << d7.error();
  // count returns the first column, here the depth itself.
  EXPECT_EQ(count("SELECT depth FROM zelva_graha WHERE id = ?", {*d7}), 7);
  // A child of a depth-7 node would be at depth 8, which is refused.
  EXPECT_EQ(create_graha_under(*state_, *d7, "deeper").error(), "Max depth reached.");

  // Children at positions 1 and 8 only: full; after 8 goes, the next takes 2.
  const std::string parent = insert_node(nabha, std::nullopt, 0, 2);
  insert_node(nabha, parent, 1, 1);
  const std::string eighth = insert_node(nabha, parent, 1, 8);
  // Only two children exist, yet the parent is full: a new child takes the position after the
  // highest used one, and 8 + 1 = 9 is over the limit.
  EXPECT_EQ(create_graha_under(*state_, parent, "x").error(), kFull);
  // Deleting a leaf reports one removed node.
  ASSERT_EQ(delete_graha(*state_, eighth).value(), 1);
  auto second = create_graha_under(*state_, parent, "x");
  ASSERT_TRUE(second.ok()) << second.error();
  // With 8 gone the highest position is 1, so the new child takes 1 + 1 = 2.
  EXPECT_EQ(count("SELECT position FROM zelva_graha WHERE id = ?", {*second}), 2);
  // The child takes its parent's nabha and parent id, at depth 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE id = ? AND nabha_id = ? AND depth = 1 "
                  "AND parent_graha_id = ?",
                  {*second, nabha, parent}),
            1);
}

TEST_F(NodeCommandsTest, ListsTopLevelOfEveryNabhaAndChildrenWithCounts) {
  const std::string a = insert_nabha("a");
  const std::string b = insert_nabha("b");
  // Nodes are inserted out of position order: a2 before a1.
  const std::string a2 = insert_node(a, std::nullopt, 0, 2);
  const std::string b1 = insert_node(b, std::nullopt, 0, 1);
  insert_node(a, a2, 1, 3);
  insert_node(a, a2, 1, 1);
  const std::string a1 = insert_node(a, std::nullopt, 0, 1);

  auto tops = list_suryas(*state_);
  ASSERT_TRUE(tops.ok()) << tops.error();
  // Top-level nodes of both nabhas come back in one list: a1, a2 and b1.
  ASSERT_EQ(tops->size(), 3U);
  // a2 sorts last at position 2. The two position-1 nodes come from different nabhas in no
  // asserted order, hence the set below.
  EXPECT_EQ((*tops)[2].id, a2);
  // child_count counts a2's direct children, which are two.
  EXPECT_EQ((*tops)[2].child_count, 2);
  std::set<std::string> first_two{(*tops)[0].id, (*tops)[1].id};
  EXPECT_EQ(first_two, (std::set<std::string>{a1, b1}));
  // list_children with no parent returns the same top-level list.
  EXPECT_EQ(list_children(*state_, std::nullopt)->size(), 3U);

  auto kids = list_children(*state_, a2);
  ASSERT_TRUE(kids.ok());
  ASSERT_EQ(kids->size(), 2U);
  // Children are sorted by position (1, then 3), not by insertion order.
  EXPECT_EQ((*kids)[0].position, 1);
  EXPECT_EQ((*kids)[1].position, 3);
  // The JSON field order is id, name, position, child_count, nabha_id; "n" is the name insert_node
  // gave the node.
  EXPECT_EQ(
      to_json(*kids)[1].dump(),
      "{\"id\":\"" + (*kids)[1].id + "\",\"name\":\"n\",\"position\":3,\"child_count\":0,\"nabha_id\":\"" + a + "\"}");
  // An unknown or empty parent yields an empty list, not an error.
  EXPECT_TRUE(list_children(*state_, std::string("g_none"))->empty());
  EXPECT_TRUE(list_children(*state_, std::string(""))->empty());
}

// Each listed node names its own nabha, at the top level (where the nabhas'
// nodes come in one list) and below it.
TEST_F(NodeCommandsTest, EveryListedNodeNamesItsOwnNabha) {
  const std::string work = insert_nabha("work");
  const std::string home = insert_nabha("home");
  std::map<std::string, std::string> nabha_of;
  for (int position = 1; position <= 3; ++position) {
    // Both nabhas use positions 1 to 3, so each position appears twice at the top level.
    nabha_of[insert_node(work, std::nullopt, 0, position)] = work;
    nabha_of[insert_node(home, std::nullopt, 0, position)] = home;
  }
  const std::string parent = insert_node(home, std::nullopt, 0, 4);
  nabha_of[parent] = home;
  const std::string child = insert_node(home, parent, 1, 1);

  // Both top-level listings are checked the same way, on the structs and on their JSON.
  for (const auto& tops : {list_suryas(*state_), list_children(*state_, std::nullopt)}) {
    ASSERT_TRUE(tops.ok()) << tops.error();
    // Seven nodes: three per nabha plus parent. The depth-1 child is not at the top level.
    ASSERT_EQ(tops->size(), nabha_of.size());
    for (const auto& item : *tops) EXPECT_EQ(item.nabha_id, nabha_of.at(item.id)) << item.id;
    const auto json = to_json(*tops);
    for (const auto& item : json) {
      EXPECT_EQ(item.at("nabha_id"), nabha_of.at(item.at("id").get<std::string>()));
    }
  }
  auto kids = list_children(*state_, parent);
  ASSERT_TRUE(kids.ok()) << kids.error();
  ASSERT_EQ(kids->size(), 1U);
  EXPECT_EQ((*kids)[0].id, child);
  EXPECT_EQ((*kids)[0].nabha_id, home);
}

TEST_F(NodeCommandsTest, RenameAndDelete) {
  const std::string nabha = insert_nabha("n");
  // A top-level node marked as a default SURYA.
  const std::string surya = insert_node(nabha, std::nullopt, 0, 1, /*default_surya=*/true);
  const std::string node = insert_node(nabha, surya, 1, 1);
  const std::string c1 = insert_node(nabha, node, 2, 1);
  insert_node(nabha, node, 2, 2);
  // Tree: surya → node → (c1 → grandchild, second child), and surya → leaf.
  insert_node(nabha, c1, 3, 1);
  const std::string leaf = insert_node(nabha, surya, 1, 2);
  // An item on c1 shows that items go with their deleted node.
  ASSERT_TRUE(store()
                  .execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES ('p_1', ?, "
                           "'text')",
                           {c1})
                  .ok());

  // Renaming trims the name and keeps position and depth, even for a default SURYA.
  EXPECT_TRUE(rename_graha(*state_, surya, "  Renamed ").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE id = ? AND name = 'Renamed' AND "
                  "position = 1 AND depth = 0",
                  {surya}),
            1);
  EXPECT_EQ(rename_graha(*state_, "g_none", "x").error(), "graha not found in active Zelva");
  // rename applies the same 80-character name check.
  EXPECT_EQ(rename_graha(*state_, surya, std::string(81, 'x')).error(), "name too long (max 80 chars)");

  // A default SURYA cannot be deleted, only renamed.
  EXPECT_EQ(delete_graha(*state_, surya).error(),
            "Cannot delete a default SURYA (is_default_surya=1). Rename it instead.");
  // This not-found message differs from rename's, which names the active Zelva.
  EXPECT_EQ(delete_graha(*state_, "g_none").error(), "graha not found");
  EXPECT_EQ(delete_graha(*state_, leaf).value(), 1);
  // node, c1, c1's child and node's second child: 4 removed.
  EXPECT_EQ(delete_graha(*state_, node).value(), 4);
  // Only the renamed SURYA remains, and c1's item went with c1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), 0);
}

// A node whose root item extraction split into child items filed under two
// other nodes: deleting it (by either command) removes those child items and
// their facts too, and nothing else.
TEST_F(NodeCommandsTest, DeletingANodeRemovesTheItemsDerivedFromItsItemsElsewhere) {
  using Deleter = std::function<Status(const std::string& node_id)>;
  // Both ways of deleting run the same scenario, one round each.
  const std::vector<std::pair<std::string, Deleter>> deleters = {
      {"delete_graha",
       [this](const std::string& id) -> Status {
         auto done = delete_graha(*state_, id);
         if (!done.ok()) return done.failure();
         // The two nodes removed are doomed and below.
         EXPECT_EQ(*done, 2);
         return ok();
       }},
      {"language delete",
       [this](const std::string& id) -> Status {
         // The rename gives the language command a name to find; "delete doomed" matches "Doomed"
         // despite the case difference.
         ZELVA_TRY(store().execute("UPDATE zelva_graha SET name = 'Doomed' WHERE id = ?", {id}));
         auto answer = run_zelvalang(*state_, "delete doomed");
         if (!answer.ok()) return answer.failure();
         // A language-level refusal comes back as ok=false with a message, which is turned into a
         // failed Status here.
         if ((*answer)["ok"] != true) return fail((*answer)["message"].dump());
         EXPECT_EQ((*answer)["message"], "Deleted \"Doomed\" and 1 descendant(s).");
         return ok();
       }},
  };
  const std::string nabha = insert_nabha("personal");
  int round = 0;
  for (const auto& [name, remove] : deleters) {
    SCOPED_TRACE(name);
    // Each round uses its own block of top-level positions, 1–3 and then 5–7, so both rounds fit
    // under the cap of 8.
    const std::int64_t base = 1 + 4 * round++;
    const std::string doomed = insert_node(nabha, std::nullopt, 0, base);
    const std::string below = insert_node(nabha, doomed, 1, 1);
    const std::string other_a = insert_node(nabha, std::nullopt, 0, base + 1);
    const std::string other_b = insert_node(nabha, std::nullopt, 0, base + 2);
    // Makes an item on a node, marked is_root when it has no parent item. Each item gets one fact
    // whose hash_key is the item's id, so hash keys never repeat.
    auto item = [this](const std::string& node, const std::optional<std::string>& parent) {
      const std::string id = storage::new_item_id();
      EXPECT_TRUE(store()
                      .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, is_root, parent_patra_id) "
                               "VALUES (?, ?, 'text', ?, ?)",
                               {id, node, std::int64_t{parent ? 0 : 1}, storage::sql_opt(parent)})
                      .ok());
      EXPECT_TRUE(store()
                      .execute("INSERT INTO zelva_ashru (id, patra_id, karta_actor, vakya_type, gurut_personal, "
                               "hash_key) VALUES (?, ?, 'A', 'ASSERTION', 5, ?)",
                               {storage::new_fact_id(), id, id})
                      .ok());
      return id;
    };
    // The doomed subtree's root item, its child items elsewhere and at home.
    const std::string root = item(below, std::nullopt);
    const std::string away_a = item(other_a, root);
    const std::string away_b = item(other_b, root);
    item(doomed, root);
    // Another root item and its child, both outside: untouched.
    const std::string kept_root = item(other_a, std::nullopt);
    const std::string kept_child = item(other_b, kept_root);
    // A child of that other root filed inside the doomed subtree is not the
    // subtree's: it goes back under its root's node, with its fact.
    const std::string inside = item(below, kept_root);

    // Totals are taken before deleting so the change can be checked, since the first round's rows
    // remain.
    const std::int64_t items_before = count("SELECT COUNT(*) FROM zelva_patra");
    const std::int64_t facts_before = count("SELECT COUNT(*) FROM zelva_ashru");
    auto done = remove(doomed);
    ASSERT_TRUE(done.ok()) << done.error();
    for (const std::string& gone : {root, away_a, away_b}) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra WHERE id = ?", {gone}), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_ashru WHERE patra_id = ?", {gone}), 0);
    }
    // Four items go (root, away_a, away_b and the unnamed one under doomed), and likewise their
    // four facts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), items_before - 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_ashru"), facts_before - 4);
    // inside is moved to other_a, where its root kept_root lives.
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra WHERE id = ? AND graha_id = ?", {inside, other_a}), 1);
    for (const std::string& kept : {kept_root, kept_child, inside}) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_ashru WHERE patra_id = ?", {kept}), 1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE id IN (?, ?)", {doomed, below}), 0);
    // The other nodes survive, even with their items removed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE id IN (?, ?)", {other_a, other_b}), 2);
  }
}

TEST_F(NodeCommandsTest, SizeCapRefusesCreationOnly) {
  const std::string nabha = insert_nabha("personal");
  const std::string node = insert_node(nabha, std::nullopt, 0, 1);
  // A sparse file of exactly 8 GiB in place of the store's file.
  const auto path = state_->active_zelva.get()->path;
  // The cap looks only at the file's size; exactly 8 GiB trips it.
  std::filesystem::resize_file(path, 8ULL * 1024 * 1024 * 1024);
  // Creation is refused at the cap.
  auto refused = create_graha_under(*state_, std::nullopt, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("This Zelva vault has reached maximum capacity (8 GB).", 0), 0U);
  // Rename and delete still work at the cap.
  EXPECT_TRUE(rename_graha(*state_, node, "y").ok());
  EXPECT_EQ(delete_graha(*state_, node).value(), 1);
}

}  // namespace
}  // namespace zelva::tree
