// The master registry as the status endpoints read it: the stores of one
// owner (a user id), never another person's. A failed query is not reported:
// it reads as an empty registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/db_pool.h"

namespace zelva::server {

// One registry row.
struct RegistryRow {
  std::string id;
  std::string display_name;
  std::string file_name;
  bool is_active = false;  // true only when the column holds 1
  std::string created_at;
  std::optional<std::string> last_opened_at;
};

// The number of `owner`'s stores; 0 when the query fails.
std::int64_t count_registry_rows(const storage::DbPool& master, const std::string& owner);

// The registry id of the active store when `owner` owns it; nothing when none
// of theirs is active or the query fails.
std::optional<std::string> find_active_store_id(const storage::DbPool& master, const std::string& owner);

// `owner`'s registry rows, oldest first; empty when the query fails.
std::vector<RegistryRow> list_registry_rows(const storage::DbPool& master, const std::string& owner);

}  // namespace zelva::server
