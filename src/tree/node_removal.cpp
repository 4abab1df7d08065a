#include "tree/node_removal.h"

#include <string_view>

namespace zelva::tree {
namespace {

// The node and all its descendants.
constexpr std::string_view kSubtree =
    "WITH RECURSIVE subtree(id) AS ("
    "  SELECT id FROM zelva_graha WHERE id = ?1"
    "  UNION ALL"
    "  SELECT g.id FROM zelva_graha g JOIN subtree s ON g.parent_graha_id = s.id"
    ") ";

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

// The node; its descendants, their items and those items' facts cascade.
constexpr std::string_view kDeleteNode = "DELETE FROM zelva_graha WHERE id = ?1";

}  // namespace

Result<std::int64_t> remove_node_subtree(const storage::DbPool& pool, const std::string& graha_id) {
  auto removed = pool.transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    ZELVA_ASSIGN(storage::QueryResult counted, c.query(std::string(kSubtree) + std::string(kCountSubtree), {graha_id}));
    const std::int64_t nodes = counted.empty() ? 0 : storage::as_int(counted.rows.front()[0]).value_or(0);
    ZELVA_TRY(c.execute(std::string(kSubtree) + std::string(kDeleteDerivedItems), {graha_id}));
    ZELVA_TRY(c.execute(kDeleteNode, {graha_id}));
    return nodes;
  });
  if (!removed.ok()) return fail("delete: " + removed.error());
  return removed;
}

}  // namespace zelva::tree
