// The hook through which store activation and creation start a store's
// extraction worker. The worker belongs to a higher layer; start-up hands its
// spawner down here once, and storage only calls it.
#pragma once

#include <functional>

#include "storage/db_pool.h"

namespace zelva::storage {

// Starts the extraction worker of the store served by the pool, returning at
// once; it must do nothing when that store already has a live worker.
using ExtractorSpawner = std::function<void(const DbPool&)>;

// Installs the process-wide spawner (start-up; tests install a recorder).
// An empty function removes it.
void set_extractor_spawner(ExtractorSpawner spawner);

// Calls the installed spawner with the pool; does nothing when none is installed.
void start_extractor(const DbPool& pool);

}  // namespace zelva::storage
