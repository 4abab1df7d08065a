// Node paths and the lookup of a node by name on a real store file.
#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include "platform/text.h"
#include "server/search/graha_paths.h"
#include "server/server_fixture.h"
#include "storage/identifiers.h"
#include "storage/node_path.h"
#include "tree/graha_lookup.h"
#include "tree/lang_text.h"

namespace zelva::server::testing {
namespace {

class GrahaPathsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    store_id_ = add_store(add_user("1"), "Tree", true);
    pool_ = store_pool(store_id_);
  }

  std::string nabha(const std::string& name) {
    const auto id = storage::new_nabha_id();
    auto done = pool_.execute(
        "INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template) VALUES (?, ?, 'g_1', ?, 'empty')",
        {id, store_id_, name});
    EXPECT_TRUE(done.ok()) << done.error();
    return id;
  }

  std::string node(const std::string& nabha_id, const std::optional<std::string>& parent, std::int64_t depth,
                   std::int64_t position, const std::string& name) {
    const auto id = storage::new_node_id();
    auto done = pool_.execute(
        "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES (?, ?, ?, ?, ?, ?)",
        {id, nabha_id, storage::sql_opt(parent), depth, position, name});
    EXPECT_TRUE(done.ok()) << done.error();
    return id;
  }

  std::string store_id_;
  storage::DbPool pool_;
};

TEST_F(GrahaPathsTest, PathsFromTheTopDown) {
  const auto n = nabha("main");
  const auto work = node(n, std::nullopt, 0, 1, "Work");
  const auto job = node(n, work, 1, 1, "Day Job");
  const auto team = node(n, job, 2, 3, "Team");
  const std::string expected = "Work \xE2\x80\xBA Day Job \xE2\x80\xBA Team";
  EXPECT_EQ(graha_path(pool_, team), expected);
  EXPECT_EQ(graha_path_by_walk(pool_, team), expected);
  EXPECT_EQ(graha_path(pool_, work), "Work");
  EXPECT_EQ(graha_path_by_walk(pool_, work), "Work");
  EXPECT_EQ(graha_path(pool_, "g_nope"), "");
  EXPECT_EQ(graha_path_by_walk(pool_, "g_nope"), std::nullopt);
}

TEST_F(GrahaPathsTest, SeveralPathsInOneQueryMatchThePathsOneAtATime) {
  const auto n = nabha("main");
  const auto work = node(n, std::nullopt, 0, 1, "Work");
  const auto unnamed = node(n, work, 1, 1, "");
  const auto team = node(n, unnamed, 2, 1, "Team");
  const auto home = node(n, std::nullopt, 0, 2, "Home");
  const std::vector<std::string> ids = {team, work, team, "g_nope", unnamed, home};
  const auto paths = graha_paths(pool_, ids);
  EXPECT_EQ(paths.size(), 5u);
  for (const auto& id : ids) EXPECT_EQ(paths.at(id), graha_path(pool_, id)) << id;
  EXPECT_EQ(paths.at(team), "Work \xE2\x80\xBA  \xE2\x80\xBA Team");
  EXPECT_TRUE(graha_paths(pool_, {}).empty());
}

TEST_F(GrahaPathsTest, WalkStopsAfterSixteenNames) {
  // A chain longer than the tree allows, made by re-parenting with the checks off.
  const auto n = nabha("deep");
  std::vector<std::string> ids;
  std::optional<std::string> parent;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(node(n, parent, i, 1, "L" + std::to_string(i)));
    parent = ids.back();
  }
  // Hang the chain's top under a second chain of eight more (plus one).
  std::vector<std::string> upper;
  parent.reset();
  const auto n2 = nabha("upper");
  for (int i = 0; i < 8; ++i) {
    upper.push_back(node(n2, parent, i, 1, "U" + std::to_string(i)));
    parent = upper.back();
  }
  const auto extra = node(n2, std::nullopt, 0, 2, "X");
  ASSERT_TRUE(pool_.execute("UPDATE zelva_graha SET parent_graha_id = ? WHERE id = ?", {upper.back(), ids[0]}).ok());
  ASSERT_TRUE(pool_.execute("UPDATE zelva_graha SET parent_graha_id = ? WHERE id = ?", {extra, upper[0]}).ok());
  auto walked = graha_path_by_walk(pool_, ids.back());
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->rfind("U0 \xE2\x80\xBA U1", 0), 0u) << *walked;  // X, the 17th, is left out
}

