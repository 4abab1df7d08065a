/*
 * Stores a typed text as a new child node with one item, and lists a node's children with their
 * newest root item. Both add functions run the same steps in the same order: checked_content trims
 * and measures the text, check_zelva_capacity runs, the active pool is opened, and the parent is
 * verified and its nabha read. insert_fact then writes the node and its item through insert_node
 * and turns its refusal flags into messages. The to_json overloads emit keys in the struct's field
 * order.
 */
#include "tree/item_commands.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "storage/content_cipher.h"
#include "tree/active_store.h"
#include "tree/node_core.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::tree {
namespace {

// The trimmed content, refused when empty or longer than the limit.
Result<std::string> checked_content(std::string_view content) {
  std::string trimmed(platform::trim(content));
  // Whitespace-only input trims to nothing and is refused here, before the length check runs.
  if (trimmed.empty()) return fail("empty content");
  ZELVA_TRY(check_item_length(trimmed));
  return trimmed;
}

// Writes the node under `parent_id` (at `depth`) and its pending root item in
// one transaction; answers the node's id, or `full_text` when the parent has
// no room.
Result<std::string> insert_fact(const storage::DbPool& pool, std::string nabha_id, std::string parent_id,
                                std::int64_t depth, const std::string& content, std::string_view full_text) {
  const std::string name = fact_display_name(content);
  NewNode fact{std::move(nabha_id), std::move(parent_id), depth, name,
               NewItem{content, name, token_estimate(platform::count_code_points(content))}};
  fact.position_step = "compute next position";
  ZELVA_ASSIGN(PlacedNode placed, insert_node(pool, fact));
  // Depth is tested before the full-parent flag, so the depth message wins when both are set.
  if (placed.too_deep()) return fail("Max depth (7) reached. ZELVA's octree caps at 8 levels.");
  if (placed.refused()) return fail(std::string(full_text));
  return std::move(placed.id);
}

}  // namespace

Status check_item_length(std::string_view text) {
  // Counts code points, not bytes. A text of exactly kMaxItemChars characters passes and one more
  // fails, whatever its UTF-8 byte length.
  if (platform::count_code_points(text) > kMaxItemChars) {
    return fail(fmt::format("content exceeds {} chars (~{} tokens)", kMaxItemChars, kMaxTokenEstimate));
  }
  return ok();
}

nlohmann::ordered_json to_json(const FactListItem& item) {
  nlohmann::ordered_json out;
  out["id"] = item.id;
  out["name"] = item.name;
  // A child with no item gets JSON null rather than an empty string, so a client can tell the two
  // apart.
  out["content"] = item.content ? nlohmann::ordered_json(*item.content) : nullptr;
  out["position"] = item.position;
  out["created_at"] = item.created_at;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<FactListItem>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

Result<std::string> add_fact_under_surya(AppState& state, std::string_view surya_id, std::string_view content) {
  ZELVA_ASSIGN(const std::string text, checked_content(content));
  // Capacity is checked after the content, so an empty or overlong text is reported ahead of a
  // full store.
  ZELVA_TRY(check_zelva_capacity(state));
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));

  const std::string parent_id(surya_id);
  // The id must name a root, with no parent and depth 0. The id of an existing deeper node still
  // gives "invalid surya_id".
  auto surya =
      pool.query("SELECT id FROM zelva_graha WHERE id = ? AND parent_graha_id IS NULL AND depth = 0", {parent_id});
  if (!surya.ok()) return fail("verify SURYA: " + surya.error());
  if (surya->empty()) return fail("invalid surya_id");

  auto nabha = pool.query("SELECT nabha_id FROM zelva_graha WHERE id = ?", {parent_id});
  if (!nabha.ok()) return fail("read nabha: " + nabha.error());
  if (nabha->empty()) return fail("read nabha: no rows returned by a query that expected to return at least one row");
  // The new node's depth is fixed at 1, and a NULL nabha_id reaches insert_node as an empty
  // string.
  return insert_fact(pool, storage::as_text(nabha->rows.front()[0]).value_or(""), parent_id, 1, text,
                     "This SURYA is full — 8 children max in V0.5. Nesting beyond depth 1 ships in V1.0.");
}

Result<std::string> add_fact_under_node(AppState& state, std::string_view parent_id, std::string_view content) {
  ZELVA_ASSIGN(const std::string text, checked_content(content));
  ZELVA_TRY(check_zelva_capacity(state));
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));

  auto parent = pool.query("SELECT depth, nabha_id FROM zelva_graha WHERE id = ?", {std::string(parent_id)});
  if (!parent.ok()) return fail("verify parent: " + parent.error());
  if (parent->empty()) return fail("parent_id not found in this Zelva");
  // A parent at depth 3 gives a child at depth 4, and a NULL parent depth counts as 0, giving
  // depth 1.
  const std::int64_t depth = storage::as_int(parent->rows.front()[0]).value_or(0) + 1;
  return insert_fact(pool, storage::as_text(parent->rows.front()[1]).value_or(""), std::string(parent_id), depth, text,
                     "This node is full — 8 children max per parent.");
}

Result<std::vector<FactListItem>> list_facts_under_surya(AppState& state, std::string_view surya_id) {
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  auto rows = pool.query(
      // One row per child: its newest root item (the child items extraction
      // filed there are other items' groups, not this child's text).
      "SELECT g.id, g.name, g.position, g.created_at, "
      "(SELECT p.raw_text FROM zelva_patra p WHERE p.graha_id = g.id AND p.is_root = 1 "
      "ORDER BY p.created_at DESC, p.rowid DESC LIMIT 1) "
      "FROM zelva_graha g WHERE g.parent_graha_id = ? ORDER BY g.created_at DESC",
      {std::string(surya_id)});
  if (!rows.ok()) return fail("list facts: " + rows.error());
  std::vector<FactListItem> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    FactListItem item;
    item.id = storage::as_text(row[0]).value_or("");
    item.name = storage::as_text(row[1]).value_or("");
    item.position = storage::as_int(row[2]).value_or(0);
    item.created_at = storage::as_text(row[3]).value_or("");
    // Only a blob cell is opened. A NULL subquery result, meaning the child has no root item,
    // leaves content empty, and it is written as null.
    if (auto bytes = storage::as_blob(row[4])) item.content = storage::shown_text(*bytes);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zelva::tree
