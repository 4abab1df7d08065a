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

// The node of the whole store (every nabha) whose name equals `name` once both
// are lower-cased by the same full Unicode rule; of several, the one of
// smallest depth, then smallest position. The names are compared here, over
// the rows read, because SQLite's own case rules know ASCII only.
// Errors: "lookup graha: {}"; "No node named "{}". Try `list suryas` or
// `list children of "<parent>"`." with `name` as given.
Result<GrahaRef> lookup_graha(const storage::DbPool& pool, std::string_view name);

}  // namespace zelva::tree
