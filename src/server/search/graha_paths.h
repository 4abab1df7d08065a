// Read-only node lookups of the tools on the active store's pool: a node's
// readable path (one recursive query, or a walk up the parent links) and a
// node found by its name anywhere in the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::server {

// A node found by name.
struct GrahaMatch {
  std::string id;
  std::string name;  // as stored
  std::int64_t depth = 0;
};

// The names from the top-level node down to node `graha_id`, joined by the
// path separator; the empty text for an unknown id or a failed query.
std::string graha_path(const storage::DbPool& store, const std::string& graha_id);

// The paths of several nodes in one walk (storage::walk_node_paths), by node
// id; an unknown id maps to the empty text, and every id maps to the empty
// text when the walk fails.
std::unordered_map<std::string, std::string> graha_paths(const storage::DbPool& store,
                                                         const std::vector<std::string>& graha_ids);

// The same path, or nothing when the walk meets a node with no row or fails.
std::optional<std::string> graha_path_by_walk(const storage::DbPool& store, const std::string& graha_id);

// The node, of any nabha, whose name equals `name` when both are lower-cased
// by the full Unicode rule; of several, the shallowest, then the lowest
// position. Nothing is trimmed. Errors: "lookup: {}", "No node named '{}' in
// active Zelva" with `name` as given.
Result<GrahaMatch> resolve_graha_by_name(const storage::DbPool& store, std::string_view name);

}  // namespace zelva::server
