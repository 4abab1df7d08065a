// One statement run under bounds, for SQL text that comes from outside the
// program (the developer console): a time limit, a largest value size, and,
// when asked, a strictly read-only run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "storage/db_pool.h"
#include "storage/sql_value.h"

namespace zelva::storage {

struct StatementBounds {
  // The statement is stopped once it has run this long (zero: no limit).
  std::chrono::milliseconds time_limit{0};
  // The largest text or BLOB the statement may make, in bytes (zero: SQLite's own limit).
  int max_value_bytes = 0;
  // Refuse anything but reading: the connection is query-only for the run,
  // an authorizer admits only reads, and a statement that would write is
  // refused before it runs.
  bool read_only = false;
};

// Gets each row as it is stepped, with the statement's column names; answers
// true to go on, false to stop stepping, or an error that ends the run.
using RowSink = std::function<Result<bool>(const std::vector<std::string>& columns, std::vector<SqlValue> row)>;

// Runs the first statement of `sql` on `conn` under `bounds`, handing its
// rows to `sink`. Errors: SQLite's message; "query stopped after N seconds"
// when the time limit ends it; "statement would write to the database" when
// a read-only run is given a writing statement; the sink's own errors. The
// connection's settings are as before once the call returns.
Status run_bounded_statement(Connection& conn, std::string_view sql, const StatementBounds& bounds,
                             const RowSink& sink);

}  // namespace zelva::storage
