// The walk from a node up to the top of its nabha: the names of the node and
// its ancestors, read by following the parent links one lookup at a time.
// The window's review inbox, the description embeddings and the tools' paths
// all climb this way; each joins and words the names its own way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/db_pool.h"

namespace zelva::storage {

// Ancestors a node path climbs, at most (the node itself counted).
inline constexpr int MAX_PATH_HOPS = 16;

struct NodePath {
  // How the climb ended.
  enum class End {
    kTop,           // at a node without a parent, or after MAX_PATH_HOPS names
    kMissingRow,    // a lookup found no node (an unknown id, or one deleted meanwhile)
    kFailedLookup,  // a lookup failed; `names` holds what was read before
  };
  std::vector<std::string> names;  // top level first
  End end = End::kTop;

  bool whole() const { return end == End::kTop; }
  // The names joined with `separator`.
  std::string joined(std::string_view separator) const;
};

// Climbs from node `graha_id` with "SELECT name, parent_graha_id FROM
// zelva_graha WHERE id = ?"; a NULL or empty parent ends the climb.
NodePath walk_node_path(const DbPool& pool, const std::string& graha_id);

}  // namespace zelva::storage
