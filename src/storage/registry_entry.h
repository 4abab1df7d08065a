// RegistryEntry: one store of the registry (`zelva_registry` in master.db) in
// the JSON form that commands and the local server answer with.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "storage/sql_value.h"

namespace zelva::storage {

struct RegistryEntry {
  std::string id;
  std::string display_name;
  std::string file_name;
  bool is_active = false;
  std::string created_at;
  std::optional<std::string> last_opened_at;
};

// The columns a registry query selects, in this order, for registry_entry_from_row.
inline constexpr const char* kRegistryEntryColumns =
    "id, display_name, file_name, is_active, created_at, last_opened_at";

// Builds an entry from a row of kRegistryEntryColumns: `is_active` is true
// exactly when the stored value is 1; a NULL `last_opened_at` stays empty.
RegistryEntry registry_entry_from_row(const std::vector<SqlValue>& row);

// The JSON object, fields in declared order (dump it for the compact text).
nlohmann::ordered_json to_json(const RegistryEntry& entry);

}  // namespace zelva::storage
