// The walks of the node tree, in one place: up from a node to the top of its
// nabha (the names of the node and its ancestors), and down from a node (its
// subtree). Both are bounded, so parent links that another program left in a
// loop end a walk instead of running it for ever. The window's review inbox,
// the description and path embeddings, the tools' paths, ranked search and
// node removal all walk this way; each joins and words the names its own way.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/db_pool.h"

namespace zelva::storage {

// Ancestors a node path climbs, at most (the node itself counted). The tree
// has at most eight levels, so a whole path never reaches it.
inline constexpr int MAX_PATH_HOPS = 16;

// The separator of a node path's text: a space, U+203A and a space.
inline constexpr std::string_view PATH_SEPARATOR = " \u203A ";

struct NodePath {
  // How the climb ended.
  enum class End {
    kTop,           // at a node without a parent, or after MAX_PATH_HOPS names
    kMissingRow,    // a lookup found no node (an unknown id, or a parent deleted meanwhile)
    kFailedLookup,  // the lookup failed; `names` is empty and `error` says why
  };
  std::vector<std::string> names;  // top level first
  End end = End::kTop;
  std::string error;

  bool whole() const { return end == End::kTop; }
  // The names joined with `separator`.
  std::string joined(std::string_view separator = PATH_SEPARATOR) const;
};

// The paths of nodes `graha_ids` in one recursive query along the parent
// links, by node id (each id once). A NULL or empty parent ends a climb, and
// so does the MAX_PATH_HOPS-th name. When the query fails, every path is
// empty and ends kFailedLookup.
std::unordered_map<std::string, NodePath> walk_node_paths(const DbPool& pool,
                                                          const std::vector<std::string>& graha_ids);

// The path of one node, as walk_node_paths reads it.
NodePath walk_node_path(const DbPool& pool, const std::string& graha_id);

// The start of a statement that names `subtree(id)`: node ?1 and every node
// below it, at most MAX_PATH_HOPS levels down. The statement goes on after it
// with its own SELECT, UPDATE or DELETE (or `, more(...) AS (...)`), and its
// further parameters are numbered from ?2 or left as plain `?`.
inline constexpr std::string_view SUBTREE_OF_NODE =
    "WITH RECURSIVE subtree(id, hops) AS ("
    " SELECT id, 1 FROM zelva_graha WHERE id = ?1"
    " UNION ALL"
    " SELECT g.id, s.hops + 1 FROM zelva_graha g JOIN subtree s ON g.parent_graha_id = s.id"
    " WHERE s.hops < 16"
    ") ";
static_assert(MAX_PATH_HOPS == 16, "SUBTREE_OF_NODE spells out the bound");

}  // namespace zelva::storage
