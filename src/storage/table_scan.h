// A read of a table in several parts on one connection, its page cache set
// for the scan once for all of them (DbPool::scan_rows sets it per call).
#pragma once

#include <functional>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::storage {

// Runs `read(Connection&)` on one connection of `pool` whose page cache is
// held small meanwhile, as DbPool::scan_rows holds it, however many
// statements `read` runs; the connection's usual cache comes back after.
// Errors: `read`'s, or the pool's when no connection can be had.
Status scan_table(const DbPool& pool, const std::function<Status(Connection&)>& read);

}  // namespace zelva::storage
