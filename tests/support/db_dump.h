// A text dump of a whole database (schema and every row), for tests that must
// show that an operation changed nothing.
#pragma once

#include <string>

#include "storage/db_pool.h"

namespace zelva::testing {

// Every schema object (type, name, SQL) by name, then every row of every table
// by rowid, each cell tagged with its SQL type. Empty text when a query fails.
std::string dump_database(const storage::DbPool& pool);

}  // namespace zelva::testing
