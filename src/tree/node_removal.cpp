#include "tree/node_removal.h"

#include <set>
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

// Items that extraction filed in the subtree although they were derived
// from an item outside it: their parent items.
constexpr std::string_view kForeignParents =
    "SELECT DISTINCT c.parent_patra_id FROM zelva_patra c"
    " WHERE c.graha_id IN (SELECT id FROM subtree) AND c.parent_patra_id IS NOT NULL"
    "   AND NOT EXISTS (SELECT 1 FROM zelva_patra q"
    "                    WHERE q.id = c.parent_patra_id AND q.graha_id IN (SELECT id FROM subtree))";

constexpr std::string_view kParentOf = "SELECT parent_patra_id FROM zelva_patra WHERE id = ?";

// Everything derived from one item, at any depth.
constexpr std::string_view kDeleteDerivedOfItem =
    "WITH RECURSIVE derived(id) AS ("
    "  SELECT id FROM zelva_patra WHERE parent_patra_id = ?1"
    "  UNION"
    "  SELECT p.id FROM zelva_patra p JOIN derived d ON p.parent_patra_id = d.id"
    ") DELETE FROM zelva_patra WHERE id IN (SELECT id FROM derived)";

// A root item whose groups are gone is extracted again from the start.
constexpr std::string_view kExtractAgain =
    "UPDATE zelva_patra SET extraction_status = 'pending', extracted_at = NULL WHERE id = ?";

// The node; its descendants, their items and those items' facts cascade.
constexpr std::string_view kDeleteNode = "DELETE FROM zelva_graha WHERE id = ?1";

// The root item that `item` was derived from (itself when it is one).
Result<std::string> root_of(storage::Connection& c, std::string item) {
  for (int hop = 0; hop < 64; ++hop) {
    ZELVA_ASSIGN(storage::QueryResult up, c.query(kParentOf, {item}));
    if (up.empty()) return item;
    auto parent = storage::as_text(up.rows.front()[0]);
    if (!parent) return item;
    item = std::move(*parent);
  }
  return item;
}

}  // namespace

Result<std::int64_t> remove_node_subtree(const storage::DbPool& pool, const std::string& graha_id) {
  auto removed = pool.transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    ZELVA_ASSIGN(storage::QueryResult counted, c.query(std::string(kSubtree) + std::string(kCountSubtree), {graha_id}));
    const std::int64_t nodes = counted.empty() ? 0 : storage::as_int(counted.rows.front()[0]).value_or(0);
    // Groups of other items filed here are not this node's to remove: those
    // items lose all their groups and are extracted again, so that nothing
    // they produced is lost while they read as extracted.
    ZELVA_ASSIGN(storage::QueryResult foreign, c.query(std::string(kSubtree) + std::string(kForeignParents), {graha_id}));
    std::set<std::string> roots;
    for (const auto& row : foreign.rows) {
      ZELVA_ASSIGN(std::string root, root_of(c, storage::as_text(row[0]).value_or("")));
      roots.insert(std::move(root));
    }
    ZELVA_TRY(c.execute(std::string(kSubtree) + std::string(kDeleteDerivedItems), {graha_id}));
    for (const std::string& root : roots) {
      ZELVA_TRY(c.execute(kDeleteDerivedOfItem, {root}));
      ZELVA_TRY(c.execute(kExtractAgain, {root}));
    }
    ZELVA_TRY(c.execute(kDeleteNode, {graha_id}));
    return nodes;
  });
  if (!removed.ok()) return fail("delete: " + removed.error());
  return removed;
}

}  // namespace zelva::tree
