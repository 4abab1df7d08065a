// The store commands of the front end: create, open and list the signed-in
// user's stores, describe the active store, and wipe every store of the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "storage/app_state.h"
#include "storage/registry_entry.h"

namespace zelva::tree {

// Creates a store for the signed-in user, named `display_name` by the store
// names' one rule (create_zelva_internal); the active store does not change.
// A `template_word` is checked by parse_template_kind and not used: a new
// store holds no nabha. The entry is built in memory: not active, created_at
// an "epoch_" stamp.
Result<storage::RegistryEntry> create_zelva(AppState& state, const std::string& display_name,
                                            const std::optional<std::string>& template_word);

// Makes the user's store `zelva_id` the active store. Another user's store is
// refused like an unknown id: "Zelva {} not in registry" (at most 80
// characters of the id shown). The entry is built
// in memory, with created_at and last_opened_at both the current "epoch_" stamp.
// An opening that fails leaves no store active when it was the active store's
// own, or when the active store's file is gone.
Result<storage::RegistryEntry> open_zelva(AppState& state, const std::string& zelva_id);

// The user's stores, oldest first. Error: "list registry: {}".
Result<std::vector<storage::RegistryEntry>> list_zelvas(AppState& state);

// The active store's registry row, or nothing when no store is active or its
// row is gone. Needs no signed-in user. Error: "read registry: {}".
Result<std::optional<storage::RegistryEntry>> get_active_zelva_summary(AppState& state);

// Empties the active-store slot, removes the files (with their -wal and -shm
// side files) of every store of the user and then their registry rows; answers
// the number of rows found. A row whose file name is not a plain file name has
// its files left alone and is still removed and counted.
// Errors: "scan registry: {}" (nothing changed), "delete registry: {}", and,
// once the rows are gone, "removed {n} Zelva(s), but {k} file(s) could not be
// removed: {path}: {reason}; … — remove them by hand, or wipe again" when a
// store file or side file stays (each also logged).
Result<std::int64_t> wipe_and_clean_all_zelvas(AppState& state);

}  // namespace zelva::tree
