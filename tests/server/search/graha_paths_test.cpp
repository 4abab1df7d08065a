// Node paths and the lookup of a node by name on a real store file.
#include <gtest/gtest.h>

#include "server/search/graha_paths.h"
#include "server/server_fixture.h"
#include "storage/identifiers.h"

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

TEST_F(GrahaPathsTest, ResolveByNameInAnyCase) {
  const auto a = nabha("a");
  const auto b = nabha("b");
  const auto deep_ops = node(a, node(a, std::nullopt, 0, 1, "Work"), 1, 1, "Ops");
  const auto top_ops = node(b, std::nullopt, 0, 2, "Ops");
  const auto ecole = node(b, std::nullopt, 0, 3, "\xC3\x89" "cole");

  auto found = resolve_graha_by_name(pool_, "OPS");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->id, top_ops);  // the shallower one
  EXPECT_EQ(found->name, "Ops");
  EXPECT_EQ(found->depth, 0);
  (void)deep_ops;

  auto accented = resolve_graha_by_name(pool_, "\xC3\xA9" "COLE");
  ASSERT_TRUE(accented.ok()) << accented.error();
  EXPECT_EQ(accented->id, ecole);

  auto spaced = resolve_graha_by_name(pool_, " Ops");
  ASSERT_FALSE(spaced.ok());
  EXPECT_EQ(spaced.error(), "No node named ' Ops' in active Zelva");
}

}  // namespace
}  // namespace zelva::server::testing
