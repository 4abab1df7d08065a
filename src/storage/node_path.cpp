#include "storage/node_path.h"

#include <algorithm>
#include <optional>

#include "storage/sql_value.h"

namespace zelva::storage {
namespace {

// One climb per start id: the start, each name on the way and the parent it
// names, and the hop it was read at (1 for the start itself).
constexpr std::string_view kClimbStart =
    "WITH RECURSIVE up(start, name, parent_graha_id, hops) AS ("
    " SELECT id, name, parent_graha_id, 1 FROM zelva_graha WHERE id IN (";
std::string climb_rest() {
  return ") UNION ALL"
         " SELECT u.start, g.name, g.parent_graha_id, u.hops + 1"
         " FROM zelva_graha g JOIN up u ON g.id = u.parent_graha_id"
         " WHERE u.hops < " +
         std::to_string(MAX_PATH_HOPS) +
         " AND u.parent_graha_id <> ''"
         ") SELECT start, name, parent_graha_id, hops FROM up ORDER BY start, hops";
}

}  // namespace

std::string NodePath::joined(std::string_view separator) const {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

std::unordered_map<std::string, NodePath> walk_node_paths(const DbPool& pool,
                                                          const std::vector<std::string>& graha_ids) {
  std::unordered_map<std::string, NodePath> paths;
  std::vector<SqlValue> params;
  std::string marks;
  for (const auto& id : graha_ids) {
    if (!paths.emplace(id, NodePath{{}, NodePath::End::kMissingRow, {}}).second) continue;
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  if (params.empty()) return paths;
  auto rows = pool.query(std::string(kClimbStart) + marks + climb_rest(), params);
  if (!rows.ok()) {
    for (auto& [id, path] : paths) {
      path.end = NodePath::End::kFailedLookup;
      path.error = rows.error();
    }
    return paths;
  }
  // Rows come per start, lowest hop first; the last row of a start says how
  // its climb ended: at the top, at the bound, or at a parent with no row.
  std::unordered_map<std::string, std::optional<std::string>> last_parent;
  std::unordered_map<std::string, std::int64_t> last_hop;
  for (const auto& row : rows->rows) {
    const std::string start = as_text(row[0]).value_or("");
    auto& path = paths[start];
    path.names.push_back(as_text(row[1]).value_or(""));
    last_parent[start] = as_text(row[2]);
    last_hop[start] = as_int(row[3]).value_or(0);
  }
  for (auto& [id, path] : paths) {
    if (path.names.empty()) continue;  // no node has this id
    const auto& parent = last_parent[id];
    const bool at_top = !parent || parent->empty() || last_hop[id] >= MAX_PATH_HOPS;
    path.end = at_top ? NodePath::End::kTop : NodePath::End::kMissingRow;
    std::reverse(path.names.begin(), path.names.end());
  }
  return paths;
}

NodePath walk_node_path(const DbPool& pool, const std::string& graha_id) {
  return walk_node_paths(pool, {graha_id}).at(graha_id);
}

}  // namespace zelva::storage
