/*
 * Reads the master registry for the status endpoints, always filtered to one owner_user_id that is
 * bound as a parameter. A failed query never surfaces as an error: it reads as zero, as nothing,
 * or as an empty list.
 */
#include "server/http/registry_queries.h"

namespace zelva::server {

std::int64_t count_registry_rows(const storage::DbPool& master, const std::string& owner) {
  auto rows = master.query("SELECT COUNT(*) AS n FROM zelva_registry WHERE owner_user_id = ?", {owner});
  // A failed query, an empty result or a count that does not read as an integer all give 0.
  if (!rows.ok() || rows->empty()) return 0;
  return storage::as_int(rows->rows.front()[0]).value_or(0);
}

std::optional<std::string> find_active_store_id(const storage::DbPool& master, const std::string& owner) {
  // LIMIT 1 means that if several of the owner's rows are marked active, whichever row the query
  // returns first is used.
  auto rows = master.query("SELECT id FROM zelva_registry WHERE is_active = 1 AND owner_user_id = ? LIMIT 1", {owner});
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return storage::as_text(rows->rows.front()[0]);
}

std::vector<RegistryRow> list_registry_rows(const storage::DbPool& master, const std::string& owner) {
  auto rows = master.query(
      "SELECT id, display_name, file_name, is_active, created_at, last_opened_at "
      "FROM zelva_registry WHERE owner_user_id = ? ORDER BY created_at",
      {owner});
  std::vector<RegistryRow> out;
  if (!rows.ok()) return out;
  for (const auto& row : rows->rows) {
    RegistryRow r;
    r.id = storage::as_text(row[0]).value_or("");
    r.display_name = storage::as_text(row[1]).value_or("");
    r.file_name = storage::as_text(row[2]).value_or("");
    // The comparison is against an engaged 1, so NULL, 0 or 2 all read as false.
    r.is_active = storage::as_int(row[3]) == std::optional<std::int64_t>(1);
    r.created_at = storage::as_text(row[4]).value_or("");
    // This stays optional so that a NULL can reach the JSON reply as null.
    r.last_opened_at = storage::as_text(row[5]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zelva::server
