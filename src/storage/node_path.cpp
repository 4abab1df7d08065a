#include "storage/node_path.h"

#include <algorithm>

#include "storage/sql_value.h"

namespace zelva::storage {

std::string NodePath::joined(std::string_view separator) const {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

NodePath walk_node_path(const DbPool& pool, const std::string& graha_id) {
  NodePath path;
  std::string current = graha_id;
  for (int hop = 0; hop < MAX_PATH_HOPS; ++hop) {
    auto rows = pool.query("SELECT name, parent_graha_id FROM zelva_graha WHERE id = ?", {current});
    if (!rows.ok() || rows->empty()) {
      path.end = rows.ok() ? NodePath::End::kMissingRow : NodePath::End::kFailedLookup;
      break;
    }
    const auto& row = rows->rows.front();
    path.names.push_back(as_text(row[0]).value_or(""));
    auto parent = as_text(row[1]);
    if (!parent || parent->empty()) break;
    current = std::move(*parent);
  }
  std::reverse(path.names.begin(), path.names.end());
  return path;
}

}  // namespace zelva::storage
