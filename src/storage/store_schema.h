// The store format: the ordered list of named migrations that bring a store
// file to the current schema, and the rule for applying them.
//
// Nothing in a store records which migrations ran; every text is harmless when
// run again, and the whole list is applied each time a store is created or
// activated.
#pragma once

#include <span>
#include <string_view>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::storage {

// One store migration: its name (used in error texts) and its SQL text.
struct StoreMigration {
  std::string_view name;
  std::string_view sql;
};

// The 30 store migrations, in the order they are applied. The first one,
// `_wipe_v1`, only runs in a store of the layout before this schema, and
// `node_name_key_column` only in a store whose node name key is still a
// column computed by the program's function.
std::span<const StoreMigration> zelva_migrations();

// Applies the store migrations to `pool`: `_wipe_v1` only when the store holds
// a table `zelva_grahas` or `zelva_ashrus`, `node_name_key_column` only when
// `name_key` of `zelva_graha` is a generated column, the others in order. The first
// failure ends the run with the runner's error text; the migrations before it
// stay applied.
Status apply_zelva_migrations(const DbPool& pool);

}  // namespace zelva::storage
