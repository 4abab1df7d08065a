// The hook through which store activation tells a higher layer that a store
// has become the machine's active one (the local server's tools then open it
// and read its search vectors in the background). Start-up hands the hook
// down here once, and storage only calls it.
#pragma once

#include <filesystem>
#include <functional>

#include "storage/db_pool.h"

namespace zelva::storage {

// Called with master.db's pool and the data folder once a store is marked
// active; returns at once.
using ActivationHook = std::function<void(const DbPool& master, const std::filesystem::path& data_dir)>;

// Installs the process-wide hook (start-up; tests install a recorder). An
// empty function removes it.
void set_activation_hook(ActivationHook hook);

// Calls the installed hook; does nothing when none is installed.
void announce_activation(const DbPool& master, const std::filesystem::path& data_dir);

}  // namespace zelva::storage