TEST_F(GrahaPathsTest, ParentLinksInALoopEndEveryWalk) {
  // Another program may leave two nodes each other's parent; every walk of
  // the tree, up or down, still ends at its bound.
  const auto n = nabha("loop");
  const auto a = node(n, std::nullopt, 0, 1, "A");
  const auto b = node(n, a, 1, 1, "B");
  ASSERT_TRUE(pool_.execute("UPDATE zelva_graha SET parent_graha_id = ? WHERE id = ?", {b, a}).ok());

  std::string sixteen = "A";
  for (int i = 1; i < storage::MAX_PATH_HOPS; ++i)
    sixteen = std::string(i % 2 ? "B" : "A") + " \xE2\x80\xBA " + sixteen;
  EXPECT_EQ(graha_path(pool_, a), sixteen);
  EXPECT_EQ(graha_path_by_walk(pool_, a), sixteen);
  EXPECT_EQ(graha_paths(pool_, {a, b}).at(a), sixteen);

  auto below = pool_.query(std::string(storage::SUBTREE_OF_NODE) + "SELECT COUNT(*) FROM subtree", {a});
  ASSERT_TRUE(below.ok()) << below.error();
  EXPECT_EQ(storage::as_int(below->rows.front()[0]), storage::MAX_PATH_HOPS);
}

TEST_F(GrahaPathsTest, ResolveByNameInAnyCase) {
  const auto a = nabha("a");
  const auto b = nabha("b");
  const auto deep_ops = node(a, node(a, std::nullopt, 0, 1, "Work"), 1, 1, "Ops");
  const auto top_ops = node(b, std::nullopt, 0, 2, "Ops");
  const auto ecole = node(b, std::nullopt, 0, 3,
                          "\xC3\x89"
                          "cole");

  auto found = resolve_graha_by_name(pool_, "OPS");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->id, top_ops);  // the shallower one
  EXPECT_EQ(found->name, "Ops");
  EXPECT_EQ(found->depth, 0);
  (void)deep_ops;

  auto accented = resolve_graha_by_name(pool_,
                                        "\xC3\xA9"
                                        "COLE");
  ASSERT_TRUE(accented.ok()) << accented.error();
  EXPECT_EQ(accented->id, ecole);

  auto spaced = resolve_graha_by_name(pool_, " Ops");
  ASSERT_FALSE(spaced.ok());
  EXPECT_EQ(spaced.error(), "No node named ' Ops' in active Zelva");
}

// The node a lookup answered before nodes had an index of names: every node
// read, shallowest first, then by position, then oldest, the first whose name
// equals `name` once both are lowered by `lower`.
template <class Lower>
std::optional<std::string> answer_of_every_node(const storage::DbPool& pool, const std::string& name, Lower lower) {
  auto rows = pool.query("SELECT id, name FROM zelva_graha ORDER BY depth, position, rowid");
  EXPECT_TRUE(rows.ok()) << rows.error();
  const std::string wanted = lower(name);
  for (const auto& row : rows->rows) {
    if (lower(storage::as_text(row[1]).value_or("")) == wanted) return storage::as_text(row[0]);
  }
  return std::nullopt;
}

