// The tools that add to the memory's structure: a new store for the user who
// last signed in, a workspace (nabha) in the active store, and an empty node
// in one of its nabhas.
#pragma once

#include <filesystem>

#include "platform/result.h"
#include "server/json_value.h"
#include "storage/db_pool.h"

namespace zelva::server {

// `zelva_create`: a new, inactive store owned by the user named by the
// credential-store account `last-signed-in-sub`. The active store is left as
// it is.
Result<Json> handle_zelva_create(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                 const Json& arguments);

// `zelva_create_nabha`: opens the active store and runs create_nabha_in_store.
Result<Json> handle_zelva_create_nabha(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                       const Json& arguments);
// A nabha (at most eight per store) seeded from its template.
Result<Json> create_nabha_in_store(const storage::DbPool& store, const Json& arguments);

// `zelva_create_graha`: opens the active store and runs create_graha_in_nabha.
Result<Json> handle_zelva_create_graha(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                       const Json& arguments);
// One empty node at the top level of a nabha or under the node that
// "parent_path" names.
Result<Json> create_graha_in_nabha(const storage::DbPool& store, const Json& arguments);

}  // namespace zelva::server
