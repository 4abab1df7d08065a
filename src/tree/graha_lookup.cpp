/*
 * Finds a node by the name a user typed. nodes_named_alike narrows the rows through the caseless
 * key column, and if that query fails it falls back to reading every node in the same order.
 * lookup_graha then lower-cases each stored name itself and takes the first equal one in that
 * order.
 */
#include "tree/graha_lookup.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "tree/lang_text.h"

namespace zelva::tree {

Result<storage::QueryResult> nodes_named_alike(const storage::DbPool& pool, std::string_view name) {
  auto rows = pool.query(
      "SELECT id, name, depth, position FROM zelva_graha WHERE name_key = ? OR name_key IS NULL"
      " ORDER BY depth ASC, position ASC, rowid ASC",
      {platform::caseless_key(name)});
  // Any failure of the keyed query drops to the full scan, not only a missing key column.
  if (rows.ok()) return rows;
  // Without the key column: every node, in the same order.
  return pool.query("SELECT id, name, depth, position FROM zelva_graha ORDER BY depth ASC, position ASC, rowid ASC");
}

Result<GrahaRef> lookup_graha(const storage::DbPool& pool, std::string_view name) {
  auto rows = nodes_named_alike(pool, name);
  if (!rows.ok()) return fail("lookup graha: " + rows.error());
  const std::string wanted = lower_case(name);
  for (const auto& row : rows->rows) {
    const auto stored = storage::as_text(row[1]);
    if (!stored || lower_case(*stored) != wanted) continue;
    return GrahaRef{storage::as_text(row[0]).value_or(""), *stored, storage::as_int(row[3]).value_or(0)};
  }
  return fail(fmt::format("No node named \"{}\". Try `list suryas` or `list children of \"<parent>\"`.",
                          platform::shown_value(name)));
}

}  // namespace zelva::tree