TEST_F(GrahaPathsTest, LookupsByNameAmongManyNodesAnswerAsAReadOfEveryNode) {
  // 8 top nodes of 8 children of 8 children, in two nabhas; the names that
  // matter are spread over depths and positions, the rest are fillers.
  const auto a = nabha("a");
  const auto b = nabha("b");
  std::map<std::string, std::string> named;  // label → id
  const std::map<std::tuple<int, int, int>, std::string> special = {
      {{2, 4, 3}, "Ops"},
      {{1, 6, 0}, "OPS"},  // depth 1 beats depth 2
      {{3, 2, 5}, "Team"},
      {{4, 1, 2}, "team"},  // same depth: position 2 beats 5
      {{5, 3, 3}, "Twin"},
      {{6, 3, 3}, "twin"},  // same depth and position: the older
      {{7, 8, 8}, "\xC3\x89mile"},
      {{8, 1, 1}, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {{8, 2, 0}, "\xC4\xB0stanbul"},
      {{8, 3, 4}, "HomeWork"},
  };
  for (int top = 1; top <= 8; ++top) {
    const auto& n = top % 2 == 0 ? a : b;
    auto name_of = [&](int t, int c, int g) {
      auto it = special.find({t, c, g});
      return it != special.end() ? it->second
                                 : "Node " + std::to_string(t) + "." + std::to_string(c) + "." + std::to_string(g);
    };
    const auto t_id = node(n, std::nullopt, 0, top, name_of(top, 0, 0));
    for (int child = 1; child <= 8; ++child) {
      const auto c_id = node(n, t_id, 1, child, name_of(top, child, 0));
      for (int grand = 1; grand <= 8; ++grand) node(n, c_id, 2, grand, name_of(top, child, grand));
    }
  }
  for (const std::string name :
       {"ops", "Ops", "TEAM", "twin", "\xC3\xA9mile", "\xC3\x89MILE", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
        "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "i\xCC\x87stanbul", "homework", "HOMEWORK", "node 3.4.5", "Node 8.8.8",
        " Ops", "Nope", ""}) {
    const auto server_expected =
        answer_of_every_node(pool_, name, [](std::string_view t) { return platform::to_lower(t); });
    auto server_found = resolve_graha_by_name(pool_, name);
    ASSERT_EQ(server_found.ok(), server_expected.has_value()) << name;
    if (server_expected) {
      EXPECT_EQ(server_found->id, *server_expected) << name;
    }

    const auto tree_expected =
        answer_of_every_node(pool_, name, [](std::string_view t) { return tree::lower_case(t); });
    auto tree_found = tree::lookup_graha(pool_, name);
    ASSERT_EQ(tree_found.ok(), tree_expected.has_value()) << name;
    if (tree_expected) {
      EXPECT_EQ(tree_found->id, *tree_expected) << name;
    }
  }
  // The cases above did find what they are about.
  auto ops = resolve_graha_by_name(pool_, "ops");
  ASSERT_TRUE(ops.ok());
  EXPECT_EQ(ops->depth, 1);
  EXPECT_EQ(ops->name, "OPS");
  auto team = tree::lookup_graha(pool_, "TEAM");
  ASSERT_TRUE(team.ok());
  EXPECT_EQ(team->position, 2);
  EXPECT_EQ(team->name, "team");
  auto twin = resolve_graha_by_name(pool_, "TWIN");
  ASSERT_TRUE(twin.ok());
  EXPECT_EQ(twin->name, "Twin");
  // The final sigma: the whole-text rule finds the node, the code-point rule does not.
  EXPECT_TRUE(resolve_graha_by_name(pool_, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82").ok());
  EXPECT_FALSE(tree::lookup_graha(pool_, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82").ok());
}

TEST_F(GrahaPathsTest, AStoreWithoutTheNameIndexIsStillSearchedByName) {
  // The tools open a store as it is; one the program has not upgraded yet
  // has no key column, and its nodes are read one by one as before.
  const auto n = nabha("main");
  const auto work = node(n, std::nullopt, 0, 1, "Work");
  ASSERT_TRUE(pool_.execute("DROP TRIGGER zelva_graha_rename_clears_key").ok());
  ASSERT_TRUE(pool_.execute("DROP INDEX idx_zelva_graha_name_key").ok());
  ASSERT_TRUE(pool_.execute("ALTER TABLE zelva_graha DROP COLUMN name_key").ok());
  auto found = resolve_graha_by_name(pool_, "WORK");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->id, work);
  auto looked_up = tree::lookup_graha(pool_, "work");
  ASSERT_TRUE(looked_up.ok()) << looked_up.error();
  EXPECT_EQ(looked_up->id, work);
}

}  // namespace
}  // namespace zelva::server::testing
