// The tools that add to the memory's structure: a new store for the signed-in
// person, a workspace (nabha) in their active store, and an empty node in one
// of its nabhas. `owner` is the user id of the person a call runs for.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"
#include "server/json_value.h"
#include "storage/db_pool.h"

namespace zelva::server {

// `zelva_create`: a new, inactive store owned by `owner`, the signed-in
// person the call runs for. The active store is left as it is.
Result<Json> handle_zelva_create(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                 const std::string& owner, const Json& arguments);

// `zelva_create_nabha`: opens the active store and runs create_nabha_in_store.
Result<Json> handle_zelva_create_nabha(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                       const std::string& owner, const Json& arguments);
// A nabha (at most eight per store) seeded from its template.
Result<Json> create_nabha_in_store(const storage::DbPool& store, const Json& arguments);

// `zelva_create_graha`: opens the active store and runs create_graha_in_nabha.
Result<Json> handle_zelva_create_graha(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                       const std::string& owner, const Json& arguments);
// One empty node at the top level of a nabha or under the node that
// "parent_path" names.
Result<Json> create_graha_in_nabha(const storage::DbPool& store, const Json& arguments);

}  // namespace zelva::server
