// The active store as the tree commands reach it through AppState.
#pragma once

#include "platform/result.h"
#include "storage/app_state.h"
#include "storage/db_pool.h"

namespace zelva::tree {

// A handle on the active store's pool, or "no active Zelva — open one first".
Result<storage::DbPool> active_pool(AppState& state);

// Passes unless the active store's file has reached the size cap (then the
// cap's message); passes with no active store or an unreadable size.
Status check_zelva_capacity(AppState& state);

}  // namespace zelva::tree
