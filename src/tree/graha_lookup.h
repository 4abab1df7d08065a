// Finding a node of the active store by the name the user typed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::tree {

// A node found by name: its id, its name as stored and its position.
struct GrahaRef {
  std::string id;
  std::string name;
  std::int64_t position = 0;
};

// The nodes, of every nabha, that may carry `name` in another letter case:
// those of the same caseless key (platform::caseless_key), found through the
// store's index of keys, and those without a key yet (added by another
// program since the store was opened), as rows of id, name, depth and position, shallowest
// first, then by position, then oldest first. A store the program has not
// brought to its schema yet (the tools open files as they are) gives every
// node, in the same order. Each caller compares the names by its own rule.
// Errors: the database error's text.
Result<storage::QueryResult> nodes_named_alike(const storage::DbPool& pool, std::string_view name);

// The node of the whole store (every nabha) whose name equals `name` once both
// are lower-cased by the same full Unicode rule; of several, the one of
// smallest depth, then smallest position (then the oldest row). The names are
// compared here, because SQLite's own case rules know ASCII only.
// Errors: "lookup graha: {}"; "No node named "{}". Try `list suryas` or
// `list children of "<parent>"`." with at most kShownValueChars characters of
// `name`.
Result<GrahaRef> lookup_graha(const storage::DbPool& pool, std::string_view name);

}  // namespace zelva::tree
