#include "tree/node_removal.h"

#include <string_view>

#include "storage/node_path.h"

namespace zelva::tree {
namespace {

// The node and all its descendants.
constexpr std::string_view kSubtree = storage::SUBTREE_OF_NODE;

constexpr std::string_view kCountSubtree = "SELECT COUNT(*) FROM subtree";

// Items derived (at any depth) from an item filed in the subtree, wherever
// they are filed. Their facts go with them (zelva_ashru cascades).
constexpr std::string_view kDeleteDerivedItems =
    ", derived(id) AS ("
    "  SELECT p.id FROM zelva_patra p"
    "   WHERE p.parent_patra_id IN"
    "         (SELECT q.id FROM zelva_patra q WHERE q.graha_id IN (SELECT id FROM subtree))"
    "  UNION"
    "  SELECT p.id FROM zelva_patra p JOIN derived d ON p.parent_patra_id = d.id"
    ") DELETE FROM zelva_patra WHERE id IN (SELECT id FROM derived)";

// Items that extraction filed in the subtree although they were derived
// from an item outside it, with their parent items.
constexpr std::string_view kForeignItems =
    "SELECT c.id, c.parent_patra_id FROM zelva_patra c"
    " WHERE c.graha_id IN (SELECT id FROM subtree) AND c.parent_patra_id IS NOT NULL"
    "   AND NOT EXISTS (SELECT 1 FROM zelva_patra q"
    "                    WHERE q.id = c.parent_patra_id AND q.graha_id IN (SELECT id FROM subtree))";

constexpr std::string_view kParentOf = "SELECT parent_patra_id, graha_id FROM zelva_patra WHERE id = ?";

constexpr std::string_view kInSubtree = "SELECT COUNT(*) FROM subtree WHERE id = ?2";

// A group filed again under its own item's node, where extraction files a
// group that routing could not place.
constexpr std::string_view kRefile = "UPDATE zelva_patra SET graha_id = ? WHERE id = ?";

// The node; its descendants, their items and those items' facts cascade.
constexpr std::string_view kDeleteNode = "DELETE FROM zelva_graha WHERE id = ?1";

// The node of the root item that `item` was derived from.
Result<std::string> root_node_of(storage::Connection& c, std::string item) {
  std::string node;
  for (int hop = 0; hop < 64; ++hop) {
    ZELVA_ASSIGN(storage::QueryResult up, c.query(kParentOf, {item}));
    if (up.empty()) break;
    node = storage::as_text(up.rows.front()[1]).value_or("");
    auto parent = storage::as_text(up.rows.front()[0]);
    if (!parent) break;
    item = std::move(*parent);
  }
  return node;
}

}  // namespace

Result<std::int64_t> remove_node_subtree(const storage::DbPool& pool, const std::string& graha_id) {
  auto removed = pool.transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    ZELVA_ASSIGN(storage::QueryResult counted, c.query(std::string(kSubtree) + std::string(kCountSubtree), {graha_id}));
    const std::int64_t nodes = counted.empty() ? 0 : storage::as_int(counted.rows.front()[0]).value_or(0);
    // Groups of other items filed here are not this node's to remove: each
    // goes back under its own item's node, with its facts.
    ZELVA_ASSIGN(storage::QueryResult foreign, c.query(std::string(kSubtree) + std::string(kForeignItems), {graha_id}));
    for (const auto& row : foreign.rows) {
      ZELVA_ASSIGN(const std::string home, root_node_of(c, storage::as_text(row[1]).value_or("")));
      ZELVA_ASSIGN(storage::QueryResult inside,
                   c.query(std::string(kSubtree) + std::string(kInSubtree), {graha_id, home}));
      if (home.empty() || inside.empty() || storage::as_int(inside.rows.front()[0]).value_or(1) != 0) continue;
      ZELVA_TRY(c.execute(kRefile, {home, storage::as_text(row[0]).value_or("")}));
    }
    ZELVA_TRY(c.execute(std::string(kSubtree) + std::string(kDeleteDerivedItems), {graha_id}));
    ZELVA_TRY(c.execute(kDeleteNode, {graha_id}));
    return nodes;
  });
  if (!removed.ok()) return fail("delete: " + removed.error());
  return removed;
}

}  // namespace zelva::tree
