/*
 * Builds the JSON shown when there is no query. search_overview reads the top-level nodes with
 * their child counts, the ten newest nodes joined to their items, and the item count.
 * search_scope_summary lists one node's direct children with previews and counts. Both shorten
 * item bytes through preview_of and add node paths through graha_path, one query per path.
 */
#include "server/search/overview.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "storage/content_cipher.h"
#include "storage/sql_value.h"

namespace zelva::server {
namespace {

constexpr const char* kOverviewHint =
    "Drill in with zelva_search(scope='Work') or search with zelva_search(query='...').";
constexpr const char* kScopeHint =
    "Drill deeper with zelva_search(scope='<child name>') or search with zelva_search(query='...', scope='...";

// Any cell that is null or of another type becomes the empty text or 0, so one odd cell never
// fails an entry.
std::string text_of(const storage::SqlValue& v) { return storage::as_text(v).value_or(""); }
std::int64_t int_of(const storage::SqlValue& v) { return storage::as_int(v).value_or(0); }

// The preview of a cell, or null when the cell holds no bytes.
Json preview_of(const storage::SqlValue& v, std::size_t limit) {
  // A cell that holds no bytes, such as a null raw_text, gives a JSON null preview.
  auto bytes = storage::as_blob(v);
  if (!bytes) return nullptr;
  return storage::shown_preview(*bytes, limit);
}

}  // namespace

Result<Json> search_overview(const storage::DbPool& store) {
  auto tops = store.query(
      "SELECT g.id, g.name, g.position,"
      " (SELECT COUNT(*) FROM zelva_graha c WHERE c.parent_graha_id = g.id) AS child_count"
      " FROM zelva_graha g WHERE g.parent_graha_id IS NULL ORDER BY g.position");
  // Only this first query fails the whole overview; the later reads fall back to empty or zero.
  if (!tops.ok()) return fail(fmt::format("overview suryas: {}", tops.error()));
  Json suryas = Json::array();
  for (const auto& row : tops->rows) {
    Json entry;
    entry["id"] = text_of(row[0]);
    entry["name"] = text_of(row[1]);
    entry["position"] = int_of(row[2]);
    entry["child_count"] = int_of(row[3]);
    suryas.push_back(std::move(entry));
  }

  Json recent = Json::array();
  // The nodes come first (CROSS JOIN keeps SQLite from starting at the
  // items): newest first along their created_at index, each with its items,
  // so only the ten rows shown are read, not every item sorted.
  auto rows = store.query(
      "SELECT g.id, g.name, p.raw_text, g.depth, g.created_at FROM zelva_graha g"
      " CROSS JOIN zelva_patra p ON p.graha_id = g.id WHERE g.depth >= 1"
      " ORDER BY g.created_at DESC LIMIT 10");
  // A failed query of recent items leaves recent_facts an empty array, and the overview is still
  // returned.
  if (rows.ok()) {
    for (const auto& row : rows->rows) {
      Json entry;
      const std::string id = text_of(row[0]);
      entry["id"] = id;
      entry["name"] = text_of(row[1]);
      entry["preview"] = preview_of(row[2], kSummaryPreviewChars);
      entry["depth"] = int_of(row[3]);
      entry["created_at"] = text_of(row[4]);
      // One path query per recent row, so at most ten.
      entry["parent_path"] = graha_path(store, id);
      recent.push_back(std::move(entry));
    }
  }

  std::int64_t total = 0;
  // A failed or empty count leaves total_facts at 0.
  if (auto count = store.query("SELECT COUNT(*) AS n FROM zelva_patra"); count.ok() && !count->empty()) {
    total = int_of(count->rows.front()[0]);
  }

  Json result;
  result["hint"] = kOverviewHint;
  result["kind"] = "overview";
  result["recent_facts"] = std::move(recent);
  result["suryas"] = std::move(suryas);
  result["total_facts"] = total;
  return result;
}

Result<Json> search_scope_summary(const storage::DbPool& store, const GrahaMatch& scope) {
  // The LEFT JOIN keeps a child that has no item, with a null preview; a child with several items
  // yields one entry per item.
  auto rows = store.query(
      "SELECT g.id, g.name, g.position, g.depth, p.raw_text,"
      " (SELECT COUNT(*) FROM zelva_graha c WHERE c.parent_graha_id = g.id) AS child_count"
      " FROM zelva_graha g LEFT JOIN zelva_patra p ON p.graha_id = g.id"
      " WHERE g.parent_graha_id = ? ORDER BY g.position",
      {scope.id});
  if (!rows.ok()) return fail(fmt::format("scope summary: {}", rows.error()));
  Json children = Json::array();
  for (const auto& row : rows->rows) {
    Json entry;
    entry["id"] = text_of(row[0]);
    entry["name"] = text_of(row[1]);
    entry["position"] = int_of(row[2]);
    entry["depth"] = int_of(row[3]);
    entry["preview"] = preview_of(row[4], kSummaryPreviewChars);
    entry["child_count"] = int_of(row[5]);
    children.push_back(std::move(entry));
  }
  Json scope_object;
  // The scope's depth, id and name come from the match as given, not from a new read.
  scope_object["depth"] = scope.depth;
  scope_object["id"] = scope.id;
  scope_object["name"] = scope.name;
  scope_object["path"] = graha_path(store, scope.id);

  Json result;
  // Counts the entries built, so a child listed once per item is counted that often.
  result["child_count"] = children.size();
  result["children"] = std::move(children);
  result["hint"] = kScopeHint;
  result["kind"] = "scope_summary";
  result["scope"] = std::move(scope_object);
  return result;
}

}  // namespace zelva::server
