/*
 * Runs the language's node and fact commands against one pool. Most commands first resolve the
 * typed name to a node through lookup_graha, then run one or two SQL reads and build a LangResult
 * whose rows object feeds the named view. Writes go through insert_node, rename_node and
 * remove_node_subtree. Their refusal flags become plain_result messages, while SQL failures become
 * errors prefixed with the step name by step_error and one_row. summary and find share the
 * children_with_items query.
 */
#include "tree/lang_node_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "tree/current_item.h"
#include "tree/graha_lookup.h"
#include "tree/item_commands.h"
#include "tree/lang_text.h"
#include "tree/node_core.h"
#include "tree/node_removal.h"
#include "tree/tree_names.h"

namespace zelva::tree {
namespace {

// A node name over the limit; the language words it as the window does.
constexpr std::string_view kNameTooLong = "name too long (max 80 chars)";

using storage::as_blob;
using storage::as_int;
using storage::as_text;
using storage::DbPool;
using storage::SqlValue;
using Row = std::vector<SqlValue>;
using nlohmann::json;

// Prefixes a failed step's error text with the step's name.
Error step_error(std::string_view step, const std::string& cause) { return fail(fmt::format("{}: {}", step, cause)); }

// The first row of a query that must find one; no row is the step's failure.
Result<Row> one_row(const Result<storage::QueryResult>& rows, std::string_view step) {
  // A failed query and an empty result both become hard errors, never soft results. For example,
  // an empty result gives "read parent: " followed by kNoRowText.
  if (!rows.ok()) return step_error(step, rows.error());
  if (rows->empty()) return step_error(step, std::string(kNoRowText));
  return rows->rows.front();
}

// A node's child rows joined with their current items (one row per item, once
// for a child without one), ordered by position, then by item: a corrected
// item is never read. "+p.rowid" keeps SQLite from walking the items in rowid
// order through idx_patra_graha, which reads each item's table row, when the
// index of texts by node holds all that is read.
std::string children_with_items() {
  // kCurrentItem is spliced in as the rest of the LEFT JOIN condition, so a child without a
  // current item still yields one row, with a NULL raw_text.
  return std::string(
             "SELECT g.id, g.name, g.position, g.created_at, p.raw_text "
             "FROM zelva_graha g LEFT JOIN zelva_patra p ON p.graha_id = g.id AND ") +
         kCurrentItem + " WHERE g.parent_graha_id = ? ORDER BY g.position ASC, +p.rowid ASC";
}

// The shown text of an item cell; nothing when there is no item or the cell
// holds no bytes.
std::optional<std::string> opened_text(const SqlValue& raw_text) {
  // The NULL test comes first, so the empty side of the left join yields nothing before any bytes
  // are looked at.
  if (std::holds_alternative<std::nullptr_t>(raw_text)) return std::nullopt;
  auto bytes = as_blob(raw_text);
  if (!bytes) return std::nullopt;
  return storage::shown_text(*bytes);
}

// The text a search looks in; nothing as above, and nothing for a sealed text
// that cannot be opened.
std::optional<std::string> searched_text(const SqlValue& raw_text) {
  // Any cell that is not a blob, NULL included, yields nothing from as_blob.
  auto bytes = as_blob(raw_text);
  if (!bytes) return std::nullopt;
  return storage::searchable_text(*bytes);
}

// The preview of an item: its opened text cut to `chars` characters, or null.
json preview(const std::optional<std::string>& text, std::size_t chars) {
  if (!text) return nullptr;
  // Keeps the first `chars` code points of the text, not the first `chars` bytes.
  return std::string(platform::first_code_points(*text, chars));
}

// Every successful command answers with ok true through here, while soft refusals go through
// plain_result.
LangResult reply(std::string message, std::string view, json rows) {
  return LangResult{true, std::move(message), std::move(view), std::move(rows)};
}

}  // namespace

Result<LangResult> lang_list_suryas(const DbPool& pool) {
  // The COUNT subquery counts direct children only and is reported as fact_count. Top-level nodes
  // of every nabha are listed together.
  auto rows = pool.query(
      "SELECT g.id, g.name, g.position, "
      "(SELECT COUNT(*) FROM zelva_graha c WHERE c.parent_graha_id = g.id) "
      "FROM zelva_graha g WHERE g.parent_graha_id IS NULL ORDER BY g.position ASC");
  if (!rows.ok()) return step_error("list suryas", rows.error());
  json suryas = json::array();
  for (const auto& r : rows->rows) {
    // nlohmann::json objects keep their keys sorted, so the keys are written here in alphabetical
    // order, which is also the order they are emitted in.
    suryas.push_back({{"fact_count", as_int(r[3]).value_or(0)},
                      {"id", as_text(r[0]).value_or("")},
                      {"name", as_text(r[1]).value_or("")},
                      {"position", as_int(r[2]).value_or(0)}});
  }
  const std::size_t n = suryas.size();
  return reply(fmt::format("{} SURYAs in active Zelva", n), "detail", {{"suryas", std::move(suryas)}});
}

Result<LangResult> lang_list_children(const DbPool& pool, std::string_view node) {
  // The name is resolved across the whole store, so among duplicate names the shallowest,
  // lowest-position node is the one listed.
  ZELVA_ASSIGN(GrahaRef x, lookup_graha(pool, node));
  auto rows = pool.query(
      "SELECT g.id, g.name, g.position, g.depth, "
      "(SELECT COUNT(*) FROM zelva_graha c WHERE c.parent_graha_id = g.id) "
      "FROM zelva_graha g WHERE g.parent_graha_id = ? ORDER BY g.position ASC",
      {x.id});
  if (!rows.ok()) return step_error("list children", rows.error());
  json children = json::array();
  for (const auto& r : rows->rows) {
    children.push_back({{"child_count", as_int(r[4]).value_or(0)},
                        {"depth", as_int(r[3]).value_or(0)},
                        {"id", as_text(r[0]).value_or("")},
                        {"name", as_text(r[1]).value_or("")},
                        {"position", as_int(r[2]).value_or(0)}});
  }
  const std::size_t n = children.size();
  // x.name is the stored spelling, so "list children of WORK" shows the node's name in its real
  // case.
  return reply(fmt::format("\"{}\" has {} child node(s)", x.name, n), "detail",
               {{"children", std::move(children)}, {"parent", x.name}});
}

Result<LangResult> lang_create_surya(const DbPool& pool, std::string_view name) {
  // Character rules are checked before any read, while the length limit comes back from
  // insert_node through name_too_long.
  if (auto checked = check_name_characters(name); !checked.ok()) return plain_result(checked.error());
  // Each new top-level node goes into the first nabha named "personal" by rowid. A store without
  // one fails with "find nabha: " followed by kNoRowText.
  ZELVA_ASSIGN(Row nabha, one_row(pool.query("SELECT id FROM zelva_nabhas WHERE name = ? ORDER BY rowid LIMIT 1",
                                             {std::string("personal")}),
                                  "find nabha"));
  const std::string nabha_id = as_text(nabha[0]).value_or("");
  // No parent and depth 0 make it a top-level node. insert_node picks the position, which is
  // returned in placed.position.
  ZELVA_ASSIGN(const PlacedNode placed, insert_node(pool, {nabha_id, std::nullopt, 0, std::string(name)}));
  // name_too_long is tested before refused, so an overlong name is reported even when the cap is
  // also reached.
  if (placed.name_too_long()) return plain_result(std::string(kNameTooLong));
  if (placed.refused()) return plain_result("Cannot create SURYA — Zelva already has 8 (the cap).");
  return reply(fmt::format("Created SURYA \"{}\" at position {}.", name, placed.position), "summary",
               {{"id", placed.id}, {"position", placed.position}});
}

Result<LangResult> lang_create_graha(const DbPool& pool, std::string_view name, std::string_view parent) {
  // Name characters are checked before the parent lookup, so a bad name is refused even when the
  // parent does not exist.
  if (auto checked = check_name_characters(name); !checked.ok()) return plain_result(checked.error());
  ZELVA_ASSIGN(GrahaRef x, lookup_graha(pool, parent));
  ZELVA_ASSIGN(Row p,
               one_row(pool.query("SELECT depth, nabha_id FROM zelva_graha WHERE id = ?", {x.id}), "read parent"));
  const std::int64_t depth = as_int(p[0]).value_or(0);
  const std::string nabha_id = as_text(p[1]).value_or("");
  // The child's depth is the parent's stored depth plus one, so a parent at depth 2 gives depth 3.
  // A NULL parent depth counts as 0.
  ZELVA_ASSIGN(const PlacedNode placed, insert_node(pool, {nabha_id, x.id, depth + 1, std::string(name)}));
  // The flags are tested in a fixed order: depth first, then name length, then the full parent.
  if (placed.too_deep()) return plain_result("Max depth (7) reached. Cannot nest deeper.");
  if (placed.name_too_long()) return plain_result(std::string(kNameTooLong));
  if (placed.refused()) {
    return plain_result(fmt::format("\"{}\" is full — 8 children max per parent.", x.name));
  }
  return reply(fmt::format("Created \"{}\" under \"{}\" at position {}.", name, x.name, placed.position), "summary",
               {{"id", placed.id}, {"parent", x.name}, {"position", placed.position}});
}

Result<LangResult> lang_rename(const DbPool& pool, std::string_view node, std::string_view new_name) {
  // Unlike the create commands, rename resolves the node before checking the new name, so an
  // unknown node is reported first.
  ZELVA_ASSIGN(GrahaRef x, lookup_graha(pool, node));
  // Length is checked before the characters and uses the same message as create.
  if (node_name_too_long(new_name)) return plain_result(std::string(kNameTooLong));
  if (auto checked = check_name_characters(new_name); !checked.ok()) return plain_result(checked.error());
  auto changed = rename_node(pool, x.id, std::string(new_name));
  if (!changed.ok()) return step_error("rename", changed.error());
  // Zero changed rows is a soft refusal here, not an error.
  if (*changed == 0) return plain_result("rename failed — node not found");
  return reply(fmt::format("Renamed \"{}\" → \"{}\".", x.name, new_name), "summary",
               {{"from", x.name}, {"id", x.id}, {"to", new_name}});
}

Result<LangResult> lang_delete(const DbPool& pool, std::string_view node) {
  ZELVA_ASSIGN(GrahaRef x, lookup_graha(pool, node));
  // Default top-level nodes are recognised by their stored is_default_surya flag, not by name or
  // position.
  ZELVA_ASSIGN(Row v, one_row(pool.query("SELECT is_default_surya FROM zelva_graha WHERE id = ?", {x.id}), "verify"));
  if (as_int(v[0]).value_or(0) == 1) {
    return plain_result("Cannot delete a default SURYA. Use `rename` instead.");
  }
  ZELVA_ASSIGN(const std::int64_t subtree, remove_node_subtree(pool, x.id));
  // The subtree count includes the node itself. A count of 4 is reported as "3 descendant(s)" and
  // as subtree_size 4.
  return reply(fmt::format("Deleted \"{}\" and {} descendant(s).", x.name, subtree - 1), "summary",
               {{"deleted", x.name}, {"subtree_size", subtree}});
}

Result<LangResult> lang_summary(const DbPool& pool, std::string_view node) {
  ZELVA_ASSIGN(GrahaRef x, lookup_graha(pool, node));
  // The query gives one row per current item, so a child with several current items appears more
  // than once. In that case n counts rows, not children.
  auto rows = pool.query(children_with_items(), {x.id});
  if (!rows.ok()) return step_error("summary", rows.error());
  json facts = json::array();
  for (const auto& r : rows->rows) {
    facts.push_back({{"created_at", as_text(r[3]).value_or("")},
                     {"id", as_text(r[0]).value_or("")},
                     {"name", as_text(r[1]).value_or("")},
                     {"position", as_int(r[2]).value_or(0)},
                     {"preview", preview(opened_text(r[4]), kSummaryPreviewChars)}});
  }
  const std::size_t n = facts.size();
  return reply(fmt::format("\"{}\" — {} fact(s)", x.name, n), "summary",
               {{"facts", std::move(facts)}, {"surya", {{"id", x.id}, {"name", x.name}, {"position", x.position}}}});
}

Result<LangResult> lang_add(const DbPool& pool, std::string_view text, std::string_view node) {
  const std::string_view content = platform::trim(text);
  // The text is trimmed and refused here as well, so a caller other than the executor gets the
  // same "empty content" answer.
  if (content.empty()) return plain_result("empty content");
  ZELVA_ASSIGN(GrahaRef x, lookup_graha(pool, node));
  ZELVA_ASSIGN(Row p,
               one_row(pool.query("SELECT nabha_id, depth FROM zelva_graha WHERE id = ?", {x.id}), "read nabha"));
  const std::size_t chars = platform::count_code_points(content);
  const std::string name = fact_display_name(content);
  // The child's depth is the parent's plus one. The item carries the trimmed text and the same
  // display name as the node.
  NewNode added{as_text(p[0]).value_or(""), x.id, as_int(p[1]).value_or(0) + 1, name,
                NewItem{std::string(content), name, ai::token_estimate(chars)}};
  // The size limit of every door; a full parent is reported first.
  std::optional<std::string> too_long;
  // insert_node calls admit to run the shared length check, and the refusal text is copied into
  // too_long so it can be answered as a soft result.
  added.admit = [&]() -> Status {
    auto fits = check_item_length(content);
    if (!fits.ok()) too_long = fits.error();
    return fits;
  };
  // The node and its item go in together: an item the schema refuses must
  // not leave an empty node holding a position.
  auto placed = insert_node(pool, added);
  // too_long is tested before placed.ok(), so when a refused admit also surfaces as an insert
  // error, the length message is shown instead of that error.
  if (too_long) return plain_result(*too_long);
  if (!placed.ok()) return placed.failure();
  if (placed->too_deep()) return plain_result("Max depth (7) reached. ZELVA's octree caps at 8 levels.");
  if (placed->refused()) return plain_result(fmt::format("SURYA \"{}\" is full — 8 facts max in V0.5", x.name));
  // patra_id is the id of the item written in the same insert as the node.
  return reply(fmt::format("Added fact #{} under \"{}\" — \"{}\"", placed->position, x.name, name), "summary",
               {{"graha_id", placed->id}, {"patra_id", placed->item_id}, {"position", placed->position}});
}

Result<LangResult> lang_find(const DbPool& pool, std::string_view text, std::string_view node) {
  ZELVA_ASSIGN(GrahaRef x, lookup_graha(pool, node));
  auto rows = pool.query(children_with_items(), {x.id});
  if (!rows.ok()) return step_error("find scan", rows.error());
  // The needle and each name and text are lower-cased by the same lower_case. An empty needle
  // would match every row, since find("") returns 0.
  const std::string needle = lower_case(text);
  json matches = json::array();
  for (const auto& r : rows->rows) {
    const std::string name = as_text(r[1]).value_or("");
    // Each item is opened once, and that result is reused for the preview.
    std::optional<std::string> searched = searched_text(r[4]);
    const bool hit = lower_case(name).find(needle) != std::string::npos ||
                     (searched && lower_case(*searched).find(needle) != std::string::npos);
    if (!hit) continue;
    // The shown text from the one opening: what a search sees, or the
    // undecryptable notice for bytes that do not open.
    std::optional<std::string> shown = std::move(searched);
    // A blob that does not open can still match by name and is then previewed with
    // kUndecryptableText. A child with no item keeps a null preview.
    if (!shown && as_blob(r[4])) shown = std::string(storage::kUndecryptableText);
    matches.push_back({{"id", as_text(r[0]).value_or("")},
                       {"name", name},
                       {"position", as_int(r[2]).value_or(0)},
                       {"preview", preview(shown, kFindPreviewChars)}});
  }
  const std::size_t n = matches.size();
  // The message echoes the needle as typed, not lower-cased.
  return reply(fmt::format("Found {} match(es) for \"{}\" in \"{}\"", n, text, x.name), "detail",
               {{"matches", std::move(matches)}});
}

}  // namespace zelva::tree
