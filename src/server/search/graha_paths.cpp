#include "server/search/graha_paths.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "storage/node_path.h"
#include "tree/graha_lookup.h"

namespace zelva::server {
namespace {

std::string join_path(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += kPathSeparator;
    out += names[i];
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, std::string> graha_paths(const storage::DbPool& store,
                                                         const std::vector<std::string>& graha_ids) {
  std::unordered_map<std::string, std::string> paths;
  std::vector<storage::SqlValue> params;
  std::string marks;
  for (const auto& id : graha_ids) {
    if (!paths.emplace(id, std::string()).second) continue;
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  if (params.empty()) return paths;
  auto rows = store.query(
      "WITH RECURSIVE up(start, id, name, parent_graha_id, depth) AS ("
      " SELECT id, id, name, parent_graha_id, depth FROM zelva_graha WHERE id IN (" +
          marks +
          ")"
          " UNION ALL"
          " SELECT u.start, g.id, g.name, g.parent_graha_id, g.depth"
          " FROM zelva_graha g JOIN up u ON g.id = u.parent_graha_id"
          ") SELECT start, name FROM up ORDER BY start, depth ASC",
      params);
  if (!rows.ok()) return paths;
  std::unordered_map<std::string, std::vector<std::string>> names;
  for (const auto& row : rows->rows) {
    names[storage::as_text(row[0]).value_or("")].push_back(storage::as_text(row[1]).value_or(""));
  }
  for (auto& [id, path] : paths) {
    if (auto found = names.find(id); found != names.end()) path = join_path(found->second);
  }
  return paths;
}

std::string graha_path(const storage::DbPool& store, const std::string& graha_id) {
  return graha_paths(store, {graha_id}).at(graha_id);
}

std::optional<std::string> graha_path_by_walk(const storage::DbPool& store, const std::string& graha_id) {
  const storage::NodePath path = storage::walk_node_path(store, graha_id);
  if (!path.whole()) return std::nullopt;
  return path.joined(kPathSeparator);
}

Result<GrahaMatch> resolve_graha_by_name(const storage::DbPool& store, std::string_view name) {
  // SQLite's LOWER folds ASCII only; both sides are lowered here by the full
  // Unicode rule instead, so a name with a non-ASCII capital can be found.
  auto rows = tree::nodes_named_alike(store, name);
  if (!rows.ok()) return fail("lookup: " + rows.error());
  const std::string wanted = platform::to_lower(name);
  for (const auto& row : rows->rows) {
    auto stored = storage::as_text(row[1]).value_or("");
    if (platform::to_lower(stored) != wanted) continue;
    return GrahaMatch{storage::as_text(row[0]).value_or(""), std::move(stored), storage::as_int(row[2]).value_or(0)};
  }
  return fail(fmt::format("No node named '{}' in active Zelva", platform::shown_value(name)));
}

}  // namespace zelva::server
