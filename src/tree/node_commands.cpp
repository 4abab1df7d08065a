/*
 * Implements the tree browser's node commands over the active store, whose pool each command takes
 * from active_pool. Listing runs one of two SELECTs through list_nodes, which maps rows to
 * GrahaListItem with empty or zero defaults for NULL columns. Creation validates and trims the
 * name, checks capacity, and takes the nabha and depth from the parent or from a nabha lookup. It
 * then hands placement to insert_node and turns that function's refusals into messages. Deletion
 * refuses default SURYAs before removing the subtree.
 */
#include "tree/node_commands.h"

#include <fmt/format.h>

#include "tree/active_store.h"
#include "tree/node_core.h"
#include "tree/node_removal.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::tree {
namespace {

// child_count is a correlated subquery, so it counts direct children only, not deeper descendants.
// There is no nabha filter, so top-level nodes of every nabha come back interleaved by position.
constexpr const char* kListSuryas =
    "SELECT g.id, g.name, g.position, "
    "(SELECT COUNT(*) FROM zelva_graha c WHERE c.parent_graha_id = g.id) AS child_count, "
    "g.nabha_id FROM zelva_graha g WHERE g.parent_graha_id IS NULL ORDER BY g.position ASC";
constexpr const char* kListChildren =
    "SELECT g.id, g.name, g.position, "
    "(SELECT COUNT(*) FROM zelva_graha c WHERE c.parent_graha_id = g.id) AS child_count, "
    "g.nabha_id FROM zelva_graha g WHERE g.parent_graha_id = ? ORDER BY g.position ASC";

// `step` prefixes any query error, as in "list children: <database text>"; rows are copied in
// query order.
Result<std::vector<GrahaListItem>> list_nodes(const storage::DbPool& pool, const char* sql,
                                              const std::vector<storage::SqlValue>& params, std::string_view step) {
  auto rows = pool.query(sql, params);
  if (!rows.ok()) return fail(std::string(step) + ": " + rows.error());
  std::vector<GrahaListItem> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    out.push_back(GrahaListItem{storage::as_text(row[0]).value_or(""), storage::as_text(row[1]).value_or(""),
                                storage::as_int(row[2]).value_or(0), storage::as_int(row[3]).value_or(0),
                                storage::as_text(row[4]).value_or("")});
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const GrahaListItem& item) {
  nlohmann::ordered_json out;
  out["id"] = item.id;
  out["name"] = item.name;
  out["position"] = item.position;
  out["child_count"] = item.child_count;
  out["nabha_id"] = item.nabha_id;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<GrahaListItem>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

Result<std::string> checked_node_name(std::string_view name) {
  return validated_name(name, kMaxNodeNameChars, "name", "empty name");
}

Result<std::vector<GrahaListItem>> list_suryas(AppState& state) {
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  return list_nodes(pool, kListSuryas, {}, "list SURYAs");
}

Result<std::vector<GrahaListItem>> list_children(AppState& state, const std::optional<std::string>& parent_id) {
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  // A missing parent falls back to the top-level query, so list_children with no parent answers
  // exactly what list_suryas does.
  if (!parent_id) return list_nodes(pool, kListSuryas, {}, "list SURYAs");
  return list_nodes(pool, kListChildren, {*parent_id}, "list children");
}

Result<std::string> create_graha_under(AppState& state, const std::optional<std::string>& parent_id,
                                       std::string_view name, const std::optional<std::string>& top_nabha_id) {
  // Name validation runs before the capacity check and before the pool is taken, so a bad name is
  // answered without touching any store.
  ZELVA_ASSIGN(const std::string trimmed, checked_node_name(name));
  ZELVA_TRY(check_zelva_capacity(state));
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));

  std::string nabha_id;
  std::int64_t depth = 0;
  if (parent_id) {
    auto parent = pool.query("SELECT depth, nabha_id FROM zelva_graha WHERE id = ?", {*parent_id});
    if (!parent.ok()) return fail("verify parent: " + parent.error());
    if (parent->empty()) return fail("parent_id not found");
    // The child's depth derives from the parent row: a parent at depth 2 gives 3. insert_node then
    // refuses anything past kMaxDepth, and the child inherits the parent's nabha.
    const std::int64_t parent_depth = storage::as_int(parent->rows.front()[0]).value_or(0);
    depth = parent_depth + 1;
    nabha_id = storage::as_text(parent->rows.front()[1]).value_or("");
  } else if (top_nabha_id) {
    auto nabha = pool.query("SELECT id FROM zelva_nabhas WHERE id = ?", {*top_nabha_id});
    if (!nabha.ok()) return fail("find nabha: " + nabha.error());
    if (nabha->empty()) return fail("nabha not found");
    nabha_id = *top_nabha_id;
  } else {
    // With neither a parent nor a nabha given, the first nabha named 'personal' is used; if there
    // is none, the answer is "default nabha missing".
    auto nabha = pool.query("SELECT id FROM zelva_nabhas WHERE name = 'personal' LIMIT 1");
    if (!nabha.ok()) return fail("find nabha: " + nabha.error());
    if (nabha->empty()) return fail("default nabha missing");
    nabha_id = storage::as_text(nabha->rows.front()[0]).value_or("");
  }
  ZELVA_ASSIGN(PlacedNode placed, insert_node(pool, {nabha_id, parent_id, depth, trimmed}));
  // A refusal arrives as a successful PlacedNode with nothing written, so each kind is checked and
  // worded here.
  if (placed.too_deep()) return fail("Max depth reached.");
  if (placed.name_too_long()) return fail(fmt::format("name too long (max {} chars)", kMaxNodeNameChars));
  if (placed.refused()) {
    return fail("Cannot create — parent is full (8 children max). ZELVA caps width at 8.");
  }
  return std::move(placed.id);
}

Status rename_graha(AppState& state, std::string_view graha_id, std::string_view new_name) {
  ZELVA_ASSIGN(const std::string trimmed, checked_node_name(new_name));
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  auto changed = rename_node(pool, std::string(graha_id), trimmed);
  if (!changed.ok()) return fail("rename: " + changed.error());
  // rename_node reports a missing id as zero changed rows rather than as an error, so the zero is
  // turned into one here.
  if (*changed == 0) return fail("graha not found in active Zelva");
  return ok();
}

Result<std::int64_t> delete_graha(AppState& state, std::string_view graha_id) {
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  const std::string id(graha_id);
  // The default flag is read first, both to report an unknown id and to protect default SURYAs,
  // which can only be renamed.
  auto node = pool.query("SELECT is_default_surya FROM zelva_graha WHERE id = ?", {id});
  if (!node.ok()) return fail("verify graha: " + node.error());
  if (node->empty()) return fail("graha not found");
  if (storage::as_int(node->rows.front()[0]).value_or(0) == 1) {
    return fail("Cannot delete a default SURYA (is_default_surya=1). Rename it instead.");
  }

  ZELVA_ASSIGN(const std::int64_t removed, remove_node_subtree(pool, id));
  return removed;
}

}  // namespace zelva::tree
