// Reading one cell of the current row of a stepped statement.
#pragma once

#include "storage/sql_value.h"

struct sqlite3_stmt;

namespace zelva::storage {

// Column `i` of the row `stmt` stands on, by the value's own storage class.
SqlValue column_value(sqlite3_stmt* stmt, int i);

}  // namespace zelva::storage
