/*
 * Answers the search tools' node lookups on the store's pool. Several nodes' paths come from one
 * walk and are joined into text; a single path is read from that map; another form walks up from
 * one node and gives nothing when the walk is not whole; a node is found by name by folding both
 * sides to lower case.
 */
#include "server/search/graha_paths.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "storage/node_path.h"
#include "tree/graha_lookup.h"

namespace zelva::server {
std::unordered_map<std::string, std::string> graha_paths(const storage::DbPool& store,
                                                         const std::vector<std::string>& graha_ids) {
  std::unordered_map<std::string, std::string> paths;
  // emplace keeps the first path should the walk yield an id twice.
  for (auto& [id, path] : storage::walk_node_paths(store, graha_ids)) paths.emplace(id, path.joined());
  return paths;
}

std::string graha_path(const storage::DbPool& store, const std::string& graha_id) {
  // at() throws when the walk left the asked id out of the map.
  return graha_paths(store, {graha_id}).at(graha_id);
}

std::optional<std::string> graha_path_by_walk(const storage::DbPool& store, const std::string& graha_id) {
  const storage::NodePath path = storage::walk_node_path(store, graha_id);
  if (!path.whole()) return std::nullopt;
  return path.joined();
}

Result<GrahaMatch> resolve_graha_by_name(const storage::DbPool& store, std::string_view name) {
  // SQLite's LOWER folds ASCII only; both sides are lowered here by the full
  // Unicode rule instead, so a name with a non-ASCII capital can be found.
  auto rows = tree::nodes_named_alike(store, name);
  if (!rows.ok()) return fail("lookup: " + rows.error());
  const std::string wanted = platform::to_lower(name);
  // The first row whose folded name equals the folded query wins, so the lookup's row order
  // decides among several matches.
  for (const auto& row : rows->rows) {
    auto stored = storage::as_text(row[1]).value_or("");
    if (platform::to_lower(stored) != wanted) continue;
    // Cells: 0 the id, 1 the stored name, 2 the depth; a cell of another type gives the empty text
    // or 0.
    return GrahaMatch{storage::as_text(row[0]).value_or(""), std::move(stored), storage::as_int(row[2]).value_or(0)};
  }
  return fail(fmt::format("No node named '{}' in active Zelva", platform::shown_value(name)));
}

}  // namespace zelva::server
