/*
 * Forwards the tree commands' store requests to storage, passing AppState's active_zelva.
 */
#include "tree/active_store.h"

#include "storage/store_lifecycle.h"

namespace zelva::tree {

Result<storage::DbPool> active_pool(AppState& state) { return storage::active_pool(state.active_zelva); }

Status check_zelva_capacity(AppState& state) { return storage::check_zelva_capacity(state.active_zelva); }

}  // namespace zelva::tree
