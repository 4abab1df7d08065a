/*
 * Turns one registry row into a RegistryEntry, and an entry into ordered JSON.
 */
#include "storage/registry_entry.h"

namespace zelva::storage {

RegistryEntry registry_entry_from_row(const std::vector<SqlValue>& row) {
  RegistryEntry e;
  // A short row is accepted: a column past its end reads as absent, so its field gets the default.
  auto text_at = [&row](std::size_t i) -> std::optional<std::string> {
    return i < row.size() ? as_text(row[i]) : std::nullopt;
  };
  e.id = text_at(0).value_or("");
  e.display_name = text_at(1).value_or("");
  e.file_name = text_at(2).value_or("");
  // Comparing the optional with 1 makes NULL, 0 or 2 all give false.
  e.is_active = row.size() > 3 && as_int(row[3]) == 1;
  e.created_at = text_at(4).value_or("");
  e.last_opened_at = text_at(5);
  return e;
}

nlohmann::ordered_json to_json(const RegistryEntry& entry) {
  nlohmann::ordered_json j;
  j["id"] = entry.id;
  j["display_name"] = entry.display_name;
  j["file_name"] = entry.file_name;
  j["is_active"] = entry.is_active;
  j["created_at"] = entry.created_at;
  // An absent time becomes JSON null rather than a missing key, so every object carries all six
  // fields.
  j["last_opened_at"] = entry.last_opened_at ? nlohmann::ordered_json(*entry.last_opened_at) : nullptr;
  return j;
}

}  // namespace zelva::storage
