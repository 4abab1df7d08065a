/*
 * Renders a database as text so that two dumps can be compared as strings. The schema rows are
 * listed first, sorted by name, then the rows of each user table in rowid order. Any failed query
 * yields an empty string rather than a partial dump.
 */
#include "support/db_dump.h"

#include "storage/sql_value.h"

namespace zelva::testing {
namespace {

// Prefixes each value with its kind, so the integer 5 gives "i:5" and the text "5" gives "t:5",
// and the two stay distinct.
std::string cell(const storage::SqlValue& v) {
  if (storage::is_null(v)) return "NULL";
  if (std::holds_alternative<std::int64_t>(v)) return "i:" + std::to_string(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) return "r:" + std::to_string(std::get<double>(v));
  if (std::holds_alternative<std::string>(v)) return "t:" + std::get<std::string>(v);
  const auto& b = std::get<storage::Blob>(v);
  return "b:" + std::string(b.begin(), b.end());
}

}  // namespace

std::string dump_database(const storage::DbPool& pool) {
  std::string out;
  auto objects = pool.query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  if (!objects.ok()) return {};
  for (const auto& row : objects->rows) {
    out += "object " + cell(row[0]) + " " + cell(row[1]) + " " + cell(row[2]) + "\n";
  }
  for (const auto& row : objects->rows) {
    if (storage::as_text(row[0]) != "table") continue;
    const std::string name = storage::as_text(row[1]).value_or("");
    // A match at position 0 is a prefix test, so internal tables such as sqlite_sequence show only
    // their schema row, not their contents.
    if (name.rfind("sqlite_", 0) == 0) continue;
    auto rows = pool.query("SELECT * FROM \"" + name + "\" ORDER BY rowid");
    if (!rows.ok()) return {};
    for (const auto& r : rows->rows) {
      out += name + ":";
      for (const auto& c : r) out += " " + cell(c);
      out += "\n";
    }
  }
  return out;
}

}  // namespace zelva::testing
